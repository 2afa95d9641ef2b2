#!/usr/bin/env python3
"""Throughput of the hub simulator on loopback, both directions.

send:    the simulator sends --count frames as fast as possible; a raw-socket client
         drains them and the simulator reports its own rate.
receive: a client writes pre-built frames as fast as it can; the simulator (--quiet
         --stats) reports the rate at which it decoded them.

Usage: bench_hub_sim.py PATH/TO/tessel_hub_sim [FRAMES]
"""

import base64
import os
import re
import socket
import struct
import subprocess
import sys
import time


def start(binary, *args):
    process = subprocess.Popen([binary, "--ping-interval", "0", "--quiet", *args], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = int(re.match(rb"listening on [\d.]+:(\d+)", process.stdout.readline()).group(1))
    return process, port


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /orv-bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def wait_note(process, pattern):
    for line in process.stderr:
        match = re.search(pattern, line)
        if match:
            return match
    raise RuntimeError("simulator ended without %r" % pattern)


def bench_send(binary, frames):
    process, port = start(binary, "--count", str(frames), "--rate", "0", "--channels", "1,2,3")
    sock = connect(port)
    sock.setblocking(False)
    import threading
    done = threading.Event()

    def drain():
        while not done.is_set():
            try:
                if not sock.recv(1 << 20):
                    return
            except BlockingIOError:
                time.sleep(0.0005)

    reader = threading.Thread(target=drain)
    reader.start()
    match = wait_note(process, rb"sent (\d+) generated frames in ([\d.]+) s \((\d+) frames/s\)")
    done.set()
    reader.join()
    process.terminate()
    process.wait()
    print("send:    %s frames in %s s = %s frames/s" % tuple(m.decode() for m in match.groups()))


def bench_receive(binary, frames):
    process, port = start(binary, "--stats")
    sock = connect(port)
    body = b"\x08" + bytes([0x84, 0x86, 0x88, 0x08]) + b"\x12\x08" + bytes(8) + b"\x18\x01"  # id 0x01020304, 8 bytes
    payload = b"\x12" + bytes([len(body)]) + body
    mask = b"\x00\x00\x00\x00"  # a zero mask leaves the payload as it is
    message = struct.pack(">BB", 0x82, 0x80 | len(payload)) + mask + payload
    blob = message * frames
    sock.sendall(blob)
    sock.sendall(struct.pack(">BB", 0x81, 0x84) + mask + b"done")
    wait_note(process, rb"received text: done")
    process.send_signal(2)
    match = wait_note(process, rb"frames_received=(\d+) .*receive_rate=(\d+)")
    process.wait()
    print("receive: %s frames decoded at %s frames/s" % tuple(m.decode() for m in match.groups()))


if __name__ == "__main__":
    binary = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    bench_send(binary, frames)
    bench_receive(binary, frames)
