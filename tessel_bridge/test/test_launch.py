"""The launch files under roslaunch: demo.launch as shipped, and bridge.launch inside a
namespace beside a second bridge started the rosrun way, each with its own hub and
topics, on one master; then the launch file's respawn after the hub went away, and a
respawn that finds none of the node's settings on the master."""

import glob
import os
import signal
import tempfile
import threading
import unittest

import tessel_testing as tt
from tessel_bridge.channels import CHANNELS

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="launch_peer")


class Channels:
    """The id_c of every frame received on each of some topics."""

    def __init__(self, topics):
        import rospy
        from tessel_msgs.msg import TesselFrame
        self.lock = threading.Lock()
        self.seen = {topic: [] for topic in topics}
        self.subs = [rospy.Subscriber(topic, TesselFrame, self._on_frame, callback_args=topic, queue_size=1000)
                     for topic in topics]

    def _on_frame(self, frame, topic):
        with self.lock:
            self.seen[topic].append(frame.id_c)

    def get(self):
        with self.lock:
            return {topic: list(ids) for topic, ids in self.seen.items()}

    def clear(self):
        with self.lock:
            for ids in self.seen.values():
                ids.clear()

    def wait_each(self, count, timeout=30):
        tt.wait_until(lambda: all(len(ids) >= count for ids in self.get().values()), timeout=timeout,
                      what="%d frames on each topic, have %r" % (count, {t: len(i) for t, i in self.get().items()}))

    def close(self):
        for sub in self.subs:
            sub.unregister()


class Roslaunch:
    def __init__(self, *args, **env):
        # Unbuffered, so that its lines about the processes it runs can be read as they come.
        self.node = tt.Node(tt.base_env(MASTER.uri, PYTHONUNBUFFERED="1", **env), args=["--screen", *args],
                            binary="roslaunch")

    def output(self):
        return (self.node.stdout() + self.node.stderr()).decode(errors="replace")

    def stop(self, *bridges):
        self.node.signal(signal.SIGINT)
        self.node.wait_exit(timeout=60)
        self.node.kill()
        for name in bridges:
            tt.forget_node(MASTER.uri, name)


def node_pid(name):
    """The pid of the process registered as `name`, or None."""
    try:
        code, _, uri = tt.call(MASTER.uri, "lookupNode", "/test", name)
        return tt.call(uri, "getPid", "/test")[2] if code == 1 else None
    except OSError:
        return None


def bridge_publishers(name, prefix):
    return sorted(topic for topic, nodes in MASTER.system_state()[0] if name in nodes and topic.startswith(prefix))


class DemoLaunchTest(unittest.TestCase):
    def test_demo_launch_relays_frames_by_channel(self):
        # The simulator gets roslaunch's __name:= and __log:= and must take them.
        launch = Roslaunch("tessel_bridge", "demo.launch", "port:=%d" % tt.free_port(), "rate:=100")
        channels = Channels(["/tessel_topics/com_recv_" + c for c in ("tsl_vehicle", "tsl_arm", "tsl_light",
                                                                       "tsl_sensor_imu")])
        try:
            channels.wait_each(3)
            self.assertEqual({topic: set(ids) for topic, ids in channels.get().items()},
                             {"/tessel_topics/com_recv_tsl_vehicle": {1}, "/tessel_topics/com_recv_tsl_arm": {2},
                              "/tessel_topics/com_recv_tsl_light": {4}, "/tessel_topics/com_recv_tsl_sensor_imu": {11}})
            self.assertNotIn("unknown option", launch.output())
            self.assertNotIn("tessel_hub_sim-1] process has died", launch.output())
        finally:
            channels.close()
            launch.stop("/tessel_bridge")


class TwoBridgesTest(unittest.TestCase):
    def test_two_bridges_each_with_its_own_hub_and_topics(self):
        hub_a, address_a = tt.start_hub_sim("--count", "forever", "--rate", "50", "--channels", "1")
        hub_b, address_b = tt.start_hub_sim("--count", "forever", "--rate", "50", "--channels", "2")
        self.addCleanup(hub_b.kill)
        # A stale fixed key, pointing nowhere: each bridge must read its own private key instead.
        MASTER.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % tt.free_port())

        # Bridge A: bridge.launch inside a namespace; a relative `topics` lands in it.
        launch_file = os.path.join(tempfile.mkdtemp(prefix="tessel_launch_"), "robot_a.launch")
        with open(launch_file, "w") as f:
            f.write('<launch><group ns="robot_a">'
                    '<include file="$(find tessel_bridge)/launch/bridge.launch">'
                    '<arg name="can_hub_addr" value="%s"/><arg name="topics" value="tessel_topics"/>'
                    '</include></group></launch>' % address_a)
        launch = Roslaunch(launch_file)
        self.addCleanup(launch.stop, "/robot_a/tessel_bridge")
        # Bridge B: started the rosrun way, renamed, its address and topics on the command line.
        remaps = ["/tessel_topics/com_recv_%s:=/robot_b/com_recv_%s" % (c, c) for c in CHANNELS]
        bridge_b = tt.Node(tt.base_env(MASTER.uri),
                           args=["__name:=bridge_b", "_can_hub_addr:=" + address_b, *remaps,
                                 "/tessel_topics/com_send_tsl:=/robot_b/com_send_tsl"])
        self.addCleanup(lambda: (bridge_b.kill(), tt.forget_node(MASTER.uri, "/bridge_b")))

        a_all, a_vehicle = "/robot_a/tessel_topics/com_recv_tsl_all", "/robot_a/tessel_topics/com_recv_tsl_vehicle"
        b_all, b_arm = "/robot_b/com_recv_tsl_all", "/robot_b/com_recv_tsl_arm"
        channels = Channels([a_all, a_vehicle, b_all, b_arm])
        self.addCleanup(channels.close)
        channels.wait_each(5)
        self.assertEqual({topic: set(ids) for topic, ids in channels.get().items()},
                         {a_all: {1}, a_vehicle: {1}, b_all: {2}, b_arm: {2}})
        # Every topic of each bridge is under its own name; none is left on the default one.
        # /diagnostics is global by convention: the aggregators and viewers read it there.
        self.assertEqual(bridge_publishers("/robot_a/tessel_bridge", "/"),
                         sorted(["/robot_a/tessel_topics/com_recv_" + c for c in CHANNELS] + ["/rosout", "/diagnostics"]))
        self.assertEqual(bridge_publishers("/bridge_b", "/"),
                         sorted(["/robot_b/com_recv_" + c for c in CHANNELS] + ["/rosout", "/diagnostics"]))

        # A frame for hub B, through cansend remapped the ROS way, reaches hub B only.
        send = tt.Node(tt.base_env(MASTER.uri), args=["1ABCDEF0#0102", "/tessel_topics/com_send_tsl:=/robot_b/com_send_tsl"],
                       binary=os.path.join(tt.BIN_DIR, "tessel_cansend"))
        self.assertEqual(send.wait_exit(timeout=30), 0, send.stderr())
        hub_b.wait_output(" hub 1ABCDEF0#0102\n")
        self.assertNotIn(b" hub ", hub_a.stdout())

        # Hub A goes away: bridge A opens its link again in the same process, and once
        # hub A is back (on the same port) its frames flow again on the same topics.
        first_pid = node_pid("/robot_a/tessel_bridge")
        hub_a.kill()
        hub_a, _ = tt.start_hub_sim("--listen", address_a, "--count", "forever", "--rate", "50", "--channels", "3")
        self.addCleanup(hub_a.kill)
        channels.clear()
        tt.wait_until(lambda: 3 in channels.get()[a_all], timeout=30,
                      what="frames of the new hub A on %s, have %r" % (a_all, channels.get()))
        self.assertEqual(set(channels.get()[b_all]), {2})
        self.assertEqual(node_pid("/robot_a/tessel_bridge"), first_pid)
        self.assertNotIn("process has died", launch.output())


class RespawnTest(unittest.TestCase):
    def test_a_respawned_node_brings_its_settings_along(self):
        """As after a master restart: the master has lost the node's parameters
        when roslaunch starts it again. The node sets them from its command line,
        typed as bridge.launch's tags type them (wait_for_hub:=1 is a bool)."""
        hub, address = tt.start_hub_sim("--count", "forever", "--rate", "50", "--channels", "5")
        self.addCleanup(hub.kill)
        tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
        launch = Roslaunch("tessel_bridge", "bridge.launch", "can_hub_addr:=" + address, "wait_for_hub:=1",
                           "node_name:=respawned_bridge", "topics:=/respawned", TMPDIR=tmpdir)
        self.addCleanup(launch.stop, "/respawned_bridge")
        channels = Channels(["/respawned/com_recv_tsl_all"])
        self.addCleanup(channels.close)
        channels.wait_each(1)
        settings = {"/respawned_bridge/can_hub_addr": address, "/respawned_bridge/wait_for_hub": True}
        for key in settings:
            MASTER.delete_param(key)

        first_pid = node_pid("/respawned_bridge")
        os.kill(first_pid, signal.SIGTERM)
        tt.wait_until(lambda: node_pid("/respawned_bridge") not in (None, first_pid), timeout=30,
                      what="the node respawned; roslaunch said: %s" % launch.output()[-3000:])
        channels.clear()
        channels.wait_each(1)
        for key, value in settings.items():
            got = tt.call(MASTER.uri, "getParam", "/test", key)[2]
            self.assertEqual((type(got), got), (type(value), value), key)
        self.assertNotIn("ParameterNotFound", launch.output())
        self.assertEqual(glob.glob(os.path.join(tmpdir, "report-*")), [])


if __name__ == "__main__":
    unittest.main()
