"""The real node on the wire to a hub: the WebSocket handshake as the hub reads it,
byte for byte, and the bounds on the body of the /info reply."""

import glob
import os
import tempfile
import threading
import time
import tomllib
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub

setUpModule, tearDownModule = tt.shared_master_module(globals())
HUB_CAUSE = "Failed to connect to CAN HUB. Consider Upgrading firmware?"
INFO = b"\x08\x01\x10\x01\x20\x05\x30\x02"  # an encoded Info
BODY_LIMIT = 'Error { category: "beast.http", code: 9, message: "body limit exceeded" }'


def start_node(test, hub, **env):
    MASTER.set_param("/tessel_bridge/can_hub_addr", hub.address)
    node = tt.Node(tt.base_env(MASTER.uri, **env))
    test.addCleanup(node.kill)
    test.addCleanup(hub.stop)
    return node


class Handshake(unittest.TestCase):
    def test_upgrade_request_says_connection_upgrade_as_listed(self):
        hub = ScriptedHub()
        node = start_node(self, hub)
        ws = hub.accept()
        lines = ws.raw_request.split(b"\r\n")
        self.assertEqual(lines[0], b"GET /orv-bridge HTTP/1.1")
        self.assertEqual(lines[-2:], [b"", b""])
        fields = sorted(line for line in lines[1:-2] if not line.startswith(b"Sec-WebSocket-Key: "))
        self.assertEqual(fields, [b"Connection: Upgrade", b"Host: " + hub.address.encode(),
                                  b"Sec-WebSocket-Version: 13", b"Upgrade: websocket"], ws.raw_request)
        self.assertEqual(len(lines), 8, ws.raw_request)  # the key included
        node.wait_output("Connected to CAN HUB")
        self.assertIsNone(node.process.poll())


def trickle(head, body, interval_s, sent_at=None):
    """An info reply: the head at once, then the body one byte every interval_s."""

    def reply(sock):
        try:
            sock.sendall(head)
            if sent_at is not None:
                sent_at.append(time.monotonic())
            for byte in body:
                time.sleep(interval_s)
                sock.sendall(bytes([byte]))
        except OSError:
            pass  # the node gave up and closed
        finally:
            sock.close()

    return reply


def send_and_close(data):
    def reply(sock):
        try:
            sock.sendall(data)
        except OSError:
            pass  # the node stopped reading at the announced length
        finally:
            sock.close()

    return reply


class InfoBody(unittest.TestCase):
    def test_slow_but_bounded_body_is_accepted(self):
        # 2.4 s for the body: well past the 1 s that the head must come in.
        hub = ScriptedHub(info_reply=trickle(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(INFO), INFO, 0.3))
        node = start_node(self, hub)
        hub.accept(timeout=15)
        node.wait_output("Connected to CAN HUB")
        self.assertIsNone(node.process.poll())

    def test_endless_or_oversized_body_is_the_usual_info_failure(self):
        head_sent = []
        cases = [
            # A body with no length that never ends: given up 5 s after the head.
            ("endless trickle", trickle(b"HTTP/1.1 200 OK\r\n\r\n", b"x" * 600, 0.05, head_sent), "TimedOut"),
            ("65537 bytes announced",
             send_and_close(b"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + b"\x00" * 65537), BODY_LIMIT),
            ("65537 bytes until close", send_and_close(b"HTTP/1.1 200 OK\r\n\r\n" + b"\x00" * 65537), BODY_LIMIT),
        ]
        for name, reply, debug in cases:
            with self.subTest(name):
                tmpdir = tempfile.mkdtemp(prefix="tessel_reports_")
                hub = ScriptedHub(info_reply=reply)
                node = start_node(self, hub, TMPDIR=tmpdir)
                status = node.wait_exit(20)
                ended = time.monotonic()
                err = node.stderr().decode()
                self.assertEqual(status, 1, err)
                cause = HUB_CAUSE + ": " + debug
                self.assertIn("tessel_bridge had a problem and crashed with reason: \n\n%s\n" % cause, err)
                reports = glob.glob(os.path.join(tmpdir, "report-*.toml"))
                self.assertEqual(len(reports), 1, err)
                with open(reports[0], "rb") as f:
                    self.assertEqual(tomllib.load(f)["cause"], cause)
                self.assertNotIn(b"Connected to CAN HUB", node.stdout())
                if debug == "TimedOut":
                    self.assertGreaterEqual(ended - head_sent[0], 4.9)


if __name__ == "__main__":
    unittest.main()
