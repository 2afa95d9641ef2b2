"""scripts/demo.sh as a user runs it, on a private master port and hub port: it
starts every time, stays quiet about an up-to-date build, shows frames under the
name of the channel whose topic they came on and the hub's echo of a sent frame,
and ends cleanly on Ctrl-C, with or without a master of its own."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

import tessel_testing as tt
from tessel_bridge.channels import CHANNELS

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(REPO, "scripts", "demo.sh")
CANSEND = os.path.join(tt.BIN_DIR, "tessel_cansend")
FRAME_LINE = re.compile(r"^\(\d{10}\.\d{6}\) (\w+) ([0-9A-F]{8})#[0-9A-F]*$", re.M)
# Starts in a row; the bug this guards against failed about one start in three.
STARTS = 3


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Demo:
    def __init__(self, master_port):
        self.master_uri = "http://127.0.0.1:%d" % master_port
        self.hub_port = tt.free_port()
        # The suite's own workspace, built already: the demo must find nothing to build.
        env = tt.base_env(self.master_uri, HUB_PORT=str(self.hub_port), TESSEL_WS=os.environ["TESSEL_WS"],
                          ROS_IP=None)
        out = tempfile.NamedTemporaryFile(prefix="tessel_demo_out_", delete=False)
        self.out_path = out.name
        # A session of its own, like a terminal's foreground job, with SIGINT handled as
        # there (a shell cannot trap a signal that was ignored when it started).
        self.process = subprocess.Popen([DEMO], env=env, stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True,
                                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        out.close()

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def frames(self):
        return FRAME_LINE.findall(self.output())

    def ctrl_c(self):
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise AssertionError("demo still running 60 s after Ctrl-C: %s" % self.output()[-3000:])


class DemoTest(unittest.TestCase):
    def run_demo(self, master_port, send):
        demo = Demo(master_port)
        try:
            seen = {"tsl_vehicle", "tsl_arm", "tsl_light", "tsl_sensor_imu"}
            tt.wait_until(lambda: seen <= {channel for channel, _ in demo.frames()} or demo.process.poll() is not None,
                          timeout=120, what="frames on four channels; demo said: %s" % demo.output()[-3000:])
            self.assertIsNone(demo.process.poll(), demo.output())
            # Each frame is shown under the channel its topic is for, the top byte of its ID.
            for channel, frame_id in demo.frames():
                self.assertEqual(CHANNELS.index(channel), int(frame_id[:2], 16), (channel, frame_id))
            if send:
                self.assertIn("tessel_cansend 01020304#0908", demo.output())
                result = subprocess.run([CANSEND, "01020304#0908"], env=tt.base_env(demo.master_uri),
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                tt.wait_until(lambda: re.search(r"^\(\d+\.\d+\) hub 01020304#0908$", demo.output(), re.M),
                              timeout=20, what="the hub's echo; demo said: %s" % demo.output()[-3000:])
        finally:
            status = demo.ctrl_c()
        output = demo.output()
        self.assertEqual(status, 130, output)
        self.assertNotIn("Traceback", output)
        self.assertNotIn(" ended (status", output)
        # An up-to-date build says nothing. (Under scripts/sanitize.sh the demo's plain
        # build arguments differ from the sanitizer's, so catkin_make configures again.)
        if not ({"ASAN_OPTIONS", "TSAN_OPTIONS"} & set(os.environ)):
            for noise in ("Base path", "####", "Built target"):
                self.assertNotIn(noise, output)
        self.assertFalse(listening(demo.hub_port), "the simulated hub outlived the demo")
        return output

    def test_starts_every_time_with_its_own_master(self):
        for start in range(STARTS):
            with self.subTest(start=start):
                port = tt.free_port()
                output = self.run_demo(port, send=start == 0)
                self.assertIn("Starting a ROS master at http://127.0.0.1:%d" % port, output)
                self.assertFalse(listening(port), "the demo's master outlived the demo")

    def test_reuses_a_running_master_and_leaves_it_running(self):
        with tt.RosMaster() as master:
            output = self.run_demo(master.port, send=False)
            self.assertIn("Using the ROS master at http://127.0.0.1:%d" % master.port, output)
            self.assertTrue(listening(master.port))


if __name__ == "__main__":
    unittest.main()
