"""The real node under a ROS master that restarts: a new rosmaster on the same
port learns everything the node had (rosnode list, new subscribers and
publishers, rosout), also under its predecessor's process id, a publisher that
the new master announces while the node registers stays connected, a master that
is gone for a while costs one line, the parameters the node read are set on the
new master again, and a new master that refuses the registrations ends the node
with 255, saying why."""

import os
import glob
import re
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

import tessel_testing as tt
from scripted_master import ScriptedMaster

NAME = "/tessel_bridge"
RECEIVE_TOPICS = ["/tessel_topics/com_recv_tsl_" + c for c in (
    "all", "vehicle", "arm", "carrier", "light", "driver", "power", "comm", "sensor_distance", "sensor_line",
    "switch", "sensor_imu", "sensor_gps", "sandbox")]
SEND_TOPIC = "/tessel_topics/com_send_tsl"
REGISTERED_AGAIN = re.compile(rb"\[WARN @ [^\]]+:\d+\]: The ROS master at (\S+) restarted; registered the node with "
                              rb"it again: 16 publishers, 1 subscription, 2 services\n")
GONE = re.compile(rb"\[WARN @ [^\]]+:\d+\]: The ROS master at \S+ does not answer; the node goes on and registers "
                  rb"again with the master that answers there next\n")


def master_on(port):
    """A RosMaster on a given port: the one a restart brings back."""
    master = tt.RosMaster()
    master.port = port
    master.uri = "http://127.0.0.1:%d/" % port
    return master


def registrations(master, name=NAME):
    """(kind, name) of every publisher, subscriber and service entry of `name`."""
    found = set()
    for kind, entries in zip(("pub", "sub", "srv"), master.system_state()):
        found |= {(kind, topic) for topic, nodes in entries if name in nodes}
    return found


EVERYTHING = ({("pub", topic) for topic in RECEIVE_TOPICS + ["/diagnostics", "/rosout"]} |
              {("sub", SEND_TOPIC), ("srv", NAME + "/get_loggers"), ("srv", NAME + "/set_logger_level")})


def node_uri(master):
    code, _, uri = tt.call(master.uri, "lookupNode", "/test", NAME)
    return uri if code == 1 else None


class MasterAddress:
    """A master address that the test moves from one rosmaster to another: a TCP
    relay that passes each connection on to the current master, or drops it while
    there is none."""

    def __init__(self, master):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.uri = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.port = master.port
        self.open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def point_at(self, master):
        """None: nothing answers here until the next call."""
        with self.lock:
            self.port = master.port if master else None
            for connection in self.open:
                connection.close()
            self.open = []

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                port = self.port
            try:
                server = socket.create_connection(("127.0.0.1", port)) if port else None
            except OSError:
                server = None
            if server is None:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.point_at(None)
        self.listener.close()


class _ThreadingXmlRpcServer(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True


class MasterProxy:
    """A master address that the test moves from one rosmaster to another call by
    call: each XML-RPC call is passed on to the current master, and `after`, when
    set, sees each call once the master has answered it, before the caller hears
    the answer. With `pid`, getPid gives that process id whatever the master, as
    a master started afresh in a container gives its predecessor's."""

    def __init__(self, master, pid=None):
        self.master_uri = master.uri
        self.pid = pid
        self.after = None
        self.calls = []  # (method, caller) of every call, in order
        self.server = _ThreadingXmlRpcServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self.server.register_instance(self)
        self.uri = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def point_at(self, master):
        self.master_uri = master.uri

    def _dispatch(self, method, params):
        self.calls.append((method, params[0] if params else None))
        if method == "getPid" and self.pid is not None:
            return [1, "", self.pid]
        with xmlrpc.client.ServerProxy(self.master_uri, allow_none=True) as master:
            answer = getattr(master, method)(*params)
        if self.after:
            self.after(method, params)
        return answer

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class NodeOnMaster(unittest.TestCase):
    """The node on a master of its own, fed by the simulated hub; with
    `relayed`, the node reaches its master through a MasterAddress, with
    `proxied` through a MasterProxy (`proxied_pid` its getPid answer)."""

    relayed = False
    proxied = False
    proxied_pid = None
    node_env = {}
    node_params = {}

    def setUp(self):
        self.master = tt.RosMaster().start()
        self.addCleanup(lambda: self.master.stop())
        self.hub, address = tt.start_hub_sim("--count", "forever", "--rate", "50", "--ping-interval", "0.5")
        self.addCleanup(self.hub.kill)
        self.hub_address = address
        self.master.set_param(NAME + "/can_hub_addr", address)
        for key, value in self.node_params.items():
            self.master.set_param(key, value)
        node_master = self.master.uri
        if self.relayed:
            self.address = MasterAddress(self.master)
            self.addCleanup(self.address.close)
            node_master = self.address.uri
        if self.proxied:
            self.address = MasterProxy(self.master, pid=self.proxied_pid)
            self.addCleanup(self.address.close)
            node_master = self.address.uri
        self.node = tt.Node(tt.base_env(node_master, **self.node_env))
        self.addCleanup(self.node.kill)
        tt.wait_until(lambda: registrations(self.master) == EVERYTHING, timeout=30,
                      what="the node's registrations on the first master")

    def move_to_fresh_master(self, prepare=lambda master: None):
        """Starts a new rosmaster, lets `prepare` work on it, points the node's
        master address at it and stops the old one."""
        fresh = tt.RosMaster().start()
        prepare(fresh)
        old, self.master = self.master, fresh
        self.address.point_at(fresh)
        old.stop()
        return fresh

    def restart_master(self, gap_s):
        """Stops the master, waits gap_s, starts a new one on the same port; gives
        the moment the new one answered."""
        self.master.stop()
        time.sleep(gap_s)  # the outage itself, not a wait for the node
        self.master = master_on(self.master.port).start()
        return time.monotonic()


class RestartTest(NodeOnMaster):
    def test_a_new_master_learns_everything_the_node_had(self):
        self.node.wait_output("Connected to CAN HUB")
        old_uri = node_uri(self.master)
        lines_before = self.node.stderr().count(b"\n")
        answered = self.restart_master(gap_s=3)

        tt.wait_until(lambda: registrations(self.master) == EVERYTHING, timeout=5,
                      what="the node's registrations on the new master; have %r, stderr %r" % (
                          registrations(self.master), self.node.stderr()[-1500:]))
        took = time.monotonic() - answered
        print("\nregistered again %.2f s after the new master answered" % took, file=sys.stderr)
        self.assertEqual(node_uri(self.master), old_uri)
        tt.wait_until(lambda: REGISTERED_AGAIN.search(self.node.stderr()), what="the line saying so")
        # Across the outage and the restart: the one line when the master went, and
        # the one when the new master had everything; nothing of roscpp's own.
        lines = self.node.stderr().split(b"\n")[lines_before:-1]
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0] + b"\n", GONE)
        self.assertEqual(REGISTERED_AGAIN.fullmatch(lines[1] + b"\n").group(1), self.master.uri.encode())
        self.assertIsNone(self.node.process.poll())

        listed = tt.wait_until(lambda: self.rosnode_list(), what="rosnode list answering")
        self.assertIn(NAME, listed.split())

        # rosout started on the new master hears the node's log lines.
        rosout = subprocess.Popen(["/usr/lib/rosout/rosout"], env=tt.base_env(self.master.uri),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tt.stop_process, rosout)
        tt.wait_until(lambda: tt.node_serves(self.master.uri, "/rosout", "/rosout"),
                      what="rosout connected to the node")

        # New peers on the new master.
        os.environ.update(tt.base_env(self.master.uri))
        tt.ignore_rospys_unclosed_sockets()
        import rospy
        from rosgraph_msgs.msg import Log
        from tessel_msgs.msg import TesselFrame
        rospy.init_node("restart_peer", anonymous=True, disable_signals=True)
        frames = []
        records = []
        lock = threading.Lock()

        def keep(into):
            def on_message(message):
                with lock:
                    into.append(message)
            return on_message

        subscriber = rospy.Subscriber(RECEIVE_TOPICS[0], TesselFrame, keep(frames))
        aggregated = rospy.Subscriber("/rosout_agg", Log, keep(records))
        publisher = rospy.Publisher(SEND_TOPIC, TesselFrame, queue_size=10, tcp_nodelay=True)
        for endpoint in (subscriber, aggregated, publisher):
            self.addCleanup(endpoint.unregister)

        tt.wait_until(lambda: frames, what="frames from the hub on a subscriber of the new master")
        tt.wait_until(lambda: publisher.get_num_connections() and aggregated.get_num_connections(),
                      what="the node subscribed to a publisher of the new master, rosout_agg connected")
        publisher.publish(TesselFrame(id_c=1, id_t=2, id_n=3, id_f=4, len=2, data=bytes([9, 8, 0, 0, 0, 0, 0, 0])))
        self.hub.wait_output(" hub 01020304#0908\n")
        # A frame the node refuses: its WARN line must come back through rosout.
        publisher.publish(TesselFrame(id_c=1, len=9, data=bytes(8)))
        refused = "Refusing to send frame with id 0x01000000 and len 9"
        tt.wait_until(lambda: any(r.name == NAME and refused in r.msg for r in list(records)),
                      what="the node's line on /rosout_agg; have %r" % [(r.name, r.msg) for r in records])

    def rosnode_list(self):
        result = subprocess.run(["rosnode", "list"], capture_output=True, text=True, timeout=30,
                                env=tt.base_env(self.master.uri))
        return result.stdout if result.returncode == 0 else None


class PublisherFirstTest(NodeOnMaster):
    relayed = True

    def test_a_publisher_that_was_on_the_new_master_first_reaches_the_hub(self):
        # The master restarts and a publisher registers with it before the node
        # does: the master will not tell the node of it, only its answer to the
        # node's subscription names it.
        self.node.wait_output("Connected to CAN HUB")
        self.address.point_at(None)
        self.node.wait_output("does not answer", stream="stderr")
        self.master.stop()
        self.master = tt.RosMaster().start()
        publisher = subprocess.Popen(
            ["rostopic", "pub", "-r", "5", SEND_TOPIC, "tessel_msgs/TesselFrame",
             "{id_c: 1, id_t: 2, id_n: 3, id_f: 5, len: 1, data: [7, 0, 0, 0, 0, 0, 0, 0]}"],
            env=tt.base_env(self.master.uri), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tt.stop_process, publisher)
        tt.wait_until(lambda: [SEND_TOPIC] == [t for t, _ in self.master.system_state()[0] if t == SEND_TOPIC],
                      timeout=30, what="rostopic pub on the new master")
        self.address.point_at(self.master)
        tt.wait_until(lambda: registrations(self.master) == EVERYTHING, timeout=5,
                      what="the node's registrations on the new master")
        self.hub.wait_output(" hub 01020305#07\n", timeout=15)


class SameProcessIdTest(NodeOnMaster):
    proxied = True
    proxied_pid = 7

    def test_a_fresh_master_under_the_old_process_id_learns_everything(self):
        # The new master knows the node's name already (as after an endpoint that
        # roscpp made once it was up) and gives the old master's process id: only
        # the registrations it lacks tell that it is new.
        self.node.wait_output("Connected to CAN HUB")
        # The watch learns what its master lists of the node at its first look;
        # a second one has begun once the first is over.
        tt.wait_until(lambda: self.address.calls.count(("lookupNode", NAME)) >= 2, what="the node's first look")
        node_api = node_uri(self.master)
        self.move_to_fresh_master(lambda fresh: tt.call(fresh.uri, "registerSubscriber", NAME, "/tessel_test/late",
                                                        "std_msgs/String", node_api))
        self.assertEqual(node_uri(self.master), node_api)

        tt.wait_until(lambda: registrations(self.master) >= EVERYTHING, timeout=10,
                      what="the node's registrations on the new master; have %r, stderr %r" % (
                          registrations(self.master), self.node.stderr()[-1500:]))
        tt.wait_until(lambda: REGISTERED_AGAIN.search(self.node.stderr()), what="the line saying so")
        self.assertIsNone(self.node.process.poll())


def param(master, key):
    """The value of a parameter on master, None when it has none."""
    code, _, value = tt.call(master.uri, "getParam", "/test", key)
    return value if code == 1 else None


class ParametersTest(NodeOnMaster):
    relayed = True
    node_params = {NAME + "/wait_for_hub": True, NAME + "/unread": "x"}

    def test_a_new_master_gets_the_parameters_the_node_read_and_keeps_its_own(self):
        self.node.wait_output("Connected to CAN HUB")
        read = {NAME + "/can_hub_addr": self.hub_address, NAME + "/wait_for_hub": True}
        # A fresh master: what the node read comes back as read, type included;
        # what it did not read does not.
        self.move_to_fresh_master()
        tt.wait_until(lambda: REGISTERED_AGAIN.search(self.node.stderr()), timeout=10,
                      what="the node registered again; stderr %r" % self.node.stderr()[-1500:])
        for key, value in read.items():
            self.assertIs(type(param(self.master, key)), type(value), key)
            self.assertEqual(param(self.master, key), value)
        self.assertIsNone(param(self.master, NAME + "/unread"))

        # A master where someone set a setting first (a new roslaunch, an
        # operator): theirs stays, the one it lacks is set.
        seen = len(REGISTERED_AGAIN.findall(self.node.stderr()))
        self.move_to_fresh_master(lambda fresh: fresh.set_param(NAME + "/wait_for_hub", False))
        tt.wait_until(lambda: len(REGISTERED_AGAIN.findall(self.node.stderr())) > seen, timeout=10,
                      what="the node registered again; stderr %r" % self.node.stderr()[-1500:])
        self.assertIs(param(self.master, NAME + "/wait_for_hub"), False)
        self.assertEqual(param(self.master, NAME + "/can_hub_addr"), self.hub_address)
        self.assertIsNone(self.node.process.poll())


PAUSE_LIBRARY = os.path.join(tt.BIN_DIR, "libpause_call.so")


class AnnouncedWhileRegisteringTest(NodeOnMaster):
    """A publisher that the new master announces to the node after answering the
    node's subscription, while the node is still registering, stays connected.
    A node that read its connected publishers and then set them with a
    publisherUpdate call of its own lost a publisher connected in between; the
    preloaded pause before any such call (test/fault_injection/pause_call.cpp)
    makes that gap a second and a half, so that such a node fails here every time."""

    proxied = True

    @property
    def node_env(self):
        return {"LD_PRELOAD": ":".join(tt.sanitizer_runtimes(tt.BRIDGE_BIN) + [PAUSE_LIBRARY]),
                "TESSEL_PAUSE_CALL": "publisherUpdate:1500"}

    def test_a_publisher_announced_during_the_registration_stays_connected(self):
        self.node.wait_output("Connected to CAN HUB")
        # The late publisher runs on a master of its own, so that the node's
        # masters know it only when the test registers it.
        elsewhere = ScriptedMaster()
        self.addCleanup(elsewhere.stop)
        publisher = subprocess.Popen(
            ["rostopic", "pub", "-r", "10", SEND_TOPIC, "tessel_msgs/TesselFrame",
             "{id_c: 1, id_t: 2, id_n: 3, id_f: 6, len: 1, data: [7, 0, 0, 0, 0, 0, 0, 0]}"],
            env=tt.base_env(elsewhere.uri), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tt.stop_process, publisher)

        def registration():
            with elsewhere.lock:
                return next((p for m, p, _ in elsewhere.calls if m == "registerPublisher" and p[1] == SEND_TOPIC),
                            None)
        caller_id, _, frame_type, caller_api = tt.wait_until(registration, timeout=30,
                                                            what="rostopic pub registered")
        announced = threading.Event()

        def announce_after_the_nodes_subscription(method, params):
            if method == "registerSubscriber" and list(params[:2]) == [NAME, SEND_TOPIC] and not announced.is_set():
                # The master has answered the node without the publisher; now it
                # learns of it and tells the node.
                tt.call(self.address.master_uri, "registerPublisher", caller_id, SEND_TOPIC, frame_type, caller_api)
                announced.set()

        self.address.after = announce_after_the_nodes_subscription
        self.move_to_fresh_master()
        tt.wait_until(lambda: REGISTERED_AGAIN.search(self.node.stderr()), timeout=15,
                      what="the node registered again; stderr %r" % self.node.stderr()[-1500:])
        self.assertTrue(announced.is_set())
        # Still connected once the registration is over: its frames keep coming.
        seen = len(self.hub.stdout())
        tt.wait_until(lambda: b" hub 01020306#07\n" in self.hub.stdout()[seen:], timeout=5,
                      what="a frame of the announced publisher after the registration")


class RefusingMaster:
    """Answers on a master's port like a new master that does not know the node,
    and refuses every registration."""

    # Outside text that would forge a line and colour the terminal, unescaped.
    REFUSAL = "refused by the test's master\n[ERROR @ x:1]: \x1b[31mforged"
    LOGGED = rb"refused by the test's master\n[ERROR @ x:1]: \u{1b}[31mforged"

    def __init__(self, port):
        self.server = SimpleXMLRPCServer(("127.0.0.1", port), logRequests=False, allow_none=True)
        self.server.register_function(lambda caller: [1, "", 4242], "getPid")
        self.server.register_function(lambda caller, name: [-1, "unknown node [%s]" % name, ""], "lookupNode")
        for method in ("registerPublisher", "registerSubscriber", "registerService"):
            self.server.register_function(lambda *args: [-1, self.REFUSAL, 0], method)
        self.server.register_function(lambda caller: [1, "", [[], [], []]], "getSystemState")
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RefusedTest(NodeOnMaster):
    def test_a_new_master_that_refuses_ends_the_node_with_255(self):
        self.master.stop()
        refusing = RefusingMaster(self.master.port)
        self.addCleanup(refusing.stop)
        self.assertEqual(self.node.wait_exit(timeout=15), 255, self.node.stderr()[-1500:])
        err = self.node.stderr()
        failed = re.findall(rb"\[ERROR @ [^\]]+:\d+\]: The ROS master at \S+ restarted and registering the node "
                            rb"again failed: register(Publisher|Subscriber|Service) \S+: " +
                            re.escape(RefusingMaster.LOGGED) + rb"\n", err)
        self.assertEqual(len(failed), 1, err[-1500:])
        self.assertNotIn(b"registered the node with it again", err)


class LaunchThroughRestartsTest(unittest.TestCase):
    """bridge.launch as a robot runs it: the master restarts, then the hub is gone
    for 3 s. Whether the node ends and roslaunch starts it again or it opens the
    link again itself, it relays within 5 s of the hub's return, writes no crash
    report and never misses its settings."""

    def test_the_master_restarts_then_the_hub_drops(self):
        masters = [tt.RosMaster().start()]
        self.addCleanup(lambda: masters[-1].stop())
        hub_address = "127.0.0.1:%d" % tt.free_port()
        hubs = [tt.start_hub_sim("--listen", hub_address, "--count", "forever", "--rate", "50")[0]]
        self.addCleanup(lambda: hubs[-1].kill())
        reports = tempfile.mkdtemp(prefix="tessel_reports_")
        launch = tt.Node(tt.base_env(masters[0].uri, PYTHONUNBUFFERED="1", TMPDIR=reports),
                         args=["--screen", "tessel_bridge", "bridge.launch", "can_hub_addr:=" + hub_address],
                         binary="roslaunch")

        def stop_launch():
            launch.signal(signal.SIGINT)
            launch.wait_exit(timeout=60)
            launch.kill()
        self.addCleanup(stop_launch)

        def output():
            return launch.stdout() + launch.stderr()
        tt.wait_until(lambda: registrations(masters[-1]) == EVERYTHING, timeout=30,
                      what="the node on the first master; roslaunch said %r" % output()[-2000:])

        masters[0].stop()
        masters.append(master_on(masters[0].port).start())
        tt.wait_until(lambda: REGISTERED_AGAIN.search(output()), timeout=10,
                      what="the node on the new master; roslaunch said %r" % output()[-2000:])

        # A subscriber of the new master, which stays through the hub's outage.
        candump = subprocess.Popen([os.path.join(tt.BIN_DIR, "tessel_candump")], env=tt.base_env(masters[-1].uri),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(tt.stop_process, candump)
        arrivals = []
        threading.Thread(target=lambda: [arrivals.append(time.monotonic()) for _ in candump.stdout],
                         daemon=True).start()
        tt.wait_until(lambda: arrivals, timeout=30, what="frames through the new master")

        hubs[0].kill()
        time.sleep(3)  # the outage itself, not a wait for the node
        hubs.append(tt.start_hub_sim("--listen", hub_address, "--count", "forever", "--rate", "50")[0])
        back = time.monotonic()
        tt.wait_until(lambda: arrivals[-1] > back, timeout=5,
                      what="a frame within 5 s of the hub's return; roslaunch said %r" % output()[-3000:])
        print("\nfirst frame %.2f s after the hub's return" % (next(t for t in arrivals if t > back) - back),
              file=sys.stderr)
        self.assertNotIn(b"ParameterNotFound", output())
        self.assertEqual(glob.glob(os.path.join(reports, "report-*")), [])


if __name__ == "__main__":
    unittest.main()
