"""How the real node leaves the ROS graph: the master's shutdown request
(`rosnode kill`, a second node of the same name) ends it like a termination
signal, and every exit takes its topics and services off the master."""

import os
import signal
import subprocess
import tempfile
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub

setUpModule, tearDownModule = tt.shared_master_module(globals())
NAME = "/tessel_bridge"


def master_call(method, *args):
    return tt.call(MASTER.uri, method, "/test", *args)


def registrations(name=NAME):
    """Every publisher, subscriber and service entry of `name` on the master."""
    found = []
    for kind, entries in zip(("pub", "sub", "srv"), MASTER.system_state()):
        found += [(kind, topic) for topic, nodes in entries if name in nodes]
    return found


class Bridge:
    """The node connected to a scripted hub of its own."""

    def __init__(self, test, hub=None, args=()):
        self.hub = hub or ScriptedHub()
        test.addCleanup(self.hub.stop)
        MASTER.set_param("/tessel_bridge/can_hub_addr", self.hub.address)
        self.reports = tempfile.mkdtemp(prefix="tessel_reports_")
        self.node = tt.Node(tt.base_env(MASTER.uri, TMPDIR=self.reports), args=args)
        test.addCleanup(self.node.kill)

    def connect(self):
        connection = self.hub.accept(timeout=10)
        tt.wait_until(lambda: ("pub", "/tessel_topics/com_recv_tsl_sandbox") in registrations(),
                      what="the node's topics on the master")
        return connection


class ShutdownRequestTest(unittest.TestCase):
    def test_rosnode_kill_ends_the_node_like_a_signal(self):
        bridge = Bridge(self)
        bridge.connect()
        env = tt.base_env(MASTER.uri)
        kill = subprocess.run(["rosnode", "kill", NAME], env=env, capture_output=True, timeout=30)
        self.assertEqual(bridge.node.wait_exit(timeout=5), 255, kill)
        self.assertIn(b"Shutdown request received: ", bridge.node.stdout())
        self.assertEqual(registrations(), [])
        self.assertEqual(os.listdir(bridge.reports), [])

    def test_the_reason_is_escaped_like_outside_text(self):
        bridge = Bridge(self)
        bridge.connect()
        code, _, node_api = master_call("lookupNode", NAME)
        self.assertEqual(code, 1)
        # What `rosnode kill` sends, with a reason that would clear the operator's
        # screen and forge a line of its own.
        tt.call(node_api, "shutdown", "/rosnode", "\x1b[2J\r\n[ERROR @ forged.cpp:1]: hub on fire")
        self.assertEqual(bridge.node.wait_exit(timeout=5), 255)
        out = bridge.node.stdout()
        self.assertIn(b"Shutdown request received: \\u{1b}[2J\\r\\n[ERROR @ forged.cpp:1]: hub on fire\n", out)
        self.assertNotIn(b"\x1b", out)
        self.assertFalse(any(line.startswith(b"[ERROR @ forged") for line in out.splitlines()), out)

    def test_a_second_node_of_the_same_name_takes_over_the_hub(self):
        first = Bridge(self)
        first_link = first.connect()
        second = Bridge(self, hub=first.hub)
        self.assertEqual(first.node.wait_exit(timeout=10), 255, first.node.stdout())
        first_link.closed.wait(5)
        self.assertTrue(first_link.closed.is_set(), "the old node still holds the hub's WebSocket")
        second.hub.accept(timeout=10)
        tt.wait_until(lambda: ("pub", "/tessel_topics/com_recv_tsl_all") in registrations(),
                      what="the new node's topics")
        self.assertIsNone(second.node.process.poll())


class UnregisterOnExitTest(unittest.TestCase):
    """Whatever ends the node, the master no longer lists it afterwards."""

    def test_each_way_of_ending(self):
        def by_signal(bridge, link):
            bridge.node.signal(signal.SIGTERM)

        def by_hub_close(bridge, link):
            link.close()

        def by_silence(bridge, link):
            pass  # the watchdog ends the node after 3 s

        for name, end, status in [("signal", by_signal, 255), ("end of the link", by_hub_close, 255),
                                  ("watchdog", by_silence, 255)]:
            with self.subTest(name):
                bridge = Bridge(self)
                link = bridge.connect()
                end(bridge, link)
                self.assertEqual(bridge.node.wait_exit(timeout=10), status)
                self.assertEqual(registrations(), [])

    def test_fatal_failure_after_the_node_registered(self):
        MASTER.delete_param("/tessel_bridge/can_hub_addr")
        reports = tempfile.mkdtemp(prefix="tessel_reports_")
        node = tt.Node(tt.base_env(MASTER.uri, TMPDIR=reports))
        self.addCleanup(node.kill)
        self.assertEqual(node.wait_exit(timeout=15), 1, node.stderr())
        self.assertIn(b'ParameterNotFound("can_hub_addr")', node.stderr())
        self.assertEqual(registrations(), [])

    def test_exit_with_the_master_gone_is_not_held_up(self):
        master = tt.RosMaster().start()
        self.addCleanup(master.stop)
        hub = ScriptedHub()
        self.addCleanup(hub.stop)
        master.set_param("/tessel_bridge/can_hub_addr", hub.address)
        node = tt.Node(tt.base_env(master.uri))
        self.addCleanup(node.kill)
        hub.accept(timeout=10)
        master.stop()
        node.signal(signal.SIGTERM)
        self.assertEqual(node.wait_exit(timeout=5), 255)


if __name__ == "__main__":
    unittest.main()
