"""/diagnostics of the real node: a private rosmaster, a scripted hub, rospy peers and
Debian's rosdiagnostic. Every counter is driven by its cause and read back exactly."""

import os
import re
import subprocess
import threading
import time
import unittest
import xmlrpc.client

import tessel_testing as tt
from scripted_hub import ScriptedHub, can_frame, info, loss_indication
from tessel_bridge.channels import CHANNELS

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="diagnostics_peer")
NODE = "/tessel_bridge"
SEND_TOPIC = "/tessel_topics/com_send_tsl"
HUB_INFO = info(can_fd=True, extended_id=True, baud_rates=(125000, 500000), device_type=7, firmware=b"fw 3.2",
                schema_version=2)
LINK_KEYS = ["Hub address", "Device type", "Firmware version", "CAN FD", "Extended identifiers", "Bit rates",
             "Schema version", "Frames/s from hub", "Frames/s to hub", "Link state"]
FRAME_KEYS = (["Published on " + c for c in CHANNELS] +
              ["Sent to hub", "Not published: standard identifier", "Not published: channel 14-31",
               "Not published: invalid channel", "Published cut to 8 bytes: CAN FD", "Undecodable hub messages",
               "Empty hub messages",
               "Text hub messages", "Send refused: len above 8", "Send dropped: queue full", "Send dropped: link down",
               "Hub loss w2c",
               "Hub loss c2w", "Hub loss err"])
LINK, FRAMES = NODE + ": hub link", NODE + ": frames"
OK, WARN = 0, 1


class Diagnostics:
    """Every DiagnosticArray the node publishes, each as {name: status}."""

    def __init__(self):
        import rospy
        from diagnostic_msgs.msg import DiagnosticArray
        self.arrays = []
        self.lock = threading.Lock()
        self.sub = rospy.Subscriber("/diagnostics", DiagnosticArray, self._on_array, queue_size=100)

    def _on_array(self, array):
        statuses = {s.name: {"level": s.level, "message": s.message, "hardware_id": s.hardware_id,
                             "keys": [v.key for v in s.values], "values": {v.key: v.value for v in s.values}}
                    for s in array.status}
        with self.lock:
            self.arrays.append((len(array.status), statuses))

    def count(self):
        with self.lock:
            return len(self.arrays)

    def since(self, start):
        with self.lock:
            return [statuses for _, statuses in self.arrays[start:]]

    def wait(self, predicate, what, start=0, timeout=15):
        """The first array from index `start` on for which predicate holds."""
        try:
            return tt.wait_until(lambda: next((a for a in self.since(start) if predicate(a)), None), timeout=timeout,
                                 what=what)
        except AssertionError as timeout_error:
            raise AssertionError("%s; %d arrays, from %d; last: %r" % (
                timeout_error, self.count(), start, self.since(max(0, self.count() - 2)))) from None

    def wait_served(self):
        import rospy
        tt.wait_until(lambda: tt.node_serves(MASTER.uri, "/diagnostics", rospy.get_name()),
                      what="the node serving /diagnostics")

    def close(self):
        self.sub.unregister()


def counters(array):
    return {key: int(value) for key, value in array[FRAMES]["values"].items()}


def expected_counters(**counts):
    """Every frames counter, zero unless given; keys as in FRAME_KEYS with spaces for underscores."""
    table = dict.fromkeys(FRAME_KEYS, 0)
    for key, value in counts.items():
        table[key] = value
    return table


def messages_received(topic):
    """Messages that the node's subscription links have read off the wire."""
    with xmlrpc.client.ServerProxy(MASTER.uri) as master:
        code, message, uri = master.lookupNode("/test", NODE)
    assert code == 1, message
    answer = xmlrpc.client.ServerProxy(uri).getBusStats("/test")
    stats = answer[2] if len(answer) == 3 and isinstance(answer[0], int) else answer
    return sum(sum(link[2] for link in links) for name, links in stats[1] if name == topic)


class KeepAlive:
    """Unsolicited pongs every half second: they keep the watchdog quiet without
    asking the node for an answer, and count nowhere."""

    def __init__(self, ws):
        self.ws = ws
        self.stopped = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped.wait(0.5):
            try:
                self.ws.pong()
            except OSError:
                return

    def stop(self):
        self.stopped.set()


class DiagnosticsTestCase(unittest.TestCase):
    def start_bridge(self, **hub_options):
        self.hub = ScriptedHub(info_body=HUB_INFO, **hub_options)
        self.addCleanup(self.hub.stop)
        MASTER.set_param("/tessel_bridge/can_hub_addr", "user:secret@" + self.hub.address)
        self.diagnostics = Diagnostics()
        self.addCleanup(self.diagnostics.close)
        self.node = tt.Node(tt.base_env(MASTER.uri))
        self.addCleanup(self.node.kill)
        ws = self.hub.accept()
        keep_alive = KeepAlive(ws)
        self.addCleanup(keep_alive.stop)
        self.diagnostics.wait_served()
        return ws

    def wait_counters(self, expected, start=0, what="counters"):
        return self.diagnostics.wait(lambda a: counters(a) == expected, start=start,
                                     what="%s %r" % (what, {k: v for k, v in expected.items() if v}))


class HubToRos(DiagnosticsTestCase):
    def test_every_hub_side_cause_is_counted_and_the_level_follows(self):
        ws = self.start_bridge()
        first = self.diagnostics.wait(lambda a: True, "a first array")
        self.assertEqual(sorted(first), [FRAMES, LINK])
        link, frames = first[LINK], first[FRAMES]
        address = "user:***@" + self.hub.address
        self.assertEqual((link["hardware_id"], frames["hardware_id"]), (address, address))
        self.assertEqual(link["keys"], LINK_KEYS)
        self.assertEqual(frames["keys"], FRAME_KEYS)
        self.assertEqual({k: v for k, v in link["values"].items() if not k.startswith("Frames/s")},
                         {"Hub address": address, "Device type": "7", "Firmware version": "fw 3.2", "CAN FD": "yes",
                          "Extended identifiers": "yes", "Bit rates": "125000, 500000", "Schema version": "2",
                          "Link state": "open"})
        self.assertEqual(counters(first), expected_counters())
        self.assertEqual([(s["level"], s["message"]) for s in (link, frames)],
                         [(OK, "link open"), (OK, "all frames accounted")])
        self.assertNotIn(b"secret", self.node.stdout() + self.node.stderr())

        # Debian's command-line viewer reads the same array.
        viewer = subprocess.run(
            ["/usr/bin/python3", "-c", "import sys, rosdiagnostic; rosdiagnostic.rosdiagnosticmain(sys.argv)",
             "--topic", "/diagnostics", "--detail", "--level", "0", "--nocolor"],
            env=tt.base_env(MASTER.uri), capture_output=True, timeout=60)
        shown = viewer.stdout.decode()
        self.assertEqual(viewer.returncode, 0, viewer.stderr)
        self.assertIn("[  OK   ] %s - link open\n" % LINK, shown)
        self.assertIn("[  OK   ] %s - all frames accounted\n" % FRAMES, shown)
        self.assertEqual(shown.count("    hardware_id: %s\n" % address), 2, shown)
        for key, value in (("Hub address", address), ("Device type", "7"), ("Firmware version", "fw 3.2"),
                           ("Bit rates", "125000, 500000"), ("Link state", "open")):
            self.assertIn("    - %s: %s\n" % (key, value), shown)
        for key in FRAME_KEYS:
            self.assertIn("    - %s: 0\n" % key, shown)

        # So does the live view, piped: one summary line a second from the node's own statuses.
        top = subprocess.run([os.path.join(tt.BIN_DIR, "tessel_top"), "--count", "2"], env=tt.base_env(MASTER.uri),
                             capture_output=True, timeout=60)
        lines = top.stdout.decode().splitlines()
        self.assertEqual((top.returncode, top.stderr, len(lines)), (0, b"", 2), top)
        self.assertRegex(lines[-1], r"^\d\d:\d\d:\d\d %s; hub %s \(7, firmware fw 3\.2\) link open, OK \"link open\"; "
                                    r"frames OK \"all frames accounted\", from hub 0 " % (NODE, re.escape(address)))

        # A loss indication alone: both statuses WARN for that period, then OK again.
        start = self.diagnostics.count()
        ws.binary(loss_indication(3, 0, 1))
        warned = self.diagnostics.wait(lambda a: a[LINK]["level"] == WARN, "a WARN period", start=start)
        self.assertEqual((warned[LINK]["message"], warned[FRAMES]["level"], warned[FRAMES]["message"]),
                         ("hub reported loss: w2c 3, c2w 0, err 1", WARN, "3 frames lost by the hub (w2c)"))
        after_loss = expected_counters(**{"Hub loss w2c": 3, "Hub loss err": 1})
        self.assertEqual(counters(warned), after_loss)
        clean = self.diagnostics.wait(lambda a: a[LINK]["level"] == OK, "OK after a clean period", start=start)
        self.assertEqual((clean[LINK]["message"], clean[FRAMES]["level"], clean[FRAMES]["message"]),
                         ("link open", OK, "all frames accounted"))
        self.assertEqual(counters(clean), after_loss)

        # Every other cause on the hub's side.
        start = self.diagnostics.count()
        for frame_id in (0x01000001, 0x01000002, 0x01000003, 0x0D0000FF, 0x00123456):
            ws.binary(can_frame(frame_id, b"\x01"))
        ws.binary(can_frame(0x01000004, b"\x01", ext_id=False))
        ws.binary(can_frame(0x00000005, b"\x01", ext_id=False))
        ws.binary(can_frame(0x0E000000, b"\x01"))   # channel 14
        ws.binary(can_frame(0x1F000000, b"\x01"))   # channel 31
        ws.binary(can_frame(0x20000000, b"\x01"))   # not a 29-bit identifier
        ws.binary(bytes.fromhex("120208ff"))         # undecodable
        ws.binary(b"")                               # empty
        ws.binary(b"")
        ws.binary(loss_indication(4, 5, 0))
        ws.text("hello")
        final = expected_counters(**{
            "Published on tsl_all": 6, "Published on tsl_vehicle": 3, "Published on tsl_sandbox": 1,
            "Not published: standard identifier": 2, "Not published: channel 14-31": 2,
            "Not published: invalid channel": 1, "Undecodable hub messages": 1, "Empty hub messages": 2,
            "Text hub messages": 1, "Hub loss w2c": 7, "Hub loss c2w": 5, "Hub loss err": 1})
        reached = self.diagnostics.wait(lambda a: counters(a) == final, "every cause counted", start=start)
        # The causes' period (or periods) warned; the next clean one is OK.
        warned = [a for a in self.diagnostics.since(start) if a[FRAMES]["level"] == WARN]
        self.assertTrue(warned and all(a[LINK]["level"] == WARN for a in warned), warned)
        self.assertTrue(any(a[LINK]["message"].startswith("hub reported loss: w2c 4, c2w 5, err 0") for a in warned),
                        warned)
        self.assertTrue(any(float(a[LINK]["values"]["Frames/s from hub"]) > 0 for a in self.diagnostics.since(start)))
        self.assertTrue(all(re.fullmatch(r"\d+\.\d", a[LINK]["values"][key])
                            for a in self.diagnostics.since(0) for key in ("Frames/s from hub", "Frames/s to hub")))
        clean = self.diagnostics.wait(lambda a: a[FRAMES]["level"] == OK and counters(a) == final,
                                      "OK after the causes", start=start)
        self.assertEqual((clean[LINK]["level"], clean[LINK]["message"], clean[FRAMES]["message"]),
                         (OK, "link open", "all frames accounted"))
        self.assertEqual(clean[LINK]["values"]["Frames/s from hub"], "0.0")
        self.assertIsNone(self.node.process.poll(), reached)

    def test_a_can_fd_payload_over_8_bytes_is_counted_once_per_frame_and_warns(self):
        import rospy
        from tessel_msgs.msg import TesselFrame
        received = []
        subscriber = rospy.Subscriber("/tessel_topics/com_recv_tsl_vehicle", TesselFrame, received.append)
        self.addCleanup(subscriber.unregister)
        ws = self.start_bridge()
        tt.wait_until(lambda: subscriber.get_num_connections(), what="the subscriber connected")
        start = self.diagnostics.count()
        payload = bytes(range(1, 65))
        ws.binary(can_frame(0x01000001, payload, can_fd=True))
        ws.binary(can_frame(0x01000002, payload[:8], can_fd=True))   # whole
        cut = expected_counters(**{"Published on tsl_all": 2, "Published on tsl_vehicle": 2,
                                   "Published cut to 8 bytes: CAN FD": 1})
        self.wait_counters(cut, start=start)
        warned = [a[FRAMES]["message"] for a in self.diagnostics.since(start) if a[FRAMES]["level"] == WARN]
        self.assertEqual(warned, ["1 frame published cut to 8 bytes: CAN FD"])
        # The message itself is as before: len the payload's length, data its first 8 bytes.
        tt.wait_until(lambda: len(received) == 2, what="both frames on tsl_vehicle")
        self.assertEqual([(m.id_f, m.len, bytes(m.data)) for m in received],
                         [(1, 64, payload[:8]), (2, 8, payload[:8])])


class RosToHub(DiagnosticsTestCase):
    def publisher(self):
        import rospy
        from tessel_msgs.msg import TesselFrame
        publisher = rospy.Publisher(SEND_TOPIC, TesselFrame, queue_size=100000, tcp_nodelay=True)
        self.addCleanup(publisher.unregister)
        return publisher, TesselFrame

    def test_sent_refused_and_dropped_send_frames(self):
        publisher, TesselFrame = self.publisher()
        ws = self.start_bridge(small_window=True)
        tt.wait_until(lambda: publisher.get_num_connections(), what="the node subscribed to the send topic")

        def frame(number, length=1):
            return TesselFrame(id_c=1, id_t=(number >> 16) & 0xFF, id_n=(number >> 8) & 0xFF, id_f=number & 0xFF,
                               len=length, data=bytes(8))

        received_by_hub = []

        def hub_binaries():
            while not ws.received.empty():
                opcode, payload = ws.received.get_nowait()
                if opcode == 0x2:
                    received_by_hub.append(payload)
            return len(received_by_hub)

        # Sent, and refused for len.
        start = self.diagnostics.count()
        for number in range(3):
            publisher.publish(frame(number))
        publisher.publish(frame(3, length=9))
        tt.wait_until(lambda: hub_binaries() == 3, what="3 frames at the hub")
        self.node.wait_output(b"Refusing to send frame with id 0x01000003 and len 9", stream="stderr")
        self.wait_counters(expected_counters(**{"Sent to hub": 3, "Send refused: len above 8": 1}), start=start)
        refused = [a for a in self.diagnostics.since(start) if a[FRAMES]["level"] == WARN]
        self.assertEqual([a[FRAMES]["message"] for a in refused], ["1 send frame refused: len above 8"])
        self.assertTrue(any(float(a[LINK]["values"]["Frames/s to hub"]) > 0 for a in self.diagnostics.since(start)))

        # The hub stops reading: once the socket buffers are full the node's write stalls, its
        # queue of five fills, and every further frame is dropped.
        ws.reading.clear()
        published = 4

        def publish_paced(count):
            """One at a time, each read off the wire by the node before the next: none can be
            lost in roscpp's own queue, so each reaches the queue of five."""
            nonlocal published
            for _ in range(count):
                read_before = messages_received(SEND_TOPIC)
                publisher.publish(frame(published))
                published += 1
                tt.wait_until(lambda: messages_received(SEND_TOPIC) > read_before, what="the frame read by the node")

        def settled():
            """The counters once two fresh arrays in a row agree."""
            seen = self.diagnostics.count()

            def two_alike():
                arrays = self.diagnostics.since(seen)
                if len(arrays) >= 2 and counters(arrays[-1]) == counters(arrays[-2]):
                    return counters(arrays[-1])
                return None

            return tt.wait_until(two_alike, timeout=30, what="the counters settled")

        for _ in range(60):
            for _ in range(5000):
                publisher.publish(frame(published))
                published += 1
            before = settled()
            publish_paced(6)
            stalled = settled()
            if stalled["Sent to hub"] == before["Sent to hub"]:
                break
        else:
            self.fail("the node's writes never stalled")
        self.assertGreater(stalled["Send dropped: queue full"], 0)
        before = stalled

        # With the queue full, each frame that reaches it is dropped, and counted.
        start = self.diagnostics.count()
        publish_paced(7)
        dropped_now = dict(before, **{"Send dropped: queue full": before["Send dropped: queue full"] + 7})
        self.wait_counters(dropped_now, start=start, what="seven more dropped")
        warned = [a for a in self.diagnostics.since(start) if a[FRAMES]["level"] == WARN]
        self.assertTrue(warned)
        self.assertTrue(all(re.fullmatch(r"[1-7] send frames? dropped: queue full", a[FRAMES]["message"]) and
                            a[LINK]["level"] == WARN for a in warned), warned)

        # The hub reads again: every frame the node counted as sent arrives, and nothing else.
        ws.reading.set()
        final = self.diagnostics.wait(
            lambda a: counters(a)["Sent to hub"] == hub_binaries() and a[FRAMES]["level"] == OK and
            counters(a)["Sent to hub"] > before["Sent to hub"], "the stalled frames sent", timeout=60)
        sent, dropped = counters(final)["Sent to hub"], counters(final)["Send dropped: queue full"]
        self.assertEqual(dropped, dropped_now["Send dropped: queue full"])
        self.assertLessEqual(sent + dropped + 1, published)  # the refused one; roscpp may drop in a burst too
        self.assertEqual(sent, len(received_by_hub))
        self.assertIsNone(self.node.process.poll())


if __name__ == "__main__":
    unittest.main()
