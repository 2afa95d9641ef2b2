"""A master that accepts and never answers, met by the real node: at start-up
(the pre-check's time limit), at an exit after a signal (the unregistration's
500 ms bound), and at the exit after a fatal failure, where a termination signal
that arrives during that unregistration must not change the status the failure
decided, and nothing may be printed after the advice."""

import os
import signal
import socket
import tempfile
import threading
import time
import unittest
import xmlrpc.client

import tessel_testing as tt
from scripted_hub import ScriptedHub
from scripted_master import ScriptedMaster

ADVICE_END = b"Generated report file at \""


class SilentMasterTest(unittest.TestCase):
    def master(self, **kwargs):
        master = ScriptedMaster(**kwargs)
        self.addCleanup(master.stop)
        return master

    def node(self, master_uri, **env):
        reports = tempfile.mkdtemp(prefix="tessel_reports_")
        node = tt.Node(tt.base_env(master_uri, TMPDIR=reports, **env))
        node.master_uri = None  # nothing to take off these masters, and they may not answer
        self.addCleanup(node.kill)
        return node

    def test_at_start_the_no_master_line_and_status_1_within_5_s(self):
        listening = socket.socket()
        listening.bind(("127.0.0.1", 0))
        listening.listen(8)  # connections complete in the backlog and are never read
        self.addCleanup(listening.close)
        holding = self.master(silent={"getPid"})  # reads the request, never answers
        for name, port in [("backlog only", listening.getsockname()[1]), ("request read", holding.port)]:
            with self.subTest(name):
                started = time.monotonic()
                node = self.node("http://127.0.0.1:%d/" % port)
                status = node.wait_exit(timeout=30)
                elapsed = time.monotonic() - started
                self.assertEqual(status, 1, node.stderr())
                self.assertIn(b'RosError("Failed to contact master at [127.0.0.1:%d]")' % port, node.stderr())
                self.assertLess(elapsed, 5.0)

    def test_a_signal_ends_the_node_within_the_unregistration_bound(self):
        hub = ScriptedHub()
        self.addCleanup(hub.stop)
        master = self.master(params={"/tessel_bridge/can_hub_addr": hub.address}, silent={"getSystemState"})
        node = self.node(master.uri)
        link = hub.accept(timeout=15)
        tt.wait_until(lambda: any(m == "registerPublisher" and p[1] == "/diagnostics" for m, p, _ in master.calls),
                      what="the node's topics registered")
        link.ping()  # a fresh watchdog period: the signal, not the watchdog, ends the node
        signalled = time.monotonic()
        node.signal(signal.SIGTERM)
        status = node.wait_exit(timeout=30)
        elapsed = time.monotonic() - signalled
        self.assertEqual(status, 255)
        master.wait_call("getSystemState", timeout=0)  # the unregistration asked, and got no answer
        # The bound is 500 ms; the rest is margin for a loaded machine, far below an
        # unbounded wait on the master.
        self.assertLess(elapsed, 2.5)

    def test_a_signal_during_the_unregistration_after_a_fatal_failure_keeps_status_1(self):
        # No hub address on this master: the node fails (ParameterNotFound) once it is
        # registered, and its exit asks the master for its registrations, in vain.
        master = self.master(silent={"getSystemState"})
        late = {}
        node = None

        def on_call(method, params):
            if method != "getSystemState":
                return
            # Within the 500 ms that the exit waits for the master: a signal, and a
            # shutdown request whose log line must not appear after the advice.
            os.kill(node.process.pid, signal.SIGTERM)
            node_api = next(p[3] for m, p, _ in master.calls if m == "registerPublisher")
            try:
                with xmlrpc.client.ServerProxy(node_api) as proxy:
                    late["answer"] = proxy.shutdown("/test", "late request")
            except (OSError, xmlrpc.client.Error) as e:
                late["error"] = e

        master.on_call = on_call
        node = self.node(master.uri)
        self.assertEqual(node.wait_exit(timeout=30), 1, node.stderr())
        self.assertEqual(late.get("answer"), [1, "", 0], "the node ended before it took the request: %r" % late)

        stderr = node.stderr()
        self.assertIn(b'ParameterNotFound("can_hub_addr")', stderr)
        self.assertEqual(stderr.count(ADVICE_END), 1, stderr)
        self.assertTrue(stderr.endswith(b'". \n\n'), stderr[-300:])  # nothing after the advice
        self.assertNotIn(b"Shutdown request received", node.stdout() + stderr)


if __name__ == "__main__":
    unittest.main()
