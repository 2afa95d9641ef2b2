"""The ROS layer against a real rosmaster and rospy peers, worked through the
test-only ros_layer_driver: publishers and the send subscription as peers see
them, the five-frame queue, and log lines on the console and on /rosout."""

import os
import re
import subprocess
import unittest

import tessel_testing as tt
from tessel_bridge.channels import CHANNELS

DRIVER_BIN = os.path.join(tt.BIN_DIR, "ros_layer_driver")
FRAME_MD5 = "fee883c151dfdfd423ac865ad4f9d663"
FRAME_DEFINITION = ("uint8 id_c\nuint8 id_t\nuint8 id_n\nuint8 id_f\nuint8 len\n"
                    "uint32 hardware_time_stamp_ms\nuint8[8] data\ntime time\n")
SEND_TOPIC = "/tessel_topics/com_send_tsl"

# rospy can start one node per process: this module's peer, on our master.
start_master, tearDownModule = tt.shared_master_module(
    globals(), peer="layer_peer", params={"/tessel_bridge/can_hub_addr": "127.0.0.1:9"})
rospy = None
TesselFrame = None
Log = None


def setUpModule():
    global rospy, TesselFrame, Log
    start_master()
    import rospy as rospy_module
    from rosgraph_msgs.msg import Log as LogMessage
    from tessel_msgs.msg import TesselFrame as FrameMessage
    rospy, TesselFrame, Log = rospy_module, FrameMessage, LogMessage


class Driver:
    """ros_layer_driver as a process: commands on stdin, replies on stdout."""

    def __init__(self, args=(), **env):
        self.node = tt.Node(tt.base_env(MASTER.uri, **env), args=args, binary=DRIVER_BIN, stdin=subprocess.PIPE)
        self.sent = 0

    def send(self, command):
        self.node.process.stdin.write((command + "\n").encode())
        self.node.process.stdin.flush()

    def ask(self, command, reply_prefix=None, timeout=10.0):
        """Sends a command and returns the first new stdout line starting with the prefix."""
        seen = len(self.node.stdout().splitlines())
        self.send(command)
        prefix = (reply_prefix or command.split()[0]).encode()

        def reply():
            lines = self.node.stdout().split(b"\n")[:-1]  # complete lines only
            return next((l.decode() for l in lines[seen:] if l.startswith(prefix) or l.startswith(b"error")), None)

        answer = tt.wait_until(reply, timeout=timeout, what="reply to %r; out=%r err=%r" % (
            command, self.node.stdout()[-1000:], self.node.stderr()[-1000:]))
        if answer.startswith("error"):
            raise AssertionError("%s -> %s" % (command, answer))
        return answer

    def lines(self, prefix):
        """Every complete stdout line so far that starts with `prefix`."""
        return [l.decode() for l in self.node.stdout().split(b"\n")[:-1] if l.startswith(prefix.encode())]

    def close(self):
        self.node.process.stdin.close()
        self.node.kill()


def node_uri(name):
    code, message, uri = tt.call(MASTER.uri, "lookupNode", "/test", name)
    assert code == 1, message
    return uri


def messages_received(node_name, topic):
    """Messages that the node's subscription links have read off the wire."""
    answer = tt.call(node_uri(node_name), "getBusStats", "/test")
    # roscpp answers with the bare [publish stats, subscribe stats], without code and message.
    stats = answer[2] if len(answer) == 3 and isinstance(answer[0], int) else answer
    for name, links in stats[1]:
        if name == topic:
            return sum(link[2] for link in links)
    return 0


def connection_from(subscriber, callerid):
    for connection in list(subscriber.impl.connections):
        if getattr(connection, "callerid_pub", None) == callerid:
            return connection
    return None


class EndpointsTest(unittest.TestCase):
    """Fourteen publishers and the send subscription, as the master and rospy peers see them."""

    @classmethod
    def setUpClass(cls):
        cls.driver = Driver()
        cls.driver.ask("start", "started")
        cls.driver.ask("endpoints")

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()

    def test_master_lists_every_topic_with_the_frame_type(self):
        types = MASTER.topic_types()
        publishers, subscribers, _ = MASTER.system_state()
        publishers, subscribers = dict(publishers), dict(subscribers)
        for channel in CHANNELS:
            topic = "/tessel_topics/com_recv_" + channel
            self.assertEqual(types.get(topic), "tessel_msgs/TesselFrame", topic)
            self.assertIn("/tessel_bridge", publishers.get(topic, []), topic)
        self.assertEqual(types.get(SEND_TOPIC), "tessel_msgs/TesselFrame")
        self.assertIn("/tessel_bridge", subscribers.get(SEND_TOPIC, []))
        # The node neither subscribes to its receive topics nor publishes on the send topic.
        self.assertNotIn("/tessel_bridge", publishers.get(SEND_TOPIC, []))
        self.assertFalse([t for t, nodes in subscribers.items() if "/tessel_bridge" in nodes and t != SEND_TOPIC
                          and t.startswith("/tessel_topics/")])

    def test_rospy_subscriber_sees_the_description_and_receives_the_frame(self):
        received = []
        subscriber = rospy.Subscriber("/tessel_topics/com_recv_tsl_carrier", TesselFrame, received.append)
        try:
            connection = tt.wait_until(lambda: connection_from(subscriber, "/tessel_bridge"),
                                       what="connection to the node's publisher")
            header = connection.header
            self.assertEqual(header["type"], "tessel_msgs/TesselFrame")
            self.assertEqual(header["md5sum"], FRAME_MD5)
            self.assertEqual(header["message_definition"], FRAME_DEFINITION)
            self.assertEqual(header["topic"], "/tessel_topics/com_recv_tsl_carrier")

            self.driver.ask("publish 3 7", "published")
            tt.wait_until(lambda: received, what="the published frame")
            frame = received[0]
            self.assertEqual((frame.id_c, frame.id_f, frame.len, bytes(frame.data)), (3, 7, 1, bytes([7] + [0] * 7)))
        finally:
            subscriber.unregister()

    def test_publish_without_subscribers_succeeds(self):
        self.assertEqual(self.driver.ask("publish 5 1", "published"), "published")


class FrameQueueTest(unittest.TestCase):
    """Frames from a rospy publisher on the send topic, through roscpp into the queue of five."""

    def test_sixth_waiting_frame_is_lost_and_room_returns_after_a_take(self):
        driver = Driver()
        publisher = rospy.Publisher(SEND_TOPIC, TesselFrame, queue_size=20)
        try:
            driver.ask("start", "started")
            driver.ask("endpoints")
            # The subscriber's handshake succeeds only when type and MD5 sum agree.
            tt.wait_until(lambda: publisher.get_num_connections() >= 1, what="the node's subscription")

            def frame(number):
                message = TesselFrame(id_c=200, id_t=1, id_n=2, id_f=number, len=2,
                                      hardware_time_stamp_ms=1000 + number, data=[number] * 8)
                message.time = rospy.Time(1700000000, number)
                return message

            # One at a time, each through roscpp's callback before the next, so that roscpp's
            # own queue of five (which drops its oldest) never fills: only ours is tested.
            for number in range(1, 7):
                publisher.publish(frame(number))
                tt.wait_until(lambda: messages_received("/tessel_bridge", SEND_TOPIC) >= number,
                              what="frame %d read" % number)
                driver.ask("settle")  # its callback has run

            self.assertEqual(driver.ask("dropped", "dropped"), "dropped 1")
            taken = [driver.ask("take", "frame") for _ in range(5)]
            self.assertEqual(taken, ["frame 200 1 2 %d 2 %s" % (n, ("%02x" % n) * 8) for n in range(1, 6)])

            # Frame 6 was dropped: the next take gets the next frame to arrive.
            driver.send("take")
            publisher.publish(frame(7))
            sixth = tt.wait_until(lambda: driver.lines("frame")[5:], what="a sixth frame taken")
            self.assertEqual(sixth, ["frame 200 1 2 7 2 " + "07" * 8])
            self.assertEqual(driver.ask("dropped", "dropped"), "dropped 1")
        finally:
            publisher.unregister()
            driver.close()


ROSOUT_LEVELS = {"INFO": 2, "WARN": 4, "ERROR": 8}
COLOURS = {"INFO": "\x1b[37m", "WARN": "\x1b[33m", "ERROR": "\x1b[31m"}


class LogTest(unittest.TestCase):
    """ros_log: exact console lines, stream and colour, and the same records on /rosout."""

    def run_logging(self, env, logged=("INFO 101 plain info", "WARN 102 a \x1b[0m reset inside",
                                         "ERROR 103 it broke: RosError(\"x\")")):
        records = []
        rosout = rospy.Subscriber("/rosout", Log, records.append)
        driver = Driver(**env)
        try:
            driver.ask("log WARN 7 logged before the node starts", "logged")
            driver.ask("start", "started")
            tt.wait_until(lambda: any(getattr(c, "callerid_pub", None) == "/tessel_bridge"
                                      for c in list(rosout.impl.connections)), what="the node's /rosout")
            for line in logged:
                driver.ask("log " + line, "logged")
            mine = lambda: [r for r in records if r.name == "/tessel_bridge" and r.file == "layer_driver.cpp"]
            tt.wait_until(lambda: len(mine()) >= len(logged), what="%d /rosout records" % len(logged))
            return driver.node.stdout().decode(), driver.node.stderr().decode(), mine()
        finally:
            rosout.unregister()
            driver.close()

    def test_console_lines_streams_colours_and_rosout_records(self):
        plain = {"INFO": "[INFO @ layer_driver.cpp:101]: plain info",
                 "WARN": "[WARN @ layer_driver.cpp:102]: a \x1b[0m reset inside",
                 "ERROR": "[ERROR @ layer_driver.cpp:103]: it broke: RosError(\"x\")"}
        early = "[WARN @ layer_driver.cpp:7]: logged before the node starts"
        for name, env, coloured in [("no colour in a file", {}, False),
                                    ("forced colour", {"CLICOLOR_FORCE": "1"}, True),
                                    ("NO_COLOR wins over CLICOLOR", {"NO_COLOR": "", "CLICOLOR": "1"}, False)]:
            with self.subTest(name):
                out, err, records = self.run_logging(env)

                def console(level, text):
                    if not coloured:
                        return text + "\n"
                    # The colour is restated after every reset inside the text.
                    return COLOURS[level] + text.replace("\x1b[0m", "\x1b[0m" + COLOURS[level]) + "\x1b[0m\n"

                self.assertIn(console("INFO", plain["INFO"]), out)
                self.assertEqual(err, console("WARN", early) + console("WARN", plain["WARN"]) +
                                 console("ERROR", plain["ERROR"]))
                self.assertNotIn("WARN", out)
                self.assertNotIn("ERROR", out)

                # The record logged before the start never reaches /rosout; the others do, once each.
                self.assertEqual([(r.level, r.line, r.msg) for r in records],
                                 [(ROSOUT_LEVELS[level], 101 + i, plain[level].split("]: ", 1)[1])
                                  for i, level in enumerate(["INFO", "WARN", "ERROR"])])

    def test_nul_and_utf8_arrive_whole_whatever_the_locale(self):
        # rosconsole takes a C string, and log4cxx decodes it in the C library's locale.
        for env in ({}, {"LANG": "C"}, {"LC_ALL": "C", "LANG": "zh_CN.UTF-8"}):
            with self.subTest(env=env):
                out, err, records = self.run_logging(env, ["ERROR 104 left\0right grüß dich 地址"])
                self.assertIn("[ERROR @ layer_driver.cpp:104]: left\\0right grüß dich 地址\n", err)
                self.assertEqual([r.msg for r in records], ["left\\0right grüß dich 地址"])


class ParameterReadTest(unittest.TestCase):
    """The node's private ~can_hub_addr first; else the fixed key, built from the name
    passed in, not the one roscpp registers."""

    def test_renamed_node_in_a_namespace_reads_its_private_key_then_the_fixed_key(self):
        MASTER.set_param("/robot/other/can_hub_addr", "private")
        driver = Driver(args=["__name:=other", "__ns:=/robot"])
        try:
            self.assertEqual(driver.ask("start", "started"), "started private")
            self.assertIn("/robot/other", [n for _, nodes in MASTER.system_state()[0] for n in nodes])
            # Without the private key a second start reads the fixed key, without starting again.
            MASTER.delete_param("/robot/other/can_hub_addr")
            # Taken as given: tabs, which the URL rules drop, stay; spaces around it are refused.
            MASTER.set_param("/tessel_bridge/can_hub_addr", "\tnot trimmed\t")
            self.assertEqual(driver.ask("start", "started"), "started \tnot trimmed\t")
            MASTER.set_param("/tessel_bridge/can_hub_addr", " not trimmed ")
            with self.assertRaisesRegex(AssertionError, re.escape(
                    'start -> error can_hub_addr " not trimmed " is not HOST[:PORT]: leave out the spaces around it')):
                driver.ask("start", "started")
        finally:
            MASTER.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:9")
            MASTER.delete_param("/robot/other/can_hub_addr")  # an error code, not an exception, when gone
            driver.close()

if __name__ == "__main__":
    unittest.main()
