"""A stand-in ROS master for the process tests that need a master to misbehave:
it answers the calls a node makes as a master would (nothing registered, the
parameters given), except the methods named in `silent`, which it accepts and
never answers. It records every call with the time it arrived. Standard
library only."""

import os
import socketserver
import threading
import time
import xmlrpc.server


class _Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True


class ScriptedMaster:
    def __init__(self, params=None, silent=()):
        self.params = dict(params or {})
        self.silent = set(silent)
        self.calls = []  # (method, params, time.monotonic())
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self._released = threading.Event()
        self.server = _Server(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self.server.register_instance(self)
        self.port = self.server.server_address[1]
        self.uri = "http://127.0.0.1:%d/" % self.port
        self.on_call = None  # called with (method, params) in the serving thread, before answering
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _dispatch(self, method, params):
        with self.lock:
            self.calls.append((method, params, time.monotonic()))
            self.arrived.notify_all()
        if self.on_call:
            self.on_call(method, params)
        if method in self.silent:
            self._released.wait()  # accepted, never answered while the test runs
            raise ConnectionError("released")
        return self._answer(method, params)

    def _answer(self, method, params):
        if method == "getPid":
            return [1, "", os.getpid()]
        if method == "getUri":
            return [1, "", self.uri]
        if method == "hasParam":
            return [1, "", params[1] in self.params]
        if method == "getParam":
            if params[1] in self.params:
                return [1, "", self.params[params[1]]]
            return [-1, "Parameter [%s] is not set" % params[1], 0]
        if method == "searchParam":
            return [-1, "not found", ""]
        if method in ("registerPublisher", "registerSubscriber", "subscribeParam"):
            return [1, "", []]
        if method == "lookupNode":
            return [-1, "unknown node [%s]" % params[1], ""]
        if method == "getSystemState":
            return [1, "", [[], [], []]]
        return [1, "", 1]

    def wait_call(self, method, timeout=15.0):
        """The params of the first call of `method`, waiting for it to arrive."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for name, params, _ in self.calls:
                    if name == method:
                        return params
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s call within %.1fs; calls: %r" % (
                        method, timeout, [c[0] for c in self.calls]))
                self.arrived.wait(left)

    def stop(self):
        self._released.set()
        self.server.shutdown()
        self.server.server_close()
