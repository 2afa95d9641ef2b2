"""A scripted CAN hub for the process-level tests: answers GET /info and speaks
RFC 6455 on /orv-bridge (server side, unmasked frames out, masked frames in),
with the test deciding every message it sends. Standard library only."""

import base64
import hashlib
import queue
import socket
import struct
import threading

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x1, 0x2, 0x8, 0x9, 0xA
REASONS = {200: "OK", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def can_frame(frame_id, data=b"", ext_id=True, receive_time=None, can_fd=False, can_fd_brs=False):
    """The encoded CanBridgeMessage holding one std_can_msg, canonical: the fields
    in order, defaults left out."""
    inner = bytearray()
    if frame_id:
        inner += b"\x08" + varint(frame_id)
    if data:
        inner += b"\x12" + varint(len(data)) + data
    if ext_id:
        inner += b"\x18\x01"
    if can_fd:
        inner += b"\x20\x01"
    if can_fd_brs:
        inner += b"\x28\x01"
    if receive_time is not None:
        clock = (b"\x08" + varint(receive_time)) if receive_time else b""
        inner += b"\x3a" + varint(len(clock)) + clock
    return b"\x12" + varint(len(inner)) + bytes(inner)


def info(can_fd=False, extended_id=False, baud_rates=(), device_type=0, firmware=b"", schema_version=0):
    """The encoded Info that GET /info answers with."""
    out = bytearray()
    if can_fd:
        out += b"\x08\x01"
    if extended_id:
        out += b"\x10\x01"
    if baud_rates:
        packed = b"".join(varint(rate) for rate in baud_rates)
        out += b"\x1a" + varint(len(packed)) + packed
    if device_type:
        out += b"\x20" + varint(device_type)
    if firmware:
        out += b"\x2a" + varint(len(firmware)) + firmware
    if schema_version:
        out += b"\x30" + varint(schema_version)
    return bytes(out)


def loss_indication(w2c, c2w, err):
    inner = bytearray()
    for key, value in ((0x08, w2c), (0x10, c2w), (0x18, err)):
        if value:
            inner += bytes([key]) + varint(value)
    return b"\x1a" + varint(len(inner)) + bytes(inner)


class Connection:
    """One accepted WebSocket connection."""

    def __init__(self, sock, request, raw_request=b""):
        self.sock = sock
        self.request = request
        self.raw_request = raw_request  # the upgrade request's head, as the node sent it
        self.received = queue.Queue()  # (opcode, payload) from the node
        self._send_lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.closed = threading.Event()
        self.close_sent = False
        threading.Thread(target=self._reader, daemon=True).start()

    def _recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("peer closed")
            data += chunk
        return bytes(data)

    def _reader(self):
        try:
            while True:
                self.reading.wait()
                head = self._recv_exact(2)
                opcode, length = head[0] & 0x0F, head[1] & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._recv_exact(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._recv_exact(8))[0]
                mask = self._recv_exact(4) if head[1] & 0x80 else b"\0\0\0\0"
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._recv_exact(length)))
                self.received.put((opcode, payload))
                if opcode == OP_CLOSE:
                    # The server ends the TCP connection once the close exchange is over.
                    if not self.close_sent:
                        self.send(OP_CLOSE, payload[:2])
                    self._shut()
                    break
        except (OSError, ConnectionError):
            pass
        self.closed.set()

    def send(self, opcode, payload=b""):
        length = len(payload)
        if length < 126:
            head = struct.pack(">BB", 0x80 | opcode, length)
        elif length < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, length)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, length)
        with self._send_lock:
            self.sock.sendall(head + payload)

    def binary(self, payload):
        self.send(OP_BINARY, payload)

    def text(self, text):
        self.send(OP_TEXT, text.encode())

    def ping(self, payload=b""):
        self.send(OP_PING, payload)

    def pong(self, payload=b""):
        """Unsolicited: the node owes no answer, so it keeps the link alive even while the node's writes stall."""
        self.send(OP_PONG, payload)

    def close(self, code=1000):
        self.close_sent = True
        self.send(OP_CLOSE, struct.pack(">H", code))

    def _shut(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def drop(self):
        """Ends the TCP connection without a close exchange."""
        self._shut()

    def next_binary(self, timeout=5.0):
        """The next binary message from the node, skipping control frames."""
        while True:
            opcode, payload = self.received.get(timeout=timeout)
            if opcode == OP_BINARY:
                return payload


class ScriptedHub:
    def __init__(self, info_status=200, info_body=b"", port=0, info_reply=None, ws_refuse=False, small_window=False,
                 ws_status=None):
        """info_reply, when given, answers GET /info itself: it is called with the
        socket (in a thread of its own) and closes it when done. ws_refuse closes
        every WebSocket request unanswered; ws_status answers it with that HTTP status. small_window gives each connection a small
        receive buffer and segment size, so that once the hub stops reading, the
        node's writes stall after a few hundred frames rather than megabytes."""
        self.info_status = info_status
        self.info_body = info_body
        self.info_reply = info_reply
        self.ws_refuse = ws_refuse
        self.ws_status = ws_status
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if small_window:
            # Set before listen(): accepted sockets inherit them. The segment size the hub
            # announces also sizes the node's send buffer, which loopback's 64 KiB would make huge.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 256)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.connections = queue.Queue()
        self.info_requests = 0
        self.websocket_refusals = 0  # WebSocket requests closed unanswered while ws_refuse was set
        self.accepted = []  # every socket taken, closed by stop() whoever holds it then
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = sock.recv(4096)
            if not chunk:
                sock.close()
                return
            request += chunk
        head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if lines[0].startswith("GET /info"):
            self.info_requests += 1
            if self.info_reply:
                self.info_reply(sock)
                return
            reason = REASONS.get(self.info_status, "Status")
            sock.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
                self.info_status, reason.encode(), len(self.info_body)) + self.info_body)
            sock.close()
            return
        if lines[0].startswith("GET /orv-bridge") and self.ws_refuse:
            self.websocket_refusals += 1
            sock.close()
            return
        if lines[0].startswith("GET /orv-bridge") and self.ws_status:
            sock.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % (
                self.ws_status, REASONS.get(self.ws_status, "Status").encode()))
            sock.close()
            return
        if lines[0].startswith("GET /orv-bridge"):
            accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + WS_GUID).digest())
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.connections.put(Connection(sock, (lines[0], headers), head.encode("latin-1") + b"\r\n\r\n"))
            return
        sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        sock.close()

    def accept(self, timeout=10.0):
        return self.connections.get(timeout=timeout)

    def stop(self):
        self.listener.close()
        for sock in self.accepted:
            try:
                sock.shutdown(socket.SHUT_RDWR)  # wakes a reader blocked on it
            except OSError:
                pass  # closed or ended already
            sock.close()
