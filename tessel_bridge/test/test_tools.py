"""tessel_candump and tessel_cansend as processes: refusals, a closed output,
no master or no bridge, and frames through the real bridge to the simulated hub."""

import os
import re
import subprocess
import threading
import unittest

import tessel_testing as tt

MASTER = None
CANDUMP = os.path.join(tt.BIN_DIR, "tessel_candump")
CANSEND = os.path.join(tt.BIN_DIR, "tessel_cansend")
CANDUMP_LINE = re.compile(r"^\(\d{10}\.\d{6}\) tsl_all [0-9A-F]{8}#[0-9A-F]*$")


def setUpModule():
    global MASTER
    MASTER = tt.start_master_with_peer("tools_peer")


def tearDownModule():
    MASTER.stop()


def run(*command, master_uri=None, timeout=30):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env=tt.base_env(master_uri or MASTER.uri))


def nowhere():
    """A master URI at which nothing listens."""
    return "http://127.0.0.1:%d/" % tt.free_port()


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
            ((CANSEND, "01020304#R"), ["expected ID#DATA"]),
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
    """cansend gives up with status 1 and says why, instead of hanging."""

    def test_no_master(self):
        uri = nowhere()
        result = run(CANSEND, "01020304#0908", master_uri=uri)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no ROS master answers at " + uri, result.stderr)

    def test_no_bridge(self):
        result = run(CANSEND, "01020304#0908")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no subscriber of /tessel_topics/com_send_tsl connected", result.stderr)
        self.assertIn("is tessel_bridge running?", result.stderr)
        # It left the master as it found it.
        self.assertNotIn("/tessel_topics/com_send_tsl", [topic for topic, _ in MASTER.system_state()[0]])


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
        cls.hub, address = tt.start_hub_sim("--ping-interval", "0.5")
        MASTER.set_param("/tessel_bridge/can_hub_addr", address)
        cls.bridge = tt.Node(tt.base_env(MASTER.uri))
        tt.wait_until(lambda: ["/tessel_bridge"] in [nodes for topic, nodes in MASTER.system_state()[1]
                                                     if topic == "/tessel_topics/com_send_tsl"],
                      timeout=30, what="the bridge subscribing to the send topic")

    @classmethod
    def tearDownClass(cls):
        cls.bridge.kill()
        cls.hub.kill()

    def test_candump_knows_the_bridges_channels(self):
        refusal = run(CANDUMP, "nonsense", master_uri=nowhere()).stderr
        listed = refusal.split("the channels are: ")[1].strip().split(", ")
        prefix = "/tessel_topics/com_recv_"
        published = [topic[len(prefix):] for topic, nodes in MASTER.system_state()[0]
                     if topic.startswith(prefix) and "/tessel_bridge" in nodes]
        self.assertEqual(sorted(listed), sorted(published))

    def test_cansend_reaches_the_hub(self):
        for text, on_hub in [("1FFFFFFF#0908", "1FFFFFFF#0908"),
                             ("00000000#", "00000000#"),
                             ("0a0b0c0d#01.02.03.04.05.06.07.08", "0A0B0C0D#0102030405060708")]:
            with self.subTest(frame=text):
                result = run(CANSEND, text)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.hub.wait_output(" hub %s\n" % on_hub)
        # Each send unregistered its publisher.
        self.assertEqual([nodes for topic, nodes in MASTER.system_state()[0] if topic == "/tessel_topics/com_send_tsl"],
                         [])


if __name__ == "__main__":
    unittest.main()
