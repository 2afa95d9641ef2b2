"""scripts/demo.sh as a user runs it, on a private master port and hub port: it
starts every time, stays quiet about an up-to-date build, shows frames under the
name of the channel whose topic they came on and the hub's echo of a sent frame,
and ends cleanly on Ctrl-C, with or without a master of its own. Piped into
head, its output is frame lines only, from the hub's first frame on, and it ends
quietly when head does; on an 80x24 terminal its table keeps its top rows."""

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
# The simulated hub's traffic, as the demo feeds it: channels 1, 2, 4 and 11 in turn,
# the ID's low bytes and the data counting frames from 0.
FIRST_FRAMES = ["tsl_vehicle 01000000#0000000000000000", "tsl_arm 02000001#0100000000000000",
                "tsl_light 04000002#0200000000000000", "tsl_sensor_imu 0B000003#0300000000000000"]
# Starts in a row; the bug this guards against failed about one start in three.
STARTS = 3


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def demo_env(master_uri, hub_port):
    # The suite's own workspace, built already: the demo must find nothing to build.
    return tt.base_env(master_uri, HUB_PORT=str(hub_port), TESSEL_WS=os.environ["TESSEL_WS"], ROS_IP=None)


def demo_processes(hub_port):
    """Processes still running with the hub's port on their command line (the hub, the view, the bridge)."""
    found = subprocess.run(["pgrep", "-f", "127.0.0.1:%d" % hub_port], capture_output=True, text=True).stdout
    return found.split()


class Demo:
    def __init__(self, master_port):
        self.master_uri = "http://127.0.0.1:%d" % master_port
        self.hub_port = tt.free_port()
        env = demo_env(self.master_uri, self.hub_port)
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
            # Each part was stopped while the master still ran, and left it as it found it.
            nodes = {node for registrations in master.system_state() for _, names in registrations for node in names}
            self.assertFalse([n for n in nodes if n.startswith(("/tessel_bridge", "/tessel_demo_view"))], nodes)


class PipedTest(unittest.TestCase):
    def test_into_head(self):
        """Standard output: frame lines only, the hub's first frame first. When head
        has its lines the demo stops what it started and ends quietly."""
        master_port, hub_port = tt.free_port(), tt.free_port()
        result = subprocess.run(["bash", "-c", '"$0" | head -6; exit "${PIPESTATUS[0]}"', DEMO],
                                env=demo_env("http://127.0.0.1:%d" % master_port, hub_port), capture_output=True,
                                text=True, stdin=subprocess.DEVNULL, timeout=180)
        self.assertIn(result.returncode, (0, 141), result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 6, result.stdout)
        self.assertEqual([line.split(" ", 1)[1] for line in lines[:4]], FIRST_FRAMES, result.stdout)
        for line in lines:
            self.assertRegex(line, FRAME_LINE)
        # What it does is said on standard error, and nothing went wrong.
        self.assertIn("Starting a ROS master at http://127.0.0.1:%d" % master_port, result.stderr)
        self.assertIn("Starting tessel_bridge", result.stderr)
        for trouble in ("Traceback", "Error", " ended (status"):
            self.assertNotIn(trouble, result.stderr)
        # Stopped and waited for before the demo ended.
        self.assertFalse(listening(hub_port), "the simulated hub outlived the demo")
        self.assertFalse(listening(master_port), "the demo's master outlived the demo")
        self.assertEqual(demo_processes(hub_port), [])


class TerminalTest(unittest.TestCase):
    LEFT_OUT = re.compile(r"^\((\d+) more rows? left out: the terminal is 24 rows high\)$")

    def test_table_fits_80x24_and_follows_a_resize(self):
        master_port, hub_port = tt.free_port(), tt.free_port()
        screen = tt.Tmux(DEMO, demo_env("http://127.0.0.1:%d" % master_port, hub_port), 80, 24)
        try:
            rows = screen.wait_screen(lambda rows: "tsl_vehicle" in rows[5] and rows[5].split()[1] != "0",
                                      timeout=120, what="frames in the demo's table")
            self.assertTrue(rows[0].startswith("tessel_bridge demo: simulated hub -> tessel_bridge -> ROS"), rows)
            self.assertEqual(rows[1], "hub 127.0.0.1:%d, ROS master http://127.0.0.1:%d" % (hub_port, master_port))
            self.assertEqual(rows[3].split(), ["channel", "frames", "per", "s", "last", "frame"])
            self.assertEqual([row.split()[0] for row in rows[4:18]], list(CHANNELS))
            # The bridge's lines, at the bottom, are what does not fit.
            self.assertRegex(rows[-1], self.LEFT_OUT)
            self.assertIn("tessel_cansend 01020304#0908", "\n".join(rows))

            screen.resize(120, 40)
            tall = screen.wait_screen(lambda rows: len(rows) == 40 and any("Connected to CAN HUB" in r for r in rows),
                                      timeout=30, what="the whole table at 120x40")
            self.assertEqual(tall[:2], rows[:2])
            self.assertFalse([row for row in tall if "left out" in row])

            screen.keys("C-c")
            tt.wait_until(lambda: not listening(hub_port) and not listening(master_port), timeout=60,
                          what="the demo stopping the hub and the master")
            self.assertFalse([row for row in screen.screen() if "Traceback" in row])
        finally:
            screen.close()
        tt.wait_until(lambda: not demo_processes(hub_port), timeout=30, what="no part of the demo left")


if __name__ == "__main__":
    unittest.main()
