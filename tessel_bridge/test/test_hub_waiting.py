"""The node and a hub that is not there, or not right: the checks at start (an
/info answer that is not 2xx, a WebSocket upgrade the hub declines, an empty
address), and waiting for the hub with ~wait_for_hub, alone and under
bridge.launch, where a robot boots before its hub and a hub goes away for a while."""

import glob
import os
import re
import signal
import tempfile
import threading
import time
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="hub_waiting_peer")
HUB_CAUSE = "Failed to connect to CAN HUB. Consider Upgrading firmware?"
CRASHED = "had a problem and crashed"
ALL_TOPIC = "/tessel_topics/com_recv_tsl_all"
# How soon frames flow once the hub is back: the longest pause between two info
# queries is 2 s; the rest is the node's start of its link and topics, given room
# on a loaded machine.
BACK_WITHIN_S = 4.5


def reports_in(tmpdir):
    return glob.glob(os.path.join(tmpdir, "report-*.toml"))


class Frames:
    """When each frame arrived on a topic, and the hub's sequence number it carries
    (tessel_hub_sim numbers the frames of each connection from 0)."""

    def __init__(self, topic=ALL_TOPIC):
        import rospy
        from tessel_msgs.msg import TesselFrame
        self.lock = threading.Lock()
        self.times = []
        self.sequences = []
        self.sub = rospy.Subscriber(topic, TesselFrame, self._on_frame, queue_size=1000)

    def _on_frame(self, frame):
        with self.lock:
            self.times.append(time.monotonic())
            self.sequences.append(frame.id_t << 16 | frame.id_n << 8 | frame.id_f)

    def first_after(self, moment, timeout=30):
        def first():
            with self.lock:
                return next((t for t in self.times if t > moment), None)
        return tt.wait_until(first, timeout=timeout, what="a frame after the hub came up")

    def count(self):
        with self.lock:
            return len(self.sequences)

    def sequence_of(self, index):
        """The hub's number of the frame that arrived `index`th (from 0)."""
        with self.lock:
            return self.sequences[index]

    def close(self):
        self.sub.unregister()


class Roslaunch:
    """roslaunch bridge.launch as a user runs it, its output captured."""

    def __init__(self, tmpdir, *args):
        env = tt.base_env(MASTER.uri, PYTHONUNBUFFERED="1", TMPDIR=tmpdir, ROS_LOG_DIR=os.path.join(tmpdir, "log"))
        self.process = tt.Node(env, args=["tessel_bridge", "bridge.launch", *args], binary="roslaunch")

    def output(self):
        return (self.process.stdout() + self.process.stderr()).decode(errors="replace")

    def wait_output(self, needle, count=1, timeout=30):
        return tt.wait_until(lambda: self.output().count(needle) >= count, timeout=timeout,
                             what="%d x %r; roslaunch said: %s" % (count, needle, self.output()[-3000:]))

    def stop(self):
        self.process.signal(signal.SIGINT)
        self.process.wait_exit(timeout=60)
        self.process.kill()
        tt.forget_node(MASTER.uri)


def start_node(test, args, **env):
    """The node the rosrun way, its parameters on the command line. `_name:=` arguments
    and bridge.launch's parameters stay on the master after their node: none may reach
    this one or the next (deleting a key that is not set gives an error code, not an
    exception)."""
    MASTER.delete_param("/tessel_bridge/wait_for_hub")
    node = tt.Node(tt.base_env(MASTER.uri, **env), args=args)
    test.addCleanup(node.kill)
    test.addCleanup(MASTER.delete_param, "/tessel_bridge/wait_for_hub")
    return node


def node_log_lines(output):
    """The node's own log lines in roslaunch's output."""
    return re.findall(r"^\[(?:INFO|WARN|ERROR) @ .*$", output, re.MULTILINE)


class HubChecks(unittest.TestCase):
    def test_info_answer_that_is_not_2xx_is_a_failed_query(self):
        hub = ScriptedHub(info_status=404)
        self.addCleanup(hub.stop)
        tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
        node = start_node(self, ["_can_hub_addr:=" + hub.address], TMPDIR=tmpdir)
        self.assertEqual(node.wait_exit(15), 1, node.stderr())
        self.assertIn("%s with reason: \n\n%s: HTTP 404 Not Found\n" % (CRASHED, HUB_CAUSE), node.stderr().decode())
        self.assertEqual(len(reports_in(tmpdir)), 1)
        self.assertNotIn(b"Connected to CAN HUB", node.stdout())

    def test_waiting_names_the_status_and_ends_when_the_hub_answers(self):
        hub = ScriptedHub(info_status=404)
        self.addCleanup(hub.stop)
        tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
        node = start_node(self, ["_can_hub_addr:=user:secret@" + hub.address, "_wait_for_hub:=true"], TMPDIR=tmpdir)
        waiting = "Waiting for CAN HUB at http://user:***@%s/info: HTTP 404 Not Found" % hub.address
        node.wait_output(waiting, stream="stderr")
        tt.wait_until(lambda: hub.info_requests >= 3, what="the node asking again")
        hub.info_status = 200
        hub.accept(timeout=15)
        node.wait_output("Connected to CAN HUB")
        self.assertIsNone(node.process.poll())
        self.assertEqual(node.stderr().decode().count(waiting), 1)
        self.assertNotIn(b"secret", node.stdout() + node.stderr())
        self.assertNotIn(CRASHED, node.stderr().decode())
        self.assertEqual(reports_in(tmpdir), [])

    def test_declined_upgrade_is_named_once_per_cause(self):
        hub = ScriptedHub(ws_status=403)
        self.addCleanup(hub.stop)
        node = start_node(self, ["_can_hub_addr:=" + hub.address])
        retry = "Error connecting to ws://%s/orv-bridge. Is the can-hub/router connected?" % hub.address
        forbidden = "The hub answered the WebSocket upgrade with HTTP 403 Forbidden"
        tt.wait_until(lambda: node.stderr().decode().count(retry) >= 4, what="four failed attempts")
        hub.ws_status = 404
        not_found = "The hub answered the WebSocket upgrade with HTTP 404 Not Found"
        node.wait_output(not_found, stream="stderr")
        hub.ws_status = None
        hub.accept(timeout=15)
        err = node.stderr().decode()
        self.assertEqual(err.count(forbidden), 1, err)
        self.assertEqual(err.count(not_found), 1, err)
        # Each cause line follows a retry line, which stays as it was.
        self.assertIn(retry + "\n", err)
        self.assertRegex(err, r"Is the can-hub/router connected\?\n.*%s\n" % forbidden)

    def test_unusable_parameters_are_refused_at_start(self):
        cases = [
            # The address must name a host; empty, it would become the host "orv-bridge".
            (["_can_hub_addr:="], 'EmptyParameter("can_hub_addr")'),
            (["_can_hub_addr:=127.0.0.1:9", "_wait_for_hub:=1"],
             'RosError("Parameter [/tessel_bridge/wait_for_hub] has type [int], expected [boolean]")'),
        ]
        for args, debug in cases:
            with self.subTest(args=args):
                node = start_node(self, args, TMPDIR=tempfile.mkdtemp(prefix="tessel_reports_"))
                status = node.wait_exit(15)
                MASTER.delete_param("/tessel_bridge/wait_for_hub")
                self.assertEqual(status, 1, node.stderr())
                self.assertIn("%s with reason: \n\nAn operation that was expected to succeed returned an error: %s\n"
                              % (CRASHED, debug), node.stderr().decode())
                self.assertNotIn(b"Connecting to CAN HUB", node.stdout())


class UnderBridgeLaunch(unittest.TestCase):
    """The real roslaunch, a real master and the simulated hub on a fixed port."""

    def setUp(self):
        self.port = tt.free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.tmpdir = tempfile.mkdtemp(prefix="tessel_launch_")
        self.frames = Frames()
        self.addCleanup(self.frames.close)

    def start_hub(self):
        hub, _ = tt.start_hub_sim("--listen", self.address, "--count", "forever", "--rate", "50", "--channels", "1")
        self.addCleanup(hub.kill)
        return hub, time.monotonic()

    def launch(self, *args):
        launch = Roslaunch(self.tmpdir, "can_hub_addr:=" + self.address, *args)
        self.addCleanup(launch.stop)
        return launch

    def assert_no_crash(self, launch):
        self.assertEqual(reports_in(self.tmpdir), [])
        self.assertNotIn(CRASHED, launch.output())
        self.assertNotIn("Consider Upgrading firmware", launch.output())

    def test_boot_before_the_hub(self):
        launch = self.launch()
        started = time.monotonic()
        waiting = "Waiting for CAN HUB at http://%s/info: " % self.address
        launch.wait_output(waiting)
        # Ten seconds without a hub: the node waits, quietly.
        time.sleep(max(0.0, started + 10 - time.monotonic()))
        out = launch.output()
        self.assert_no_crash(launch)
        self.assertNotIn("process has died", out)
        self.assertEqual(out.count(waiting), 1, out)
        self.assertIn("Connection refused", out)
        self.assertEqual(len(node_log_lines(out)), 2, out)  # connecting, waiting

        _, hub_up = self.start_hub()
        first = self.frames.first_after(hub_up)
        print("\nfirst frame %.2f s after the hub came up" % (first - hub_up))
        self.assertLess(first - hub_up, BACK_WITHIN_S)
        # The topics were there before the hub: a subscriber that started with the node
        # gets the hub's very first frame.
        self.assertEqual(self.frames.sequence_of(0), 0)
        self.assert_no_crash(launch)

    def test_hub_outage_is_bridged_in_the_process(self):
        hub, hub_up = self.start_hub()
        launch = self.launch()
        self.frames.first_after(hub_up)

        hub.kill()
        launch.wait_output("Lost the link to CAN HUB (")
        before_return = self.frames.count()
        time.sleep(3)
        _, hub_back = self.start_hub()
        first = self.frames.first_after(hub_back)
        print("\nfirst frame %.2f s after the hub came back" % (first - hub_back))
        self.assertLess(first - hub_back, BACK_WITHIN_S)
        # The same node, the same publishers: the subscriber that stayed connected gets
        # the first frame the hub sends after its return.
        self.assertEqual(self.frames.sequence_of(before_return), 0)
        self.assertNotIn("process has died", launch.output())
        self.assertEqual(launch.output().count("Lost the link to CAN HUB ("), 1, launch.output())
        self.assert_no_crash(launch)

    def test_hub_outage_without_reconnect(self):
        hub, hub_up = self.start_hub()
        launch = self.launch("reconnect:=false")
        self.frames.first_after(hub_up)
        lines_before = len(node_log_lines(launch.output()))

        hub.kill()
        gone = time.monotonic()
        # The link is lost: the node ends as it always has, and roslaunch starts it again.
        launch.wait_output("process has died [pid")
        self.assertRegex(launch.output(), r"process has died \[pid \d+, exit code 255,")
        launch.wait_output("Waiting for CAN HUB at http://%s/info: " % self.address)
        time.sleep(max(0.0, gone + 8 - time.monotonic()))
        self.assertEqual(launch.output().count("process has died"), 1, launch.output())
        # The old node's two lines on the lost link, the new one's connecting and waiting.
        self.assertLessEqual(len(node_log_lines(launch.output())) - lines_before, 6, launch.output())

        _, hub_back = self.start_hub()
        first = self.frames.first_after(hub_back)
        print("\nfirst frame %.2f s after the hub came back" % (first - hub_back))
        self.assertLess(first - hub_back, BACK_WITHIN_S)
        self.assert_no_crash(launch)
        self.assertEqual(launch.output().count("process has died"), 1, launch.output())


if __name__ == "__main__":
    unittest.main()
