"""The hub simulator as a process: /info over real HTTP, the WebSocket through a
minimal RFC 6455 client below, frames checked byte by byte."""

import base64
import hashlib
import http.client
import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from scripted_hub import can_frame
from tessel_testing import BIN_DIR, Node, base_env, wait_until

SIM = os.path.join(BIN_DIR, "tessel_hub_sim")

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


# --- protocol buffers, just enough to read CanBridgeMessage and Info --------------

def fields(data):
    """(field number, wire type, value) triples; value is an int or bytes."""
    i = 0

    def read_varint():
        nonlocal i
        shift = value = 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while i < len(data):
        key = read_varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            yield number, wire, read_varint()
        elif wire == 2:
            length = read_varint()
            yield number, wire, data[i:i + length]
            i += length
        else:
            raise ValueError("unexpected wire type %d" % wire)


def decode_bridge(payload):
    """{'frame': {...}}, {'loss': (w2c, c2w, err)} or {} for an empty message."""
    result = {}
    for number, _, value in fields(payload):
        if number == 2:
            frame = dict(id=0, data=b"", ext_id=False, can_fd=False, can_fd_brs=False, receive_time=None)
            for n, _, v in fields(value):
                if n == 7:
                    frame["receive_time"] = dict((m, x) for m, _, x in fields(v)).get(1, 0)
                else:
                    frame[{1: "id", 2: "data", 3: "ext_id", 4: "can_fd", 5: "can_fd_brs"}[n]] = \
                        v if n in (1, 2) else bool(v)
            result = {"frame": frame}
        elif number == 3:
            counters = dict((n, v) for n, _, v in fields(value))
            result = {"loss": (counters.get(1, 0), counters.get(2, 0), counters.get(3, 0))}
    return result


# --- a minimal WebSocket client ---------------------------------------------------

class WsClient:
    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.port = port

    def send_handshake(self, path="/orv-bridge"):
        self.key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, self.port, self.key)).encode())

    def read_handshake(self):
        """The status line of the answer; checks the accept key on a 101."""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        if lines[0].startswith("HTTP/1.1 101"):
            expected = base64.b64encode(hashlib.sha1(
                (self.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            assert headers.get("Sec-WebSocket-Accept") == expected, headers
        return lines[0]

    def connect(self):
        self.send_handshake()
        status = self.read_handshake()
        assert status.startswith("HTTP/1.1 101"), status
        return self

    def _exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def recv(self):
        """One whole message as (opcode, payload); control frames come as they are."""
        opcode, payload = None, b""
        while True:
            first, second = self._exactly(2)
            assert not second & 0x80, "server frames are never masked"
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exactly(8))[0]
            data = self._exactly(length)
            if first & 0x0F >= 8:
                return first & 0x0F, data
            opcode = opcode if first & 0x0F == OP_CONT else first & 0x0F
            payload += data
            if first & 0x80:
                return opcode, payload

    def recv_data(self):
        """The next text or binary message, skipping pings."""
        while True:
            opcode, payload = self.recv()
            if opcode != OP_PING:
                return opcode, payload

    def frame_bytes(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack(">BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, length)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send(self, opcode, payload):
        self.sock.sendall(self.frame_bytes(opcode, payload))

    def nothing_arrives(self, seconds):
        """True when no byte comes within `seconds` (for checks of silence)."""
        if self.buffer:
            return False
        readable, _, _ = select.select([self.sock], [], [], seconds)
        return not readable

    def close(self):
        self.sock.close()


# --- the simulator as a process -------------------------------------------------

class HubSim:
    def __init__(self, *args):
        self.node = Node(base_env(), args=[str(a) for a in args], binary=SIM, stdin=subprocess.PIPE)
        self.node.wait_output("\n")
        match = re.match(rb"listening on 127\.0\.0\.1:(\d+)\n", self.node.stdout())
        assert match, self.node.stdout()
        self.port = int(match.group(1))

    def command(self, line):
        self.node.process.stdin.write((line + "\n").encode())
        self.node.process.stdin.flush()

    def wait_note(self, text, timeout=10.0):
        self.node.wait_output("hub_sim: " + text, stream="stderr", timeout=timeout)

    def candump_lines(self):
        return [line for line in self.node.stdout().decode().splitlines() if line.startswith("(")]

    def client(self):
        client = WsClient(self.port).connect()
        self.wait_note("client connected")
        return client

    def stop(self, signum=signal.SIGTERM):
        self.node.signal(signum)
        return self.node.wait_exit()

    def close(self):
        if self.node.process.stdin:
            self.node.process.stdin.close()
        self.node.kill()


class SimTestCase(unittest.TestCase):
    def sim(self, *args):
        sim = HubSim(*args)
        self.addCleanup(sim.close)
        return sim

    def client(self, sim):
        client = sim.client()
        self.addCleanup(client.close)
        return client


class InfoTest(SimTestCase):
    def get_info(self, sim):
        connection = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=10)
        self.addCleanup(connection.close)
        connection.request("GET", "/info")
        response = connection.getresponse()
        return response.status, response.read()

    def test_valid_info_decodes(self):
        status, body = self.get_info(self.sim())
        self.assertEqual(status, 200)
        info = {}
        for number, wire, value in fields(body):
            if number == 3:  # packed baud rates
                info[3] = list(_packed_varints(value))
            else:
                info[number] = value
        self.assertEqual(info[1], 1)  # can_fd_capable
        self.assertEqual(info[2], 1)  # extended_id_capable
        self.assertIn(500000, info[3])
        info[5].decode("utf-8")  # firmware_version is text

    def test_error_replies(self):
        for args, want_status, check_body in [
            (("--info-status", "404", "--info-body", "empty"), 404, lambda body: body == b""),
            (("--info-status", "500", "--info-body", "html"), 500, lambda body: body.startswith(b"<")),
            (("--info-status", "404"), 404, lambda body: 1 in [n for n, _, _ in fields(body)]),
        ]:
            with self.subTest(args=args):
                status, body = self.get_info(self.sim(*args))
                self.assertEqual(status, want_status)
                self.assertTrue(check_body(body), body)

    def test_info_silent_holds_the_request(self):
        sim = self.sim("--info-silent")
        client = WsClient(sim.port)
        self.addCleanup(client.close)
        client.sock.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        sim.wait_note("holding an /info request unanswered")
        self.assertTrue(client.nothing_arrives(0.3))


def _packed_varints(data):
    value = shift = 0
    for byte in data:
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            yield value
            value = shift = 0


class SendTest(SimTestCase):
    def receive_frames(self, client, n):
        frames = []
        for _ in range(n):
            opcode, payload = client.recv_data()
            self.assertEqual(opcode, OP_BINARY)
            frame = decode_bridge(payload)["frame"]
            # Canonical encoding: the fields in order, defaults left out.
            fields_but_id = dict(frame)
            self.assertEqual(payload, can_frame(fields_but_id.pop("id"), **fields_but_id))
            frames.append(frame)
        return frames

    def test_generated_frames(self):
        cases = [
            (("--channels", "1,13", "--len", "3"),
             lambda n: dict(id=(1 if n % 2 == 0 else 13) << 24 | n, data=bytes([n, 0, 0]), ext_id=True)),
            (("--standard", "--fd", "--brs", "--len", "12"),
             lambda n: dict(id=n, data=bytes([n, 0, 0, 0, 0, 0, 0, 0, 8, 9, 10, 11]), ext_id=False, can_fd=True,
                            can_fd_brs=True)),
            (("--len", "0", "--channels", "200"), lambda n: dict(id=200 << 24 | n, data=b"", ext_id=True)),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                sim = self.sim("--count", 4, "--ping-interval", 0, *args)
                frames = self.receive_frames(self.client(sim), 4)
                for n, frame in enumerate(frames):
                    receive_time = frame.pop("receive_time")
                    self.assertIsNotNone(receive_time)
                    want = dict(data=b"", ext_id=False, can_fd=False, can_fd_brs=False)
                    want.update(expected(n))
                    self.assertEqual(frame, want)
                sim.wait_note("sent 4 generated frames")

    def test_rate_spaces_frames(self):
        sim = self.sim("--count", 6, "--rate", 50)
        before_connecting = time.monotonic()
        frames = self.receive_frames(self.client(sim), 6)
        # Frame n is due n / rate after the handshake, so the last one cannot come sooner.
        self.assertGreaterEqual(time.monotonic() - before_connecting, 5 / 50)
        times = [f["receive_time"] for f in frames]
        self.assertEqual(times, sorted(times))

    def test_replay_follows_the_log(self):
        log = os.path.join(tempfile.mkdtemp(), "trace.log")
        with open(log, "w") as f:
            f.write("(1700000000.100000) can0 123#1122\n"
                    "\n"
                    "(1700000000.150000) can0 0D0000AB#\n"
                    "(1700000000.300000) vcan1 1F334455##1" + "ab" * 12 + "\n")
        expected = [dict(id=0x123, data=b"\x11\x22"),
                    dict(id=0x0D0000AB, ext_id=True),
                    dict(id=0x1F334455, data=b"\xab" * 12, ext_id=True, can_fd=True, can_fd_brs=True)]
        for fast in (False, True):
            with self.subTest(fast=fast):
                sim = self.sim("--replay", log, "--ping-interval", 0, *(["--replay-fast"] if fast else []))
                before_connecting = time.monotonic()
                frames = self.receive_frames(self.client(sim), 3)
                elapsed = time.monotonic() - before_connecting
                times = [f.pop("receive_time") for f in frames]
                for frame, want in zip(frames, expected):
                    full = dict(data=b"", ext_id=False, can_fd=False, can_fd_brs=False)
                    full.update(want)
                    self.assertEqual(frame, full)
                self.assertEqual(times, sorted(times))
                if not fast:  # the last frame is stamped 0.2 s after the first
                    self.assertGreaterEqual(elapsed, 0.2)
                sim.wait_note("sent 3 replayed frames")

    def test_pings_loss_and_text(self):
        sim = self.sim("--ping-interval", 0.05, "--loss-interval", 0.05, "--text", "hub says hi")
        client = self.client(sim)
        seen = {OP_PING: 0, "loss": [], OP_TEXT: []}
        while seen[OP_PING] < 2 or len(seen["loss"]) < 2 or not seen[OP_TEXT]:
            opcode, payload = client.recv()
            if opcode == OP_PING:
                seen[OP_PING] += 1
            elif opcode == OP_TEXT:
                seen[OP_TEXT].append(payload)
            else:
                self.assertEqual(opcode, OP_BINARY)
                seen["loss"].append(decode_bridge(payload)["loss"])
        self.assertEqual(seen[OP_TEXT], [b"hub says hi"])
        self.assertEqual(seen["loss"][:2], [(1, 0, 0), (2, 0, 0)])

    def test_silent_sends_nothing(self):
        sim = self.sim("--silent")
        client = self.client(sim)
        self.assertTrue(client.nothing_arrives(1.5))  # longer than the default ping interval
        sim.command("ping")  # commands still act
        self.assertEqual(client.recv()[0], OP_PING)


class CommandTest(SimTestCase):
    def test_commands_reach_the_client(self):
        sim = self.sim("--ping-interval", 0)
        client = self.client(sim)
        for command, want_opcode, check in [
            ("send 12345678#DEADBEEF", OP_BINARY, lambda p: (decode_bridge(p)["frame"]["id"] == 0x12345678 and
                                                            decode_bridge(p)["frame"]["data"] == b"\xde\xad\xbe\xef")),
            ("send 7FF##0" + "00" * 64, OP_BINARY, lambda p: decode_bridge(p)["frame"]["data"] == bytes(64)),
            ("ping", OP_PING, lambda p: p == b""),
            ("text hello there", OP_TEXT, lambda p: p == b"hello there"),
            ("loss 3 0 1", OP_BINARY, lambda p: p == bytes.fromhex("1A0408031801")),
        ]:
            with self.subTest(command=command):
                sim.command(command)
                opcode, payload = client.recv()
                self.assertEqual(opcode, want_opcode)
                self.assertTrue(check(payload), payload)

    def test_bad_commands_are_reported_and_ignored(self):
        sim = self.sim("--ping-interval", 0)
        client = self.client(sim)
        for command, note in [("send 1234#00", "send: id must have 3"), ("send 800#00", "send: standard id above"),
                              ("send 123#112", "send: odd number"), ("send 123#R", "send: remote frames"),
                              ("loss 1 2", "loss wants three counters"), ("jump", "unknown command: jump")]:
            with self.subTest(command=command):
                sim.command(command)
                sim.wait_note(note)
        sim.command("send 123#")
        self.assertEqual(decode_bridge(client.recv()[1])["frame"]["id"], 0x123)

    def test_close_and_drop(self):
        for how in ("command", "timer"):
            for action in ("close", "drop"):
                with self.subTest(how=how, action=action):
                    args = ["--ping-interval", 0] + (["--%s-after" % action, 0.1] if how == "timer" else [])
                    sim = self.sim(*args)
                    client = self.client(sim)
                    if how == "command":
                        sim.command(action)
                    if action == "close":
                        opcode, payload = client.recv()
                        self.assertEqual((opcode, payload[:2]), (OP_CLOSE, struct.pack(">H", 1000)))
                        client.send(OP_CLOSE, payload[:2])
                        sim.node.wait_output(b"gone: closed\n", stream="stderr")
                    with self.assertRaises(EOFError):  # a drop ends the stream with no close frame
                        client.recv()

    def test_next_client_waits_for_the_current_one(self):
        sim = self.sim("--ping-interval", 0)
        first = self.client(sim)
        second = WsClient(sim.port)
        self.addCleanup(second.close)
        second.send_handshake()
        sim.command("send 123#01")
        self.assertEqual(decode_bridge(first.recv()[1])["frame"]["data"], b"\x01")
        first.close()
        self.assertTrue(second.read_handshake().startswith("HTTP/1.1 101"))
        sim.wait_note("client connected", timeout=10)
        wait_until(lambda: sim.node.stderr().count(b"client connected") == 2, what="second client")
        sim.command("send 123#02")
        self.assertEqual(decode_bridge(second.recv()[1])["frame"]["data"], b"\x02")

    def test_ws_refuse_closes_without_handshake(self):
        sim = self.sim("--ws-refuse")
        client = WsClient(sim.port)
        self.addCleanup(client.close)
        client.send_handshake()
        with self.assertRaises(EOFError):
            client.read_handshake()
        sim.wait_note("refused a WebSocket connection")


class ReceiveTest(SimTestCase):
    def test_frames_from_the_client_become_candump_lines(self):
        sim = self.sim("--ping-interval", 0)
        client = self.client(sim)
        sent = [
            (can_frame(0x0D0000AB, b"\x01\x02\xfe"), "0D0000AB#0102FE"),
            (can_frame(0x00000001), "00000001#"),
            (can_frame(0x123, b"\xaa" * 8, ext_id=False), "123#" + "AA" * 8),
            (can_frame(0x1ABCDEF0, b"\x55" * 16, can_fd=True, can_fd_brs=True),
             "1ABCDEF0##1" + "55" * 16),
        ]
        for payload, _ in sent:
            client.send(OP_BINARY, payload)
        lines = wait_until(lambda: len(sim.candump_lines()) == len(sent) and sim.candump_lines(), what="candump lines")
        now = time.time()
        for line, (_, frame) in zip(lines, sent):
            match = re.fullmatch(r"\((\d+)\.(\d{6})\) hub (\S+)", line)
            self.assertTrue(match, line)
            self.assertEqual(match.group(3), frame)
            self.assertLess(abs(int(match.group(1)) - now), 60)  # wall-clock time

    def test_other_messages_are_noted_not_printed(self):
        sim = self.sim("--ping-interval", 0)
        client = self.client(sim)
        for opcode, payload, note in [
            (OP_TEXT, b"node text", "received text: node text"),
            (OP_BINARY, b"", "received an empty message"),
            (OP_BINARY, bytes.fromhex("1A0408031801"), "received LossIndication { w2c: 3, c2w: 0, err: 1 }"),
            (OP_BINARY, b"\x00", "undecodable message: failed to decode Protobuf message: invalid tag value: 0"),
        ]:
            with self.subTest(note=note):
                client.send(opcode, payload)
                sim.wait_note(note)
        self.assertEqual(sim.candump_lines(), [])

    def test_stats_and_record_at_exit(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum):
                record = os.path.join(tempfile.mkdtemp(), "record.txt")
                sim = self.sim("--quiet", "--stats", "--record", record, "--count", 2, "--ping-interval", 0)
                client = self.client(sim)
                client.recv(), client.recv()
                before = time.monotonic_ns()
                for n in range(3):
                    client.send(OP_BINARY, can_frame(0x01000000 + n, bytes([n])))
                client.send(OP_TEXT, b"done")  # read in order, so the frames are in once this is noted
                sim.wait_note("received text: done")
                self.assertEqual(sim.stop(signum), 0)
                self.assertRegex(sim.node.stderr(), rb"frames_sent=2 frames_received=3 other_received=1 ")
                self.assertEqual(sim.candump_lines(), [])
                with open(record) as f:
                    rows = [line.split() for line in f]
                self.assertEqual([frame for _, frame in rows], ["01000000#00", "01000001#01", "01000002#02"])
                self.assertTrue(all(int(ns) >= before for ns, _ in rows))


class BackPressureTest(SimTestCase):
    def fill_until_blocked(self, client, payload):
        """Sends copies of `payload` until the socket stops taking bytes; gives the number of
        messages whose bytes all left, after finishing a partly sent one."""
        message = client.frame_bytes(OP_BINARY, payload)
        client.sock.setblocking(False)
        sent = 0
        pending = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if not pending:
                pending = message
            try:
                n = client.sock.send(pending)
            except BlockingIOError:
                _, writable, _ = select.select([], [client.sock], [], 0.5)
                if not writable:
                    break
                continue
            pending = pending[n:]
            if not pending:
                sent += 1
        self.assertLess(time.monotonic(), deadline, "the simulator never stopped reading")
        return sent, pending

    def test_paused_reading_backs_up_the_client_but_not_the_sending(self):
        payload = can_frame(0x01020304, b"\x42" * 64, can_fd=True)
        for pause, resume in [("--stop-reading", "resume-reading"), ("pause-reading", "resume-reading"),
                              (signal.SIGUSR1, signal.SIGUSR2)]:
            with self.subTest(pause=pause):
                sim = self.sim("--ping-interval", 0, *(["--stop-reading", 3] if pause == "--stop-reading" else []))
                client = self.client(sim)
                if pause == "pause-reading":
                    sim.command(pause)
                elif isinstance(pause, signal.Signals):
                    sim.node.signal(pause)
                if pause != "--stop-reading":
                    sim.wait_note("reading paused")
                sent, rest = self.fill_until_blocked(client, payload)
                sim.wait_note("stopped reading after 3 frames" if pause == "--stop-reading" else "reading paused")
                # The other direction still flows while the client is stuck.
                client.sock.setblocking(True)
                sim.command("send 123#99")
                opcode, data = client.recv()
                self.assertEqual(decode_bridge(data)["frame"]["data"], b"\x99")
                if isinstance(resume, signal.Signals):
                    sim.node.signal(resume)
                else:
                    sim.command(resume)
                if rest:
                    client.sock.sendall(rest)
                    sent += 1
                wait_until(lambda: len(sim.candump_lines()) == sent, timeout=60,
                           what="%d candump lines, have %d" % (sent, len(sim.candump_lines())))
                self.assertEqual(set(line.split()[-1] for line in sim.candump_lines()),
                                 {"01020304##0" + "42" * 64})


class CommandLineTest(unittest.TestCase):
    def test_bad_options_exit_with_2(self):
        missing = os.path.join(tempfile.mkdtemp(), "missing.log")
        bad_log = os.path.join(tempfile.mkdtemp(), "bad.log")
        with open(bad_log, "w") as f:
            f.write("(1.000000) can0 123#11\n(2.000000) can0 12#11\n")
        for args, message in [
            (["--len", "9"], "--len 9 is above 8"),
            (["--fd", "--len", "13"], "not a CAN FD length"),
            (["--brs"], "--brs needs --fd"),
            (["--silent", "--count", "5"], "--silent excludes"),
            (["--listen", "localhost:80"], "numeric address"),
            (["--rate", "fast"], "--rate wants"),
            (["--replay", missing], "cannot open"),
            (["--replay", bad_log], "bad.log:2: id must have 3"),
            (["--nonsense"], "unknown option --nonsense"),
        ]:
            with self.subTest(args=args):
                result = subprocess.run([SIM, *args], capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr.decode())

    def test_help_names_every_command(self):
        result = subprocess.run([SIM, "--help"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        for word in ("--info-silent", "--stop-reading", "pause-reading", "quit", "--replay-fast"):
            self.assertIn(word, result.stdout.decode())

    def test_quit_command_ends_with_0(self):
        sim = HubSim()
        self.addCleanup(sim.close)
        sim.command("quit")
        self.assertEqual(sim.node.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
