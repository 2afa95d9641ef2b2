"""tessel_candump and tessel_cansend as processes: refusals, a closed output,
no master or no bridge, Ctrl-C, and frames through the real bridge to the
simulated hub: several per call, from standard input, a candump log replayed;
tessel_cansend's pace by the bridge's queue size and the frames the bridge
dropped."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import tessel_testing as tt

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="tools_peer")
CANDUMP = os.path.join(tt.BIN_DIR, "tessel_candump")
CANSEND = os.path.join(tt.BIN_DIR, "tessel_cansend")
CANDUMP_LINE = re.compile(r"^\(\d{10}\.\d{6}\) tsl_all [0-9A-F]{8}#[0-9A-F]*$")


def run(*command, master_uri=None, timeout=30, stdin=None):
    """The tool's run to its end; stdin is the text of its standard input."""
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          env=tt.base_env(master_uri or MASTER.uri),
                          **({"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}))


def nowhere():
    """A master URI at which nothing listens."""
    return "http://127.0.0.1:%d/" % tt.free_port()


class SilentMaster:
    """A master URI that accepts connections and never answers."""

    def __enter__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.uri = "http://127.0.0.1:%d/" % self.socket.getsockname()[1]
        return self

    def wait_for_caller(self, timeout=30):
        self.socket.settimeout(timeout)
        self.caller, _ = self.socket.accept()

    def __exit__(self, *exc):
        if hasattr(self, "caller"):
            self.caller.close()
        self.socket.close()


def tool_nodes():
    """The tools' nodes that the master still knows of (what `rosnode list` would show)."""
    return sorted({node for registrations in MASTER.system_state() for _, nodes in registrations for node in nodes
                   if node.startswith(("/tessel_cansend", "/tessel_candump"))})


class RefusalTest(unittest.TestCase):
    """Bad arguments: status 2, before any ROS contact (no master needed)."""

    def test_bad_arguments(self):
        channel_list = ("the channels are: tsl_all, tsl_vehicle, tsl_arm, tsl_carrier, tsl_light, tsl_driver, "
                        "tsl_power, tsl_comm, tsl_sensor_distance, tsl_sensor_line, tsl_switch, tsl_sensor_imu, "
                        "tsl_sensor_gps, tsl_sandbox")
        for command, messages in [
            ((CANDUMP, "tsl_vehicel"), ["unknown channel 'tsl_vehicel'", channel_list]),
            ((CANDUMP, "1"), ["unknown channel '1'", channel_list]),
            ((CANDUMP, "tsl_all", "all"), ["unknown channel 'all'", channel_list]),
            ((CANSEND, "FFFFFFFF#00"), ["identifier FFFFFFFF is above 1FFFFFFF"]),
            ((CANSEND, "20000000#00"), ["identifier 20000000 is above 1FFFFFFF"]),
            ((CANSEND, "123#11"), ["3-digit identifier is a standard 11-bit frame",
                                   "carries only extended frames", "00000123"]),
            ((CANSEND, "1234#00"), ["exactly 8 hex digits"]),
            ((CANSEND, "012345678#00"), ["exactly 8 hex digits"]),
            ((CANSEND, "01020304#112233445566778899"), ["9 data bytes, at most 8"]),
            ((CANSEND, "01020304#123"), ["expected ID#DATA"]),
            ((CANSEND, "01020304##10102"), ["expected ID#DATA"]),
            ((CANSEND, "01020304#R"), ["remote frame", "remote frames cannot be sent through the hub"]),
            ((CANSEND, "123#r3"), ["remote frames cannot be sent through the hub"]),
            # Every argument is checked before anything is sent.
            ((CANSEND, "01020304#11", "01020304#1"), ["expected ID#DATA", "'01020304#1'"]),
            ((CANSEND, "-", "01020304#11", "-"), ["'-' (standard input) may be given once"]),
            ((CANSEND,), ["ID#DATA"]),
        ]:
            with self.subTest(command=command[1:]):
                result = run(*command, master_uri=nowhere())
                self.assertEqual(result.returncode, 2, result.stderr)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_help_says_which_identifiers_are_accepted(self):
        result = run(CANSEND, "--help", master_uri=nowhere())
        self.assertEqual(result.returncode, 0)
        self.assertIn("exactly 8 hex digits, 00000000 to 1FFFFFFF", result.stdout)


class NothingToSendToTest(unittest.TestCase):
    """The tools give up with status 1 and say why, instead of waiting for ever."""

    def test_no_master(self):
        for command in [(CANSEND, "01020304#0908"), (CANSEND, "-"), (CANDUMP,), (CANDUMP, "tsl_arm")]:
            for silent in (False, True):
                with self.subTest(command=command[1:], master="silent" if silent else "nothing listening"), \
                        SilentMaster() as master:
                    uri = master.uri if silent else nowhere()
                    result = run(*command, master_uri=uri)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, "%s: no ROS master answers at %s; start roscore (or the bridge's "
                                                     "launch file) first, or set ROS_MASTER_URI\n"
                                     % (os.path.basename(command[0]), uri))

    def test_no_bridge(self):
        result = run(CANSEND, "01020304#0908")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no subscriber of /tessel_topics/com_send_tsl connected", result.stderr)
        self.assertIn("is tessel_bridge running?", result.stderr)
        # It left the master as it found it.
        self.assertNotIn("/tessel_topics/com_send_tsl", [topic for topic, _ in MASTER.system_state()[0]])


class CandumpCtrlCTest(unittest.TestCase):
    """Ctrl-C ends tessel_candump quietly whenever it comes: while it looks for the
    master, while rospy starts, and while frames are printed; and it leaves the
    master as it found it."""

    def start(self, master_uri):
        process = subprocess.Popen([CANDUMP], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=tt.base_env(master_uri))
        self.addCleanup(tt.stop_process, process)
        return process

    def ctrl_c(self, process):
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, err), (0, ""))
        return out

    def test_while_looking_for_the_master(self):
        with SilentMaster() as master:
            process = self.start(master.uri)
            master.wait_for_caller()
            self.ctrl_c(process)

    def test_while_rospy_starts(self):
        process = self.start(MASTER.uri)
        # The node's first registration (its /rosout publisher) is the middle of rospy.init_node.
        tt.wait_until(lambda: tool_nodes() or process.poll() is not None, timeout=30, interval=0.005,
                      what="tessel_candump registering")
        self.ctrl_c(process)
        tt.wait_until(lambda: not tool_nodes(), timeout=10, what="tessel_candump gone from the master")

    def test_while_printing_frames(self):
        import rospy
        from tessel_msgs.msg import TesselFrame
        publisher = rospy.Publisher("/tessel_topics/com_recv_tsl_all", TesselFrame, queue_size=100)
        self.addCleanup(publisher.unregister)
        process = self.start(MASTER.uri)
        line = []
        reader = threading.Thread(target=lambda: line.append(process.stdout.readline()))
        reader.start()
        frame = TesselFrame(id_c=1, id_t=2, id_n=3, id_f=4, len=1, data=bytes(8))
        tt.wait_until(lambda: publisher.publish(frame) or line, timeout=30, interval=0.05,
                      what="tessel_candump's first line")
        reader.join()
        self.assertRegex(line[0], CANDUMP_LINE)
        self.ctrl_c(process)
        tt.wait_until(lambda: not tool_nodes(), timeout=10, what="tessel_candump gone from the master")


class ClosedOutputTest(unittest.TestCase):
    def test_candump_into_head_ends_quietly(self):
        import rospy
        from tessel_msgs.msg import TesselFrame
        publisher = rospy.Publisher("/tessel_topics/com_recv_tsl_all", TesselFrame, queue_size=100)
        stop = threading.Event()

        def publish():
            frame = TesselFrame(id_c=1, id_t=2, id_n=3, id_f=4, len=2, data=bytes([9, 8, 0, 0, 0, 0, 0, 0]))
            while not stop.wait(0.005):
                publisher.publish(frame)

        thread = threading.Thread(target=publish)
        thread.start()
        try:
            result = subprocess.run(["bash", "-c", '"$0" tsl_all | head -3; exit "${PIPESTATUS[0]}"', CANDUMP],
                                    capture_output=True, text=True, timeout=60, env=tt.base_env(MASTER.uri))
        finally:
            stop.set()
            thread.join()
            publisher.unregister()
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        for line in lines:
            self.assertRegex(line, CANDUMP_LINE)
        self.assertEqual(result.stderr, "")
        # Ended by SIGPIPE like candump: 128 + 13 in the shell's words.
        self.assertEqual(result.returncode, 141)


class WithBridgeTest(unittest.TestCase):
    """The real bridge between the tools and the simulated hub."""

    @classmethod
    def setUpClass(cls):
        cls.hub, address = tt.start_hub_sim("--ping-interval", "0.5", stdin=subprocess.PIPE)
        MASTER.set_param("/tessel_bridge/can_hub_addr", address)
        cls.bridge = tt.Node(tt.base_env(MASTER.uri))
        tt.wait_until(lambda: ["/tessel_bridge"] in [nodes for topic, nodes in MASTER.system_state()[1]
                                                     if topic == "/tessel_topics/com_send_tsl"],
                      timeout=30, what="the bridge subscribing to the send topic")

    @classmethod
    def tearDownClass(cls):
        cls.bridge.kill()
        cls.hub.process.stdin.close()
        cls.hub.kill()

    def hub_frames(self, after=0):
        """The ID#DATA of each frame the hub received, from the after-th on."""
        return re.findall(r"^\(\d+\.\d+\) hub (\S+)$", self.hub.stdout().decode(), re.M)[after:]

    def wait_hub_frames(self, after, count):
        return tt.wait_until(lambda: len(self.hub_frames(after)) >= count and self.hub_frames(after), timeout=20,
                             what="%d frames on the hub; have %r" % (count, self.hub_frames(after)[-5:]))

    def assertLeftNothing(self):
        """No publisher of the send topic and no node of the tools left on the master."""
        self.assertEqual(tool_nodes(), [])
        self.assertEqual([nodes for topic, nodes in MASTER.system_state()[0] if topic == "/tessel_topics/com_send_tsl"],
                         [])

    def test_candump_knows_the_bridges_channels(self):
        refusal = run(CANDUMP, "nonsense", master_uri=nowhere()).stderr
        listed = refusal.split("the channels are: ")[1].strip().split(", ")
        prefix = "/tessel_topics/com_recv_"
        published = [topic[len(prefix):] for topic, nodes in MASTER.system_state()[0]
                     if topic.startswith(prefix) and "/tessel_bridge" in nodes]
        self.assertEqual(sorted(listed), sorted(published))

    def test_cansend_reaches_the_hub_in_order(self):
        before = len(self.hub_frames())
        result = run(CANSEND, "1FFFFFFF#0908", "00000000#", "0a0b0c0d#01.02.03.04.05.06.07.08")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.wait_hub_frames(before, 3), ["1FFFFFFF#0908", "00000000#", "0A0B0C0D#0102030405060708"])
        self.assertLeftNothing()

    def test_frames_from_standard_input(self):
        """100 frames, bare and as candump log lines, between blank and comment lines."""
        lines, expected = ["# a replayed log", ""], []
        for n in range(100):
            frame_id, data = "%08X" % (0x01020000 + n), "%04X" % n
            expected.append(frame_id + "#" + data)
            lines.append("(1700000000.%06d) tsl_all %s#%s" % (n, frame_id, data) if n % 2
                         else "%s#%s.%s" % (frame_id.lower(), data[:2], data[2:]))
            if n % 10 == 0:
                lines += ["", "   ", "#" + frame_id]
        before = len(self.hub_frames())
        result = run(CANSEND, "-", stdin="\n".join(lines) + "\n")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.wait_hub_frames(before, 100), expected)
        self.assertLeftNothing()

    def test_a_bad_line_ends_it_after_the_frames_before(self):
        for bad, message in [("01020304#1", "expected ID#DATA"),
                             ("(1700000000.000001) tsl_all 01020304#R", "remote frames cannot be sent through the hub"),
                             ("123#11", "3-digit identifier")]:
            with self.subTest(bad=bad):
                before = len(self.hub_frames())
                # Arguments before standard input, standard input's lines in order.
                result = run(CANSEND, "01020301#01", "-", "01020309#09",
                             stdin="01020302#02\n\n(1.000000) x 01020303#03\n%s\n01020304#04\n" % bad)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"^tessel_cansend: standard input, line 4: .*%s" % re.escape(message))
                self.assertEqual(self.wait_hub_frames(before, 3), ["01020301#01", "01020302#02", "01020303#03"])
                self.assertLeftNothing()

    def test_a_candump_log_replays_through_cansend(self):
        """tessel_candump's log of frames from the hub, sent back through
        `tessel_cansend -`, reaches the hub frame for frame."""
        with tempfile.TemporaryFile("w+") as log:
            # tsl_all: one topic keeps the hub's order (two topics are two connections).
            candump = subprocess.Popen([CANDUMP], stdout=log, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, text=True, env=tt.base_env(MASTER.uri))
            self.addCleanup(candump.stderr.close)
            self.addCleanup(tt.stop_process, candump)
            tt.wait_until(lambda: [n for n in tool_nodes() if tt.node_serves(
                MASTER.uri, "/tessel_topics/com_recv_tsl_all", n)], timeout=30, what="tessel_candump connected")
            sent = ["%02X0000%02X#%s" % (1 + n % 2, n, bytes(range(n % 9)).hex().upper()) for n in range(30)]
            for frame in sent:
                self.hub.process.stdin.write(b"send %s\n" % frame.encode())
                self.hub.process.stdin.flush()
                time.sleep(0.01)
            tt.wait_until(lambda: log.seek(0) or len(log.read().splitlines()) >= 30, timeout=20,
                          what="30 lines from tessel_candump")
            candump.send_signal(signal.SIGINT)
            self.assertEqual((candump.wait(30), candump.stderr.read()), (0, ""))
            log.seek(0)
            logged = log.read()
        self.assertEqual(len(logged.splitlines()), 30, logged)

        before = len(self.hub_frames())
        result = run(CANSEND, "-", stdin=logged)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.wait_hub_frames(before, 30), sent)
        self.assertLeftNothing()


class BridgeQueueTest(unittest.TestCase):
    """tessel_cansend against a bridge of its own master: the pace it takes from the
    bridge's queue size, and the frames the bridge drops reported with status 1."""

    def start(self, hub_args=(), **params):
        self.master = tt.RosMaster()
        self.master.start()
        self.addCleanup(self.master.stop)
        self.hub, address = tt.start_hub_sim("--ping-interval", "0.5", *hub_args)
        self.addCleanup(self.hub.kill)
        for key, value in dict(can_hub_addr=address, **params).items():
            self.master.set_param("/tessel_bridge/" + key, value)
        self.bridge = tt.Node(tt.base_env(self.master.uri))
        self.addCleanup(self.bridge.kill)
        tt.wait_until(lambda: ["/tessel_bridge"] in [nodes for topic, nodes in self.master.system_state()[1]
                                                     if topic == "/tessel_topics/com_send_tsl"],
                      timeout=30, what="the bridge subscribing to the send topic")
        self.bridge.wait_output("Connected to CAN HUB", timeout=30)

    def hub_frames(self):
        """(receive time, ID#DATA) of each frame the hub received."""
        return [(float(stamp), frame) for stamp, frame in
                re.findall(r"^\((\d+\.\d+)\) hub (\S+)$", self.hub.stdout().decode(), re.M)]

    def test_a_burst_that_fits_the_queue_goes_out_whole_and_unspaced(self):
        self.start(queue_size=1000)  # bridge.launch's
        sent = ["%08X#%04X" % (0x01020000 + n, n) for n in range(999)]
        result = run(CANSEND, *sent, master_uri=self.master.uri)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        received = tt.wait_until(lambda: len(self.hub_frames()) >= len(sent) and self.hub_frames(), timeout=20,
                                 what="%d frames on the hub" % len(sent))
        self.assertEqual([frame for _, frame in received], sent)
        # Spaced 2 ms apart, the last would come at least 2 s after the first.
        self.assertLess(received[-1][0] - received[0][0], 1.0)

    def test_frames_the_bridge_drops_are_reported(self):
        """A hub that stops reading: once the sockets' buffers are full (how many
        frames that takes varies) the bridge's send queue (100: unspaced) overflows.
        Calls before that one end with status 0 and say nothing."""
        self.start(["--stop-reading", "1", "--quiet"], queue_size=100)
        batch = "".join("%08X#%04X\n" % (0x01020000 + n, n) for n in range(20000))
        for _ in range(10):
            result = run(CANSEND, "-", master_uri=self.master.uri, stdin=batch, timeout=120)
            if result.returncode:
                break
            self.assertEqual(result.stderr, "")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"^tessel_cansend: /tessel_bridge dropped (\d+) frames? while 20000 were "
                                        r"sent: \1 with its send queue full\n$")
        self.assertIsNone(self.bridge.process.poll())

    def test_frames_sent_while_the_hub_is_away_are_reported(self):
        self.start(queue_size=1000, reconnect=True)
        self.hub.kill()
        tt.wait_until(lambda: b"Lost the link to CAN HUB" in self.bridge.stdout() + self.bridge.stderr(),
                      timeout=20, what="the bridge losing the link")
        for arguments, stdin, line in [
                (("01020304#01", "01020305#02", "01020306#03"), None, "dropped 3 frames while 3 were sent: 3"),
                (("-",), "01020307#04\n", "dropped 1 frame while 1 was sent: 1")]:
            with self.subTest(arguments=arguments):
                result = run(CANSEND, *arguments, master_uri=self.master.uri, stdin=stdin)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "tessel_cansend: /tessel_bridge %s with the hub link down\n" % line))


if __name__ == "__main__":
    unittest.main()
