"""How the real node ends during and after start-up: termination signals, and
every way the node start and the parameter read can fail."""

import glob
import os
import re
import signal
import subprocess
import tempfile
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub

setUpModule, tearDownModule = tt.shared_master_module(globals())
START_LINES = b"Setting language to en-US because LANG is not set\n\nros-init-start\n"
# What a running bridge may still log; anything else after a signal is a fault.
LOG_LINE = re.compile(rb"^\[(INFO|WARN|ERROR) @ [^\]]*:\d+\]: .*$")


class NodeRun:
    """The node with its own report directory, so a crash report can be seen."""

    def __init__(self, master_uri=None, args=(), **env):
        self.reports = tempfile.mkdtemp(prefix="tessel_reports_")
        self.node = tt.Node(tt.base_env(master_uri or MASTER.uri, TMPDIR=self.reports, **env), args=args)

    def report_files(self):
        return glob.glob(os.path.join(self.reports, "report-*.toml"))

    def registered(self, name="/tessel_bridge"):
        """This very process is known to the master under `name` (not an
        earlier run that has not yet left)."""
        code, _, uri = tt.call(MASTER.uri, "lookupNode", "/test", name)
        if code != 1:
            return False
        try:
            return tt.call(uri, "getPid", "/test")[2] == self.node.process.pid
        except OSError:
            return False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.node.kill()


class SignalTest(unittest.TestCase):
    """After start-up a termination signal ends the node at once with 255, silently."""

    @classmethod
    def setUpClass(cls):
        # A hub that answers /info and refuses the WebSocket: once the bridge exists it
        # keeps retrying there. (A closed port would fail the info query at once, and
        # that failure's end would come before the signal's.)
        cls.hub = ScriptedHub(ws_refuse=True)
        MASTER.set_param("/tessel_bridge/can_hub_addr", cls.hub.address)

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()

    def test_each_signal_and_a_repeated_sigint(self):
        for name, signals in [("SIGINT", [signal.SIGINT]), ("SIGTERM", [signal.SIGTERM]),
                              ("SIGHUP", [signal.SIGHUP]), ("SIGINT twice", [signal.SIGINT, signal.SIGINT])]:
            with self.subTest(name), NodeRun() as run:
                node = run.node
                tt.wait_until(run.registered, what="node registered")
                out_before, err_before = node.stdout(), node.stderr()
                for signum in signals:
                    node.signal(signum)
                self.assertEqual(node.wait_exit(), 255)

                self.assertTrue(node.stdout().startswith(START_LINES), node.stdout())
                self.assertEqual(node.stderr()[:len(err_before)], err_before)
                for stream, before in [(node.stdout(), out_before), (node.stderr(), err_before)]:
                    new_lines = stream[len(before):].splitlines()
                    self.assertEqual([l for l in new_lines if not LOG_LINE.match(l)], [], stream)
                self.assertEqual(run.report_files(), [])


class StartFailureTest(unittest.TestCase):
    """A failed node start or parameter read stops the node through the crash hook."""

    def expect_crash(self, run, debug):
        node = run.node
        self.assertEqual(node.wait_exit(timeout=15), 1, node.stderr())
        self.assertTrue(node.stdout().startswith(START_LINES), node.stdout())
        failure = [line for line in node.stderr().decode(errors="replace").splitlines() if debug in line]
        self.assertTrue(failure and failure[0].endswith(": " + debug), node.stderr())
        self.assertEqual(len(run.report_files()), 1)

    def test_missing_parameter(self):
        MASTER.delete_param("/tessel_bridge/can_hub_addr")
        with NodeRun() as run:
            self.expect_crash(run, 'ParameterNotFound("can_hub_addr")')

    def test_parameter_that_is_not_a_string(self):
        MASTER.set_param("/tessel_bridge/can_hub_addr", 8080)
        try:
            with NodeRun() as run:
                self.expect_crash(
                    run, 'RosError("Parameter [/tessel_bridge/can_hub_addr] has type [int], expected [string]")')
        finally:
            MASTER.delete_param("/tessel_bridge/can_hub_addr")

    def test_no_master_gives_an_error_instead_of_hanging(self):
        port = tt.free_port()
        with NodeRun(master_uri="http://127.0.0.1:%d/" % port) as run:
            self.expect_crash(run, 'RosError("Failed to contact master at [127.0.0.1:%d]")' % port)

    def test_master_that_cannot_be_used(self):
        """No master, or a master URI that roscpp cannot use: a RosError within a
        few seconds, never roscpp's endless retries or its SIGTRAP."""
        MASTER.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % tt.free_port())
        port = tt.free_port()
        nobody = "http://127.0.0.1:%d/" % port
        unreachable = 'RosError("Failed to contact master at [127.0.0.1:%d]")' % port
        cases = [
            ("no master, address as an argument", nobody, ["_can_hub_addr:=127.0.0.1:1"], {}, unreachable),
            ("no master, other private arguments", nobody, ["_rate:=5", "_flag:=true"], {}, unreachable),
            ("URI without a port", "http://localhost", [], {},
             'RosError("Couldn\'t parse the master URI [http://localhost] into a host:port pair.")'),
            ("URI that is no URI", "garbage", [], {},
             'RosError("Couldn\'t parse the master URI [garbage] into a host:port pair.")'),
            ("__master:= that is no URI", MASTER.uri, ["__master:=nonsense"], {},
             'RosError("Couldn\'t parse the master URI [nonsense] into a host:port pair.")'),
            ("no ROS_MASTER_URI at all", MASTER.uri, [], {"ROS_MASTER_URI": None},
             'RosError("ROS_MASTER_URI is not defined in the environment")'),
        ]
        for name, uri, args, env, debug in cases:
            with self.subTest(name), NodeRun(master_uri=uri, args=args, **env) as run:
                self.expect_crash(run, debug)

    def test_renamed_node_in_a_namespace_without_its_keys(self):
        # Neither the private key nor the fixed one: near misses of the private key do not count.
        args = ["__name:=other", "__ns:=/robot"]
        MASTER.delete_param("/tessel_bridge/can_hub_addr")
        MASTER.set_param("/robot/can_hub_addr", "127.0.0.1:%d" % tt.free_port())
        MASTER.set_param("/other/can_hub_addr", "127.0.0.1:%d" % tt.free_port())
        try:
            with NodeRun(args=args) as run:
                self.expect_crash(run, 'ParameterNotFound("can_hub_addr")')
            # A private key that is set but unusable is not passed over for the fixed one.
            MASTER.set_param("/robot/other/can_hub_addr", 8080)
            MASTER.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % tt.free_port())
            with NodeRun(args=args) as run:
                self.expect_crash(
                    run, 'RosError("Parameter [/robot/other/can_hub_addr] has type [int], expected [string]")')
        finally:
            for key in ("/robot/can_hub_addr", "/other/can_hub_addr", "/robot/other/can_hub_addr"):
                MASTER.delete_param(key)

class HubAddressTest(unittest.TestCase):
    """A hub address that is not HOST[:PORT] stops the node at start with one line
    that names it, status 1 and no crash report: nothing is wrong with the node."""

    def test_a_url_spaces_or_a_bad_port(self):
        head = "can_hub_addr "
        cases = [
            ("http://user:s3cret@127.0.0.1:8080/",
             head + '"http://user:***@127.0.0.1:8080/" is not HOST[:PORT]: '
                    'leave out the scheme "http://" and the trailing "/"'),
            ("127.0.0.1:8080/info", head + '"127.0.0.1:8080/info" is not HOST[:PORT]: leave out the path "/info"'),
            (" 127.0.0.1:8080", head + '" 127.0.0.1:8080" is not HOST[:PORT]: leave out the spaces around it'),
            ("user:s3cret@127.0.0.1:99999",
             head + '"user:***@127.0.0.1:99999" is not HOST[:PORT]: '
                    'its port "99999" is not a number up to 65535 (InvalidPort)'),
        ]
        try:
            for address, line in cases:
                with self.subTest(address):
                    MASTER.set_param("/tessel_bridge/can_hub_addr", address)
                    with NodeRun() as run:
                        node = run.node
                        self.assertEqual(node.wait_exit(timeout=15), 1, node.stderr())
                        self.assertEqual(node.stdout(), START_LINES)
                        self.assertEqual(node.stderr().decode(), line + "\n")
                        self.assertEqual(run.report_files(), [])
                        # Registered by then, and taken off the master as on every exit.
                        self.assertNotEqual(tt.call(MASTER.uri, "lookupNode", "/test", "/tessel_bridge")[0], 1)
            # The same from the command line, as roslaunch and rosrun set a private parameter.
            MASTER.delete_param("/tessel_bridge/can_hub_addr")
            with NodeRun(args=["_can_hub_addr:=ws://127.0.0.1:1"]) as run:
                self.assertEqual(run.node.wait_exit(timeout=15), 1, run.node.stderr())
                self.assertEqual(run.node.stderr().decode(),
                                 head + '"ws://127.0.0.1:1" is not HOST[:PORT]: leave out the scheme "ws://"\n')
        finally:
            MASTER.delete_param("/tessel_bridge/can_hub_addr")


class RuntimeTest(unittest.TestCase):
    """The runtime: one worker per processor the process may use, and status 101
    when any of its threads cannot start."""

    @staticmethod
    def on_one_processor():
        cpu = min(os.sched_getaffinity(0))
        return lambda: os.sched_setaffinity(0, {cpu})

    def thread_names(self, pid):
        """Names of the process's threads in the order they were made."""
        names = []
        for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names

    def test_workers_follow_the_processors_the_process_may_use(self):
        MASTER.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % tt.free_port())
        for name, preexec, processors in [("all", None, len(os.sched_getaffinity(0))),
                                          ("one", self.on_one_processor(), 1)]:
            with self.subTest(name):
                env = tt.base_env(MASTER.uri)
                process = subprocess.Popen([tt.BRIDGE_BIN], env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, preexec_fn=preexec)
                try:
                    # The runtime makes its network and worker threads, then the blocking
                    # pool's. Threads that a worker makes later (Asio's resolver thread)
                    # inherit its name, so only those made before the pool count.
                    made = tt.wait_until(lambda: (lambda names: names if "tessel-block" in names else None)(
                        self.thread_names(process.pid)), what="runtime threads")
                    names = [n for n in made[:made.index("tessel-block")] if n in ("tessel-net", "tessel-worker")]
                    self.assertEqual(len(names), processors, made)
                finally:
                    tt.stop_process(process)

    def test_a_thread_that_cannot_start(self):
        runtimes = tt.sanitizer_runtimes(tt.BRIDGE_BIN)
        if any("libtsan." in path for path in runtimes):
            self.skipTest("TSan starts a thread of its own first, so the threads counted here are not the node's")
        library = os.path.join(tt.BIN_DIR, "libfail_thread_start.so")
        # On one processor the runtime starts one worker and four blocking threads;
        # the next thread is the signal handling's.
        cases = [(n, "Failed building the Runtime: Os { code: 11, message: \"Resource temporarily unavailable\" }")
                 for n in range(1, 6)]
        cases.append((6, "Error setting Ctrl-C handler: ThreadSpawn("))
        for failing, text in cases:
            with self.subTest(thread=failing):
                env = tt.base_env(MASTER.uri, LD_PRELOAD=":".join(runtimes + [library]), TESSEL_FAIL_THREAD_START=str(failing))
                done = subprocess.run([tt.BRIDGE_BIN], env=env, capture_output=True, timeout=20,
                                      preexec_fn=self.on_one_processor())
                self.assertEqual(done.returncode, 101, done)
                self.assertIn(text.encode(), done.stderr)


if __name__ == "__main__":
    unittest.main()
