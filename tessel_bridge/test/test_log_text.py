"""What the real node's log lines carry, on the console and on /rosout: a hub's
words escaped and whole, UTF-8 unchanged whatever the locale, and a password in
the hub address never shown."""

import glob
import os
import re
import tempfile
import threading
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="log_text_peer")


def console_line(level, text):
    return re.compile(rb"\[" + level.encode() + rb" @ [^\]]+:\d+\]: " + re.escape(text.encode()) + rb"\n")


class Rosout:
    """The node's records on /rosout, from the moment the node's publisher serves us."""

    def __init__(self):
        import rospy
        from rosgraph_msgs.msg import Log
        self.records = []
        self.lock = threading.Lock()
        self.sub = rospy.Subscriber("/rosout", Log, self._on_record)

    def _on_record(self, record):
        if record.name == "/tessel_bridge":
            with self.lock:
                self.records.append(record.msg)

    def wait_connected(self):
        """Until the running node (not one before it of the same name) serves us."""
        import rospy
        tt.wait_until(lambda: tt.node_serves(MASTER.uri, "/rosout", rospy.get_name()), what="the node's /rosout")

    def clear(self):
        with self.lock:
            self.records.clear()

    def wait_for(self, messages):
        def arrived():
            with self.lock:
                return all(m in self.records for m in messages)

        tt.wait_until(arrived, what="/rosout records %r; have %r" % (messages, self.records))

    def close(self):
        self.sub.unregister()


class HubText(unittest.TestCase):
    SAID = [
        # (what the hub sends, what is logged)
        ("left\0right", "left\\0right"),
        ("\x1b[2J\x1b]0;owned\x07 forged\n[ERROR @ loop.cpp:1]: fake\r\t\x7f\x85\x9b end",
         "\\u{1b}[2J\\u{1b}]0;owned\\u{7} forged\\n[ERROR @ loop.cpp:1]: fake\\r\\t\\u{7f}\\u{85}\\u{9b} end"),
        ("grüß dich, 你好 \\ \"quoted\"", "grüß dich, 你好 \\ \"quoted\""),
    ]

    def test_hub_text_is_escaped_and_whole_and_utf8_survives_any_locale(self):
        rosout = Rosout()
        self.addCleanup(rosout.close)
        for env, language_line in [({}, "Setting language to en-US because LANG is not set"),
                                   ({"LANG": "C"}, "Setting language to en-US because LANG=C"),
                                   ({"LC_ALL": "C", "LANG": "zh_CN.UTF-8"},
                                    "Setting language to zh-CN because LANG=zh_CN.UTF-8")]:
            with self.subTest(env=env):
                hub = ScriptedHub()
                self.addCleanup(hub.stop)
                MASTER.set_param("/tessel_bridge/can_hub_addr", hub.address)
                rosout.clear()
                node = tt.Node(tt.base_env(MASTER.uri, **env))
                self.addCleanup(node.kill)
                ws = hub.accept()
                rosout.wait_connected()
                for sent, _ in self.SAID:
                    ws.text(sent)

                expected = []
                for _, logged in self.SAID:
                    expected += ["Peer said " + logged, "Error handling websocket message: " + logged]
                rosout.wait_for(expected)
                err = node.stderr()
                for text in expected:
                    self.assertEqual(len(console_line("ERROR", text).findall(err)), 1, (text, err))
                # Nothing the hub sent reached the terminal raw.
                for raw in (b"\x1b", b"\x07", b"\x00", b"\x7f", b"\r", b"\xc2\x85", b"\xc2\x9b"):
                    self.assertNotIn(raw, err)
                self.assertEqual(node.stdout().decode().splitlines()[0], language_line)
                self.assertIsNone(node.process.poll())
                node.kill()


class HiddenPassword(unittest.TestCase):
    def test_password_in_the_address_is_shown_as_stars(self):
        hub = ScriptedHub(ws_refuse=True)
        self.addCleanup(hub.stop)
        MASTER.set_param("/tessel_bridge/can_hub_addr", "user:secret@" + hub.address)
        rosout = Rosout()
        self.addCleanup(rosout.close)
        node = tt.Node(tt.base_env(MASTER.uri))
        self.addCleanup(node.kill)

        shown = "user:***@" + hub.address
        node.wait_output("Connecting to CAN HUB at http://%s/info\n" % shown)
        refused = "Error connecting to ws://%s/orv-bridge. Is the can-hub/router connected?" % shown
        node.wait_output(refused + "\n", stream="stderr")
        rosout.wait_connected()
        rosout.wait_for([refused])
        node.kill()
        self.assertEqual(hub.info_requests, 1)
        for where in (node.stdout(), node.stderr(), "\n".join(rosout.records).encode()):
            self.assertNotIn(b"secret", where)

    def test_password_stays_out_of_the_crash_report(self):
        tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
        MASTER.set_param("/tessel_bridge/can_hub_addr", "user:secret@127.0.0.1:%d" % tt.free_port())
        node = tt.Node(tt.base_env(MASTER.uri, TMPDIR=tmpdir))
        self.addCleanup(node.kill)
        self.assertEqual(node.wait_exit(15), 1, node.stderr())
        self.assertIn(b"Connecting to CAN HUB at http://user:***@127.0.0.1:", node.stdout())
        reports = glob.glob(os.path.join(tmpdir, "report-*.toml"))
        self.assertEqual(len(reports), 1)
        with open(reports[0], "rb") as f:
            report = f.read()
        for where in (node.stdout(), node.stderr(), report):
            self.assertNotIn(b"secret", where)


if __name__ == "__main__":
    unittest.main()
