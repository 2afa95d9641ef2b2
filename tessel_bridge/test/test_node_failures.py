"""The real node failing for real: each failure ends through the crash hook with
status 1, advice on standard error and a report file."""

import glob
import os
import re
import socket
import subprocess
import tempfile
import time
import tomllib
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub

setUpModule, tearDownModule = tt.shared_master_module(globals())
GENERIC = "An operation that was expected to succeed returned an error"
HUB_CAUSE = "Failed to connect to CAN HUB. Consider Upgrading firmware?"


class NodeFailures(unittest.TestCase):
    def run_failing(self, address, **env):
        tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
        if address is None:
            try:
                MASTER.delete_param("/tessel_bridge/can_hub_addr")
            except Exception:
                pass
        else:
            MASTER.set_param("/tessel_bridge/can_hub_addr", address)
        # These runs are the plain rosrun way; bridge.launch leaves its ~wait_for_hub on the master.
        MASTER.delete_param("/tessel_bridge/wait_for_hub")  # an error code, not an exception, when not set
        node = tt.Node(tt.base_env(MASTER.uri, TMPDIR=tmpdir, **env))
        self.addCleanup(node.kill)
        status = node.wait_exit(15)
        return status, node, tmpdir

    def assert_crash(self, status, node, tmpdir, reason):
        self.assertEqual(status, 1, node.stderr())
        err = node.stderr().decode()
        reports = glob.glob(os.path.join(tmpdir, "report-*.toml"))
        self.assertEqual(len(reports), 1, err)
        self.assertIn("tessel_bridge had a problem and crashed with reason: \n\n%s\n" % reason, err)
        self.assertIn('Generated report file at "%s". ' % reports[0], err)
        with open(reports[0], "rb") as f:
            report = tomllib.load(f)
        self.assertEqual(list(report), ["name", "operating_system", "crate_version", "explanation", "cause",
                                        "method", "backtrace"])
        self.assertEqual(report["cause"], reason)
        self.assertRegex(report["explanation"], r"^Panic occurred in file '.+\.(cpp|hpp)' at line \d+\n$")

    def test_missing_parameter(self):
        status, node, tmpdir = self.run_failing(None)
        out = node.stdout().decode().splitlines()
        self.assertEqual(out[:3], ["Setting language to en-US because LANG is not set", "", "ros-init-start"])
        self.assert_crash(status, node, tmpdir, GENERIC + ': ParameterNotFound("can_hub_addr")')
        self.assertNotIn("Connecting to CAN HUB", node.stdout().decode())

    def test_address_the_url_rules_refuse(self):
        # What the start-up check of HOST[:PORT] lets through and the URL parse refuses.
        status, node, tmpdir = self.run_failing("192.0.2.256")
        self.assert_crash(status, node, tmpdir, GENERIC + ": InvalidIpv4Address")

    def test_info_reply_that_is_an_html_page(self):
        # A plain web server on the hub's port: its page comes with 200, and is no Info.
        hub = ScriptedHub(info_status=200, info_body=b"<html><body>It works!</body></html>")
        self.addCleanup(hub.stop)
        status, node, tmpdir = self.run_failing(hub.address)
        self.assert_crash(status, node, tmpdir,
                          HUB_CAUSE + ': DecodeError { description: "unexpected end group tag", stack: [] }')
        self.assertIn(b"Connecting to CAN HUB at http://%s/info" % hub.address.encode(), node.stdout())

    def test_hub_that_never_answers_info(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # connections complete in the backlog and are never answered
        self.addCleanup(silent.close)
        status, node, tmpdir = self.run_failing("127.0.0.1:%d" % silent.getsockname()[1])
        self.assertEqual(status, 1)
        self.assertRegex(node.stderr().decode(), re.escape(HUB_CAUSE) + ": ")

    def test_a_restart_loop_keeps_only_the_newest_hundred_reports(self):
        status, node, tmpdir = self.run_failing("192.0.2.256")
        self.assertEqual(status, 1)
        [first] = glob.glob(os.path.join(tmpdir, "report-*.toml"))
        with open(first, "rb") as f:
            text = f.read()
        # As if 120 earlier runs had crashed, one a minute; and files that are not ours.
        now = time.time()
        for n in range(120):
            path = os.path.join(tmpdir, "report-old-%03d.toml" % n)
            with open(path, "wb") as f:
                f.write(text)
            os.utime(path, (now - 60 * (n + 1), now - 60 * (n + 1)))
        foreign = {"report-foreign.toml": b'name = "something_else"\n', "notes.txt": text}
        for name, content in foreign.items():
            with open(os.path.join(tmpdir, name), "wb") as f:
                f.write(content)
            os.utime(os.path.join(tmpdir, name), (0, 0))

        node = tt.Node(tt.base_env(MASTER.uri, TMPDIR=tmpdir))
        self.addCleanup(node.kill)
        self.assertEqual(node.wait_exit(15), 1)
        ours = [p for p in glob.glob(os.path.join(tmpdir, "report-*.toml")) if not p.endswith("foreign.toml")]
        self.assertEqual(len(ours), 100)
        self.assertIn(first, ours)
        self.assertFalse(os.path.exists(os.path.join(tmpdir, "report-old-119.toml")))
        self.assertTrue(os.path.exists(os.path.join(tmpdir, "report-old-097.toml")))
        for name in foreign:
            self.assertTrue(os.path.exists(os.path.join(tmpdir, name)), name)

    def test_bridge_launch_waits_the_respawn_delay_between_an_end_and_the_next_start(self):
        hub = ScriptedHub()
        self.addCleanup(hub.stop)
        tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
        env = tt.base_env(MASTER.uri, TMPDIR=tmpdir, ROS_LOG_DIR=tmpdir + "/log")
        # Three times the launch file's default, so that a delay not passed on shows.
        delay = 3.0
        # Without reconnect a lost link ends the node, and respawn starts it again.
        launch = subprocess.Popen(["roslaunch", "tessel_bridge", "bridge.launch", "can_hub_addr:=" + hub.address,
                                   "reconnect:=false", "respawn_delay:=%g" % delay, "output:=log"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tt.forget_node, MASTER.uri)
        self.addCleanup(tt.stop_process, launch, 15)
        # The hub drops each link as it opens: the node ends with 255 and roslaunch
        # starts it again. From the drop (before the end) to the next link (after the
        # next start) at least the delay passes, and not much more.
        link = hub.accept(timeout=60)
        gaps = []
        for _ in range(2):
            link.drop()
            dropped = time.monotonic()
            link = hub.accept(timeout=60)
            gaps.append(time.monotonic() - dropped)
        for gap in gaps:
            self.assertGreaterEqual(gap, delay, gaps)
            self.assertLess(gap, delay + 5.0, gaps)  # the end, roslaunch's poll and a start, on a loaded machine

    def test_chinese_advice(self):
        status, node, tmpdir = self.run_failing("192.0.2.256", LANG="zh_CN.UTF-8")
        self.assertEqual(status, 1)
        err = node.stderr().decode()
        self.assertIn("tessel_bridge 因为下列原因意外退出: \n\n", err)
        self.assertIn("生成报告文件于 \"", err)


if __name__ == "__main__":
    unittest.main()
