"""The real node end to end: a private rosmaster, a scripted hub, rospy peers."""

import os
import re
import threading
import time
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub, can_frame, loss_indication

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="e2e_peer")


class Collector:
    """Frames received on one topic, in arrival order."""

    def __init__(self, topic):
        import rospy
        from tessel_msgs.msg import TesselFrame
        self.frames = []
        self.lock = threading.Lock()
        self.sub = rospy.Subscriber(topic, TesselFrame, self._on_frame, queue_size=10000, tcp_nodelay=True)

    def _on_frame(self, frame):
        with self.lock:
            self.frames.append(frame)

    def ids(self):
        with self.lock:
            return [(f.id_c << 24) | (f.id_t << 16) | (f.id_n << 8) | f.id_f for f in self.frames]

    def wait_served(self, timeout=10.0):
        """Waits until the node's publisher delivers to this subscriber."""
        import rospy
        tt.wait_until(lambda: tt.node_serves(os.environ["ROS_MASTER_URI"], self.sub.resolved_name, rospy.get_name()),
                   timeout=timeout, what="the node serving %s" % self.sub.resolved_name)

    def close(self):
        self.sub.unregister()


def log_line(level, text):
    return re.compile(rb"\[" + level.encode() + rb" @ [^\]]+:\d+\]: " + re.escape(text.encode()))


class BridgeTestCase(unittest.TestCase):
    def start_bridge(self, **env):
        self.hub = ScriptedHub()
        MASTER.set_param("/tessel_bridge/can_hub_addr", self.hub.address)
        self.node = tt.Node(tt.base_env(MASTER.uri, **env))
        self.addCleanup(self.node.kill)
        self.addCleanup(self.hub.stop)
        self.ws = self.hub.accept()
        return self.ws

    def wait_log(self, level, text, timeout=10):
        stream = "stdout" if level == "INFO" else "stderr"
        pattern = log_line(level, text)
        read = self.node.stdout if stream == "stdout" else self.node.stderr
        tt.wait_until(lambda: pattern.search(read()), timeout=timeout,
                      what="%s line %r; stderr=%r" % (level, text, self.node.stderr()[-1500:]))


class HubToRos(BridgeTestCase):
    def test_frames_are_routed_by_channel_and_converted(self):
        ws = self.start_bridge()
        # Subscribe only once the master lists this node's publishers: a subscriber that is
        # already there also hears of the previous node's registrations being dropped, and
        # that late news can cut its fresh connection.
        topics = ("/tessel_topics/com_recv_tsl_all", "/tessel_topics/com_recv_tsl_vehicle")
        tt.wait_until(lambda: all(["/tessel_bridge"] == nodes for topic, nodes in MASTER.system_state()[0]
                                  if topic in topics) and
                      len([t for t, _ in MASTER.system_state()[0] if t in topics]) == 2,
                      what="the node's publishers registered")
        everything = Collector(topics[0])
        vehicle = Collector(topics[1])
        self.addCleanup(everything.close)
        self.addCleanup(vehicle.close)
        everything.wait_served()
        vehicle.wait_served()

        before = time.time()
        ws.binary(can_frame(0x01000000, b"\x01\x02\x03", receive_time=5))
        ws.binary(can_frame(0x00123456, b"\xAA"))
        ws.binary(can_frame(0x1F000000, b"\x01"))   # id_c 31: no channel, not logged
        ws.binary(can_frame(0x20000000, b"\x01"))   # id_c 32: not a 29-bit identifier
        ws.binary(can_frame(0x01000000, b"\x09", ext_id=False))
        ws.binary(can_frame(0x0D0000FF, bytes(range(64)), receive_time=4294968, can_fd=True))  # tsl_sandbox
        try:
            tt.wait_until(lambda: len(everything.ids()) >= 4 and vehicle.ids(), what="frames on both topics")
        except AssertionError as timeout:
            raise AssertionError("%s: tsl_all %s, tsl_vehicle %s; stderr %r" % (
                timeout, [hex(i) for i in everything.ids()], [hex(i) for i in vehicle.ids()],
                self.node.stderr()[-1500:])) from None
        self.wait_log("WARN", "Received message with invalid id_c: 32")

        self.assertEqual(everything.ids(), [0x01000000, 0x00123456, 0x00123456, 0x0D0000FF])
        self.assertEqual(vehicle.ids(), [0x01000000])
        first = vehicle.frames[0]
        self.assertEqual((first.id_c, first.len, bytes(first.data), first.hardware_time_stamp_ms),
                         (1, 3, b"\x01\x02\x03\0\0\0\0\0", 5000))
        self.assertLess(abs(first.time.to_sec() - before), 5)
        fd = everything.frames[3]
        self.assertEqual((fd.len, bytes(fd.data), fd.hardware_time_stamp_ms), (64, bytes(range(8)), 704))
        self.assertNotIn(b"31", self.node.stderr())


class RosToHub(BridgeTestCase):
    def test_frames_reach_the_hub_as_exact_bytes_in_order(self):
        import rospy
        from tessel_msgs.msg import TesselFrame
        publisher = rospy.Publisher("/tessel_topics/com_send_tsl", TesselFrame, queue_size=100, tcp_nodelay=True)
        self.addCleanup(publisher.unregister)
        ws = self.start_bridge()
        tt.wait_until(lambda: publisher.get_num_connections(), what="the node subscribed to the send topic")

        def frame(id_c, id_t, id_n, id_f, data, length=None):
            msg = TesselFrame(id_c=id_c, id_t=id_t, id_n=id_n, id_f=id_f, len=len(data) if length is None else length,
                              data=data + bytes(8 - len(data)))
            return msg

        publisher.publish(frame(1, 2, 3, 4, b"\x09\x08"))
        publisher.publish(frame(200, 0, 0, 1, b""))
        publisher.publish(frame(1, 0, 0, 0, b"\x01" * 8, length=9))  # refused: 8 bytes cannot carry 9
        publisher.publish(frame(0, 0, 0, 0, b"\x55" * 8))
        expected = [
            bytes.fromhex("120b0884868808120209081801"),
            bytes.fromhex("120808818080c00c1801"),
            bytes.fromhex("120c120855555555555555551801"),
        ]
        got = [ws.next_binary(timeout=10) for _ in expected]
        self.assertEqual(got, expected)
        self.wait_log("WARN", "Refusing to send frame with id 0x01000000 and len 9")


class HubMessages(BridgeTestCase):
    def test_each_kind_of_message_is_logged_and_the_loop_goes_on(self):
        ws = self.start_bridge()
        self.wait_log("INFO", "Connected to CAN HUB")
        ws.text("hello")
        self.wait_log("ERROR", "Peer said hello")
        self.wait_log("ERROR", "Error handling websocket message: hello")
        ws.binary(b"")
        self.wait_log("WARN", "Received empty message from peer")
        ws.binary(bytes.fromhex("120208ff"))
        self.wait_log("ERROR", 'Error decoding message: DecodeError { description: "invalid varint", stack: '
                               '[("OrvStdCanMsg", "id"), ("CanBridgeMessage", "msg")] }')
        self.wait_log("ERROR", "Error handling websocket message: failed to decode Protobuf message: "
                               "OrvStdCanMsg.id: CanBridgeMessage.msg: invalid varint")
        ws.binary(loss_indication(3, 0, 1))
        self.wait_log("WARN", "Received loss indication: LossIndication { w2c: 3, c2w: 0, err: 1 }")
        self.assertIsNone(self.node.process.poll())

    def test_the_hub_ending_the_link_ends_the_node_with_255(self):
        # (how the hub ends it, ERROR lines logged once each, text never logged)
        cases = {
            "close": (lambda ws: ws.close(),
                      ["Received NULL message from websocket", "Error handling websocket message: Got none"], None),
            "drop": (lambda ws: ws.drop(), ["Error receiving message from websocket: "], b"Received NULL message"),
        }
        for how, (end, once, absent) in cases.items():
            with self.subTest(how):
                ws = self.start_bridge()
                self.wait_log("INFO", "Connected to CAN HUB")
                end(ws)
                self.assertEqual(self.node.wait_exit(10), 255)
                err = self.node.stderr()
                for text in once:
                    self.assertEqual(len(log_line("ERROR", text).findall(err)), 1, err)
                if absent:
                    self.assertNotIn(absent, err)
            self.doCleanups()  # this case's node and hub, before the next case's


class Watchdog(BridgeTestCase):
    def test_pings_keep_the_node_alive_and_silence_ends_it(self):
        ws = self.start_bridge()
        for _ in range(5):
            ws.ping(b"hi")
            silent_since = time.monotonic()
            time.sleep(1)  # the hub's ping interval, not a wait for the node
        self.assertIsNone(self.node.process.poll(), self.node.stderr())
        self.assertEqual(self.node.wait_exit(10), 255)
        self.assertGreater(time.monotonic() - silent_since, 2.5)
        self.wait_log("ERROR", "Did not receive anything from websocket for too long, are the cables still good? "
                               "Quitting because the connection is very likely dead.")


if __name__ == "__main__":
    unittest.main()
