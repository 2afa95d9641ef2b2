"""Shared helpers for the process-level tests: a private rosmaster on a free port,
the real node binary as a process, and deadline-based waiting (no fixed sleeps)."""

import atexit
import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import time
import tty
import xmlrpc.client

BRIDGE_BIN = os.environ.get("TESSEL_BRIDGE_BIN", "tessel_bridge")
BIN_DIR = os.environ.get("TESSEL_BIN_DIR", os.path.dirname(BRIDGE_BIN))
DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# Each test process works in a temporary folder of its own, removed when it ends, and
# hands it on as TMPDIR to the processes it starts (the node's crash reports, tmux's
# socket): the tests make their scratch folders with tempfile and leave them to this.
TMP_DIR = tempfile.mkdtemp(prefix="tessel_test_")
tempfile.tempdir = TMP_DIR
os.environ["TMPDIR"] = TMP_DIR
atexit.register(shutil.rmtree, TMP_DIR, True)


def call(uri, method, *args):
    """One XML-RPC call to a master or node at uri, its connection closed after."""
    with xmlrpc.client.ServerProxy(uri) as proxy:
        return getattr(proxy, method)(*args)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Polls `predicate` until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_case_table(name, columns):
    """The rows of a case table in test/data, shared with the C++ unit tests:
    tab-separated, "#" lines are comments; a field "-" is None (an unset
    variable), '""' the empty string, and \\xHH a byte, the field then bytes
    unless they are UTF-8."""
    def field(text):
        if text == "-":
            return None
        if text == '""':
            return ""
        raw = re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode())
        try:
            return raw.decode()
        except UnicodeDecodeError:
            return raw

    with open(os.path.join(DATA_DIR, name), encoding="utf-8") as f:
        rows = [[field(text) for text in line.rstrip("\n").split("\t")] for line in f
                if line.strip() and not line.startswith("#")]
    assert rows and all(len(row) == columns for row in rows), (name, rows)
    return rows


def sanitizer_runtimes(binary):
    """Paths of the sanitizer runtimes (ASan, TSan, UBSan) that `binary` links, in
    the order the loader takes them; empty for a normal build."""
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return [line.split("=>")[1].split()[0] for line in linked.splitlines()
            if "=>" in line and line.split()[0].startswith(("libasan.", "libtsan.", "libubsan."))]


def base_env(master_uri=None, **extra):
    """The environment for a child process: loopback ROS networking, no colour
    variables leaking in from the caller, LANG unset unless given."""
    env = dict(os.environ)
    for name in ("LANG", "LC_ALL", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "ROS_HOSTNAME", "ORV_PANIC_DEBUG",
                 "CI", "TERM"):
        env.pop(name, None)
    env["ROS_IP"] = "127.0.0.1"
    if master_uri:
        env["ROS_MASTER_URI"] = master_uri
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def stop_process(process, grace_s=5.0):
    """SIGTERM, then SIGKILL if the process is still there after grace_s."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class RosMaster:
    """A rosmaster of our own on a free loopback port."""

    def __init__(self):
        self.port = free_port()
        self.uri = "http://127.0.0.1:%d/" % self.port
        self.process = None

    def start(self):
        env = base_env(self.uri)
        self.process = subprocess.Popen(["rosmaster", "--core", "-p", str(self.port)], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def up():
            try:
                call(self.uri, "getSystemState", "/probe")
                return True
            except OSError:
                return False

        wait_until(up, timeout=20, what="rosmaster on port %d" % self.port)
        return self

    def set_param(self, key, value):
        call(self.uri, "setParam", "/test", key, value)

    def delete_param(self, key):
        call(self.uri, "deleteParam", "/test", key)

    def system_state(self):
        return call(self.uri, "getSystemState", "/test")[2]

    def topic_types(self):
        return dict(call(self.uri, "getTopicTypes", "/test")[2])

    def stop(self):
        if self.process:
            stop_process(self.process)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Node:
    """The real tessel_bridge binary, its output captured to files so that a
    test can read what has been written so far while the node runs."""

    def __init__(self, env, args=(), binary=BRIDGE_BIN, tmpdir=None, stdin=None):
        import tempfile
        self.dir = tmpdir or tempfile.mkdtemp(prefix="tessel_node_")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.master_uri = env.get("ROS_MASTER_URI")
        # The process writes to its own copies of the files; ours are closed at once.
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([binary, *args], env=env, stdout=out, stderr=err,
                                            stdin=stdin if stdin is not None else subprocess.DEVNULL)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def wait_output(self, needle, stream="stdout", timeout=10.0):
        read = self.stdout if stream == "stdout" else self.stderr
        needle = needle.encode() if isinstance(needle, str) else needle
        return wait_until(lambda: needle in read(), timeout=timeout,
                          what="%r on %s; have out=%r err=%r" % (needle, stream, self.stdout()[-2000:],
                                                                 self.stderr()[-2000:]))

    def wait_exit(self, timeout=10.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("node still running after %.1fs; out=%r err=%r" % (
                timeout, self.stdout()[-2000:], self.stderr()[-2000:]))

    def signal(self, signum):
        self.process.send_signal(signum)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.master_uri:
            forget_node(self.master_uri)


def join_as_peer(master, peer_name):
    """Makes `master` this process's master, with a rospy node of this process
    registered on it (rospy allows one per process)."""
    os.environ.update(base_env(master.uri))
    os.environ.pop("ROS_HOSTNAME", None)  # rospy would take it over ROS_IP
    ignore_rospys_unclosed_sockets()
    import rospy
    rospy.init_node(peer_name, anonymous=True, disable_signals=True)


def shared_master_module(module_globals, peer=None, params=None):
    """setUpModule and tearDownModule for a test module whose tests share one
    private rosmaster, held in the module's MASTER:

        setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="e2e_peer")

    With `peer`, this process joins the master as a rospy node of that name
    (join_as_peer), shut down again at the end. `params` are set on
    the master before the module's tests run. A test may replace MASTER (one
    that restarts the master does): the end stops whichever master is there."""
    module_globals["MASTER"] = None

    def set_up_module():
        master = module_globals["MASTER"] = RosMaster().start()
        for key, value in (params or {}).items():
            master.set_param(key, value)
        if peer:
            join_as_peer(master, peer)

    def tear_down_module():
        if peer:
            import rospy
            rospy.signal_shutdown("tests done")
        if module_globals["MASTER"]:
            module_globals["MASTER"].stop()

    return set_up_module, tear_down_module


def ignore_rospys_unclosed_sockets():
    """rospy leaves two kinds of socket to the garbage collector: the XML-RPC
    connection of each requestTopic call, and the socket of a topic connection
    whose connect failed (collected when rospy's connecting thread ends). Their
    warnings name rospy's line or the thread's end, never a line of the tests."""
    import warnings
    warnings.filterwarnings("ignore", r"unclosed <socket\.socket", ResourceWarning, r"rospy\.")
    warnings.filterwarnings("ignore", r"unclosed <socket\.socket", ResourceWarning, r"threading$")


def node_serves(master_uri, topic, subscriber, name="/tessel_bridge"):
    """True once the node's publisher on topic has taken subscriber's connection.
    A rospy subscriber counts a connection as soon as it starts to dial, before
    the publisher knows of it; a frame published in that gap reaches nobody."""
    try:
        with xmlrpc.client.ServerProxy(master_uri) as master:
            code, _, uri = master.lookupNode("/test", name)
        if code != 1:
            return False
        with xmlrpc.client.ServerProxy(uri) as node:
            code, _, links = node.getBusInfo("/test")
    except OSError:
        return False
    # roscpp lists each link as [id, peer caller id, direction, transport, topic, connected].
    return code == 1 and any(link[1] == subscriber and link[2] == "o" and link[4] == topic for link in links)


def forget_node(master_uri, name="/tessel_bridge"):
    """Drops a dead node's topic registrations from the master. The node takes
    them off itself when it exits, but not when it is killed with SIGKILL; left in
    place, the master would drop them only when the next node of that name starts,
    and a subscriber of the next test could hear of that late and cut its fresh
    connection to the new node."""
    try:
        with xmlrpc.client.ServerProxy(master_uri) as master:
            code, _, uri = master.lookupNode("/test", name)
            if code != 1:
                return
            publishers, subscribers, _ = master.getSystemState("/test")[2]
            for topic, nodes in publishers:
                if name in nodes:
                    master.unregisterPublisher(name, topic, uri)
            for topic, nodes in subscribers:
                if name in nodes:
                    master.unregisterSubscriber(name, topic, uri)
    except OSError:
        pass  # the master is gone already


def start_hub_sim(*args, stdin=None):
    """tessel_hub_sim as a process, on a free port of its own choosing unless args
    has --listen; returns the process and its "127.0.0.1:PORT". With
    stdin=subprocess.PIPE the test writes the simulator's commands ("send ID#DATA")."""
    import re
    listen = [] if "--listen" in args else ["--listen", "127.0.0.1:0"]
    # Not a ROS node: killing it must not touch the master's registrations.
    sim = Node(base_env(ROS_MASTER_URI=None), args=[*listen, *map(str, args)],
               binary=os.path.join(BIN_DIR, "tessel_hub_sim"), stdin=stdin)
    sim.wait_output("\n")
    match = re.match(rb"listening on (\S+)\n", sim.stdout())
    assert match, sim.stdout()
    return sim, match.group(1).decode()


class PseudoTerminal:
    """A pseudo-terminal for a child's output, as a program sees a terminal: hand
    `child_side` to the child, call `child_started` once it runs, and read what it
    wrote from the other side. With `raw`, bytes arrive as written (no CR before
    each LF); `columns` and `rows` set the size the child reads."""

    def __init__(self, raw=False, columns=None, rows=None):
        self.controller, self.child_side = pty.openpty()
        if raw:
            tty.setraw(self.child_side)
        if columns:
            fcntl.ioctl(self.child_side, termios.TIOCSWINSZ, struct.pack("HHHH", rows or 24, columns, 0, 0))
        self.seen = b""

    def child_started(self):
        """Closes our copy of the child's side, so that reading ends when the child's ends."""
        os.close(self.child_side)
        self.child_side = None

    def _read(self, seconds):
        """What arrives within `seconds` (b"" if nothing does); None once the child's
        side is closed and everything it wrote has been read."""
        if not select.select([self.controller], [], [], max(0.0, seconds))[0]:
            return b""
        try:
            chunk = os.read(self.controller, 65536)
        except OSError:  # EIO: the child's side is closed and drained
            return None
        self.seen += chunk
        return chunk or None

    def read_until(self, predicate, timeout=10.0, what="the output"):
        """Reads until predicate(all bytes seen) is true; gives those bytes."""
        deadline = time.monotonic() + timeout
        while True:
            closed = self._read(0.05) is None
            if predicate(self.seen):
                return self.seen
            if closed or time.monotonic() > deadline:
                ending = "the terminal closed" if closed else "timed out after %.1fs" % timeout
                raise AssertionError("%s waiting for %s on the terminal; have %r" % (ending, what, self.seen[-500:]))

    def read_to_end(self, timeout):
        """Reads until the child's side is closed or nothing more comes within `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._read(deadline - time.monotonic()):
                break
        return self.seen

    def close(self):
        if self.child_side is not None:
            os.close(self.child_side)
        os.close(self.controller)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Tmux:
    """A command on a terminal of a chosen size, as a person sees it: a tmux server
    of its own (no user configuration, no status line), the screen read back as
    text. The command runs under `sh -c`, with env; its pane stays after it ends,
    with its exit status."""

    def __init__(self, command, env, columns=80, rows=24, record_status=False):
        """record_status: the command's status comes from a file its shell writes
        as it ends, not from the pane: tmux 3.3a at times leaves a pane whose
        command has ended unreaped (seen: a zombie for more than 15 s)."""
        import shlex
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="tessel_tmux_")
        self.status_file = os.path.join(self.dir, "status") if record_status else None
        if self.status_file:
            command = "%s; echo $? > %s" % (command, shlex.quote(self.status_file))
        config = os.path.join(self.dir, "tmux.conf")
        with open(config, "w") as f:
            f.write("set -g status off\nset -g remain-on-exit on\n")
        # A Unix socket's path holds at most 107 bytes: below a deep TMPDIR the socket
        # gets a short folder of its own in /tmp, which close() removes.
        socket = os.path.join(self.dir, "socket")
        self.socket_dir = None
        if len(os.fsencode(socket)) > 100:
            self.socket_dir = tempfile.mkdtemp(prefix="tessel_tmux_", dir="/tmp")
            socket = os.path.join(self.socket_dir, "socket")
        self.base = ["tmux", "-S", socket, "-f", config]
        self.env = dict(env, TERM="xterm-256color")
        self.env.pop("TMUX", None)
        subprocess.run([*self.base, "new-session", "-d", "-x", str(columns), "-y", str(rows),
                        command], env=self.env, check=True)

    def tmux(self, *args):
        return subprocess.run([*self.base, *args], env=self.env, check=True, capture_output=True,
                              text=True).stdout

    def screen(self):
        """The screen's rows, as many as the terminal has."""
        return self.tmux("capture-pane", "-p").split("\n")[:-1]

    def wait_screen(self, predicate, timeout=30, what="the screen"):
        def shown():
            rows = self.screen()
            return rows if predicate(rows) else None
        return wait_until(shown, timeout=timeout, interval=0.1,
                          what="%s; the screen is:\n%s" % (what, "\n".join(self.screen())))

    def resize(self, columns, rows):
        self.tmux("resize-window", "-x", str(columns), "-y", str(rows))

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def exit_status(self):
        """The command's exit status once it has ended, else None."""
        if self.status_file:
            try:
                with open(self.status_file) as f:
                    text = f.read().strip()
            except FileNotFoundError:
                return None
            return int(text) if text else None
        parts = self.tmux("display-message", "-p", "#{pane_dead} #{pane_dead_status}").split()
        return int(parts[1]) if parts[0] == "1" and len(parts) > 1 else None

    def close(self):
        subprocess.run([*self.base, "kill-server"], env=self.env, capture_output=True)
        if self.socket_dir:
            shutil.rmtree(self.socket_dir, True)
