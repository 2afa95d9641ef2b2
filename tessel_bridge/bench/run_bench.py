#!/usr/bin/env python3
"""End-to-end benchmark of the node: the real binary between a load hub and roscpp
peers, each scenario with its own rosmaster on a free loopback port, measured
against the anchor, a hand-written blocking bridge (bench_anchor_bridge) under the
same load hub programme and the same subscribers. Prints Markdown tables and writes
every run's raw figures to results.json in the log directory.

Usage: run_bench.py --bin-dir DEVEL/lib/tessel_bridge [--quick] [--repeat N] [--soak SECONDS]
                    [--only SCENARIOS]

Not a test: it asserts nothing and only reports figures. Node and anchor run
alternately, one pair per round and the order flipped every round, so that a change
in the machine's load falls on both; each figure is given as the median of the
rounds and their spread (min-max), each node/anchor ratio is taken within a round.
Scenarios:
  hub->ROS   offered 8k, 20k, 50k frames/s and as fast as the hub can send; share of
             frames on com_recv_tsl_all and on the channel topic, latency from the
             hub's send to the subscriber's callback, CPU of the bridge's process;
             a roscpp node publishing the same two messages per frame with the same
             queue size, with no hub (the ceiling), is run once per rate for reference.
  ROS->hub   offered 8k frames/s and as fast as a roscpp publisher can; share and
             latency at the hub; the ceiling is the same publisher to a roscpp
             subscriber with the node's queue size.
  start-up   process start to the first frame on com_recv_tsl_all, hub and master up,
             for the node and the anchor; the ceiling is a roscpp publisher sending
             from the moment it advertises.
  soak       the node's resident memory over a long run at 8k frames/s.
  burst      the node with bridge.launch's queue size (_queue_size:=1000) beside the
             node with the queue of five and with a queue of 10,000, in turn: a burst of 10,000 frames at the
             load hub's full speed to a roscpp and a rospy subscriber on
             com_recv_tsl_all (frames received, frames out of order), and 100,000
             frames at 50,000 frames/s to a roscpp subscriber.
  dds-hub, dds-send
             hub->DDS and DDS->hub: tessel_bridge_dds between the load hub and bare
             Cyclone DDS peers, each round beside the ROS 1 node (dds_bench.py); run
             when tessel_bridge_dds is built (Cyclone DDS installed).
"""

import argparse
import collections
import json
import os
import queue
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from tessel_testing import RosMaster, base_env, stop_process  # noqa: E402

RECV_ALL = "/tessel_topics/com_recv_tsl_all"
RECV_CHANNEL = "/tessel_topics/com_recv_tsl_vehicle"  # channel 1
SEND = "/tessel_topics/com_send_tsl"
CEILING_ALL = "/bench/com_recv_tsl_all"
CEILING_CHANNEL = "/bench/com_recv_tsl_vehicle"
CEILING_SEND = "/bench/com_send_tsl"
CLK_TCK = os.sysconf("SC_CLK_TCK")
DRAIN_S = 1.0  # after the last frame is sent, time for queued frames to arrive
BRIDGES = ("node", "anchor")
HUB_RATES = (("8,000", 8000, 80000), ("20,000", 20000, 160000), ("50,000", 50000, 300000), ("max", 0, 400000))
SEND_RATES = (("8,000", 8000, 80000), ("max", 0, 200000))
START_UP_RUNS = 5
# The burst scenario: the node's queue sizes it sets side by side (bridge.launch's, the
# plain start's, and one that holds a whole burst), and its loads: (label, rate (0: as fast as the node takes them),
# frames, with a rospy subscriber beside the roscpp one).
QUEUES = (("q1000", 1000), ("q5", 5), ("q10000", 10000))
BURSTS = (("burst", 0, 10000, True), ("50,000", 50000, 100000, False))
ROSPY_SUBSCRIBER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rospy_subscriber.py")
NAN = float("nan")


class Peer:
    """A child process driven by lines on its standard input and read line by line."""

    def __init__(self, argv, env, log_dir):
        self.name = os.path.basename(argv[0])
        self.err = open(os.path.join(log_dir, "%s.%d.err" % (self.name, time.monotonic_ns())), "wb")
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.err, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    @property
    def pid(self):
        return self.process.pid

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def expect(self, pattern, timeout, on_wait=None):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("%s: no line matching %r within %.0f s" % (self.name, pattern, timeout))
            try:
                line = self.lines.get(timeout=min(left, 1.0))
            except queue.Empty:
                if on_wait:
                    on_wait()
                continue
            if line is None:
                raise RuntimeError("%s ended while waiting for %r" % (self.name, pattern))
            match = re.match(pattern, line)
            if match:
                return match

    def stop(self):
        stop_process(self.process)
        self.err.close()


def wait_s(rate, count):
    """How long a run of `count` frames may take, with room for a loaded machine."""
    return count / (rate if rate > 0 else 20000) * 2 + 60


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def thread_counters(pid):
    """Per thread of the process: name, CPU seconds, voluntary and involuntary context switches."""
    counters = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            switches = {}
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        key, value = line.split(":")
                        switches[key] = int(value)
        except OSError:  # a thread that ended meanwhile
            continue
        counters[tid] = (head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / CLK_TCK,
                         switches.get("voluntary_ctxt_switches", 0), switches.get("nonvoluntary_ctxt_switches", 0))
    return counters


def per_thread(before, after, frames):
    """What each thread cost per frame over a run, threads of one name summed (for the JSON only)."""
    by_name = {}
    for tid, (name, cpu, voluntary, involuntary) in after.items():
        _, cpu0, voluntary0, involuntary0 = before.get(tid, (name, 0.0, 0, 0))
        total = by_name.setdefault(name, [0, 0.0, 0, 0])
        total[0] += 1
        total[1] += cpu - cpu0
        total[2] += voluntary - voluntary0
        total[3] += involuntary - involuntary0
    return [dict(name=name, threads=n, cpu_us_per_frame=cpu / frames * 1e6, voluntary_per_frame=v / frames,
                 involuntary_per_frame=i / frames) for name, (n, cpu, v, i) in sorted(by_name.items()) if frames]


def memory_mb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def parse_fields(text):
    return {key: float(value) for key, value in re.findall(r"(\w+)=([-\d.na]+)", text)}


def subscriber_report(subscriber):
    subscriber.send("report")
    topics = {}
    while True:
        line = subscriber.expect(r".*", 30).group(0)
        if line == "end":
            return topics
        name = re.match(r"topic=(\S+)", line).group(1)
        topics[name] = parse_fields(line)


class Bench:
    def __init__(self, bin_dir, bridges, log_dir):
        self.bin_dir = bin_dir
        self.bridges = bridges  # "node" and "anchor": their binaries
        self.log_dir = log_dir

    def tool(self, name):
        return os.path.join(self.bin_dir, name)

    def peer(self, env, *argv):
        return Peer([self.tool(argv[0]), *argv[1:]], env, self.log_dir)

    def start_bridge(self, env, bridge, arguments=()):
        err = open(os.path.join(self.log_dir, "%s.%d.err" % (bridge, time.monotonic_ns())), "wb")
        return subprocess.Popen([self.bridges[bridge], *arguments], env=env, stdout=subprocess.DEVNULL, stderr=err)

    def hub_with_bridge(self, master, env, bridge, before_bridge=None, arguments=()):
        """The load hub, then the node or the anchor (both read the hub's address from
        the node's parameter) once the hub listens."""
        hub = self.peer(env, "tessel_load_hub")
        port = int(hub.expect(r"listening on [\d.]+:(\d+)", 10).group(1))
        master.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % port)
        if before_bridge:
            before_bridge(hub)
        started = time.monotonic_ns()
        process = self.start_bridge(env, bridge, arguments)
        try:
            hub.expect(r"connected", 20)
        except RuntimeError:
            hub.stop()
            stop_process(process)
            raise
        return hub, process, started

    @staticmethod
    def _still_running(process, bridge):
        if process.poll() is not None:
            raise RuntimeError("the %s ended with status %s" % (bridge, process.returncode))

    # ---- hub -> ROS -------------------------------------------------------------

    def hub_to_ros(self, rate, count, bridge="node", sample_rss=False):
        """The bridge between the load hub and a subscriber on both topics."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", RECV_ALL, RECV_CHANNEL)
            subscriber.expect(r"subscribed", 20)
            hub, process, _ = self.hub_with_bridge(master, env, bridge)
            try:
                subscriber.expect(r"ready", 20)
                rss = []
                sampler = (lambda: rss.append(memory_mb(process.pid, "VmRSS"))) if sample_rss else None
                cpu_before = cpu_seconds(process.pid)
                threads_before = thread_counters(process.pid)
                rss_before = memory_mb(process.pid, "VmRSS")
                hub.send("send %g %d 1" % (rate, count))
                sent = hub.expect(r"sent (.*)", wait_s(rate, count), on_wait=sampler)
                time.sleep(DRAIN_S)
                self._still_running(process, bridge)
                cpu = cpu_seconds(process.pid) - cpu_before
                threads = per_thread(threads_before, thread_counters(process.pid), count)
                hwm = memory_mb(process.pid, "VmHWM")
                rss_after = memory_mb(process.pid, "VmRSS")
                topics = subscriber_report(subscriber)
            finally:
                for peer in (hub, subscriber):
                    peer.stop()
                stop_process(process)
        result = self._result(count, parse_fields(sent.group(1)), topics[RECV_ALL], topics[RECV_CHANNEL], cpu)
        result.update(hwm_mb=hwm, rss_before_mb=rss_before, rss_after_mb=rss_after, threads=threads)
        if sample_rss:
            result.update(rss_samples=rss)
        return result

    def ceiling_hub_to_ros(self, rate, count):
        """A plain roscpp publisher of the same two messages per frame, queue 5."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", CEILING_ALL, CEILING_CHANNEL)
            publisher = self.peer(env, "bench_frame_publisher", CEILING_ALL, CEILING_CHANNEL)
            try:
                subscriber.expect(r"ready", 20)
                publisher.expect(r"ready", 20)
                cpu_before = cpu_seconds(publisher.pid)
                publisher.send("send %g %d 1" % (rate, count))
                sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
                time.sleep(DRAIN_S)
                cpu = cpu_seconds(publisher.pid) - cpu_before
                topics = subscriber_report(subscriber)
            finally:
                for peer in (publisher, subscriber):
                    peer.stop()
        result = self._result(count, parse_fields(sent.group(1)), topics[CEILING_ALL], topics[CEILING_CHANNEL], cpu)
        result.update(hwm_mb=NAN)
        return result

    @staticmethod
    def _result(count, sent, on_all, on_channel, cpu):
        # roscpp drops the oldest frame of a full queue, so the last frame always
        # arrives: the rate up to its arrival is the rate the frames went through,
        # and at "max" the rate at which the bridge took them off the WebSocket.
        span_s = (on_all["last_ns"] - sent["start_ns"]) / 1e9
        return dict(count=count, sent_rate=sent["rate"], through_rate=count / span_s if span_s > 0 else NAN,
                    share_all=on_all["count"] / count,
                    share_channel=on_channel["count"] / count, p50_all=on_all["p50_us"], p99_all=on_all["p99_us"],
                    p50_channel=on_channel["p50_us"], p99_channel=on_channel["p99_us"],
                    cpu_per_100k=cpu / count * 100000)

    # ---- bursts: the node's queue size ----------------------------------------------

    def burst(self, queue_size, rate, count, with_rospy):
        """The node started with `_queue_size:=queue_size` between the load hub and a
        roscpp subscriber (and a rospy one) on com_recv_tsl_all."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscribers = {"roscpp": self.peer(env, "bench_frame_subscriber", RECV_ALL)}
            if with_rospy:
                subscribers["rospy"] = Peer(["/usr/bin/python3", ROSPY_SUBSCRIBER, RECV_ALL], env, self.log_dir)
            hub = process = None
            try:
                for subscriber in subscribers.values():
                    subscriber.expect(r"subscribed", 20)
                hub, process, _ = self.hub_with_bridge(master, env, "node",
                                                       arguments=("_queue_size:=%d" % queue_size,))
                for subscriber in subscribers.values():
                    subscriber.expect(r"ready", 20)
                cpu_before = cpu_seconds(process.pid)
                hub.send("send %g %d 1" % (rate, count))
                sent = parse_fields(hub.expect(r"sent (.*)", wait_s(rate, count)).group(1))
                # The rospy subscriber may still be reading what the socket buffers hold.
                time.sleep(DRAIN_S * (5 if with_rospy else 1))
                self._still_running(process, "node")
                cpu = cpu_seconds(process.pid) - cpu_before
                topics = {name: subscriber_report(subscriber)[RECV_ALL] for name, subscriber in subscribers.items()}
            finally:
                for peer in [hub, *subscribers.values()]:
                    if peer:
                        peer.stop()
                if process:
                    stop_process(process)
        result = dict(count=count, sent_rate=sent["rate"], cpu_per_100k=cpu / count * 100000)
        for name, on_all in topics.items():
            result.update({"received_" + name: on_all["count"], "share_" + name: on_all["count"] / count,
                           "out_of_order_" + name: on_all["out_of_order"]})
        return result

    # ---- ROS -> hub -------------------------------------------------------------

    def ros_to_hub(self, rate, count, bridge="node"):
        with RosMaster() as master:
            env = base_env(master.uri)
            hub, process, _ = self.hub_with_bridge(master, env, bridge)
            publisher = self.peer(env, "bench_frame_publisher", SEND)
            try:
                publisher.expect(r"ready", 20)
                cpu_before = cpu_seconds(process.pid)
                threads_before = thread_counters(process.pid)
                publisher.send("send %g %d 1" % (rate, count))
                sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
                time.sleep(DRAIN_S)
                self._still_running(process, bridge)
                cpu = cpu_seconds(process.pid) - cpu_before
                threads_after = thread_counters(process.pid)
                hwm = memory_mb(process.pid, "VmHWM")
                hub.send("stats")
                received = parse_fields(hub.expect(r"received (.*)", 30).group(1))
            finally:
                for peer in (publisher, hub):
                    peer.stop()
                stop_process(process)
        # Frames dropped in roscpp's queues never reach the bridge's code: count the ones it relayed.
        # Below 10,000 the 10 ms ticks of /proc/PID/stat say nothing.
        relayed = received["count"] if received["count"] >= 10000 else NAN
        return dict(count=count, sent_rate=parse_fields(sent.group(1))["rate"], share=received["count"] / count,
                    p50=received["p50_us"], p99=received["p99_us"], cpu_per_100k=cpu / relayed * 100000, hwm_mb=hwm,
                    threads=per_thread(threads_before, threads_after, received["count"]))

    def ceiling_ros_to_hub(self, rate, count):
        """The same publisher straight to a roscpp subscriber with the node's queue size."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", "--queue", "5", CEILING_SEND)
            publisher = self.peer(env, "bench_frame_publisher", CEILING_SEND)
            try:
                subscriber.expect(r"ready", 20)
                publisher.expect(r"ready", 20)
                publisher.send("send %g %d 1" % (rate, count))
                sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
                time.sleep(DRAIN_S)
                received = subscriber_report(subscriber)[CEILING_SEND]
            finally:
                for peer in (publisher, subscriber):
                    peer.stop()
        return dict(count=count, sent_rate=parse_fields(sent.group(1))["rate"], share=received["count"] / count,
                    p50=received["p50_us"], p99=received["p99_us"], cpu_per_100k=NAN, hwm_mb=NAN)

    # ---- start-up ---------------------------------------------------------------

    def start_up_ms(self, bridge="node"):
        """Process start to the first frame on com_recv_tsl_all, with the hub streaming
        2,000 frames/s from the moment the WebSocket opens."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", RECV_ALL)
            subscriber.expect(r"subscribed", 20)
            hub, process, started = self.hub_with_bridge(master, env, bridge,
                                                         before_bridge=lambda hub: hub.send("send 2000 20000 1"))
            try:
                first = self._first_frame_ns(subscriber, RECV_ALL)
            finally:
                for peer in (hub, subscriber):
                    peer.stop()
                stop_process(process)
        return (first - started) / 1e6 if first else NAN

    def ceiling_start_up_ms(self):
        """The same figure for a plain roscpp publisher that sends 2,000 frames/s from
        the moment it has advertised: what the subscriber's own connection set-up
        (requestTopic and the TCPROS handshake, paced by roscpp's 100 ms XML-RPC
        ticks) costs any publisher."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", CEILING_ALL)
            subscriber.expect(r"subscribed", 20)
            started = time.monotonic_ns()
            publisher = self.peer(env, "bench_frame_publisher", "--send-at-start", "2000", "20000", CEILING_ALL)
            try:
                first = self._first_frame_ns(subscriber, CEILING_ALL)
            finally:
                for peer in (publisher, subscriber):
                    peer.stop()
        return (first - started) / 1e6 if first else NAN

    @staticmethod
    def _first_frame_ns(subscriber, topic):
        subscriber.expect(r"ready", 20)
        deadline = time.monotonic() + 10
        first = 0
        while not first and time.monotonic() < deadline:
            time.sleep(0.2)
            first = subscriber_report(subscriber)[topic]["first_ns"]
        return first


# ---- rounds ---------------------------------------------------------------------

def attempt(what, run):
    """One run's figures, or its failure as {"error": ...}: a failed run costs its
    round that figure, not the whole benchmark."""
    try:
        result = run()
    except (RuntimeError, KeyError, OSError) as e:
        print("  %s FAILED: %s" % (what, e), file=sys.stderr)
        return {"error": str(e)}
    if isinstance(result, dict):
        shown = {key: round(value, 4) for key, value in result.items() if isinstance(value, float)}
    else:
        shown = round(result, 1)
    print("  %s: %s" % (what, shown), file=sys.stderr)
    return result


def alternated(repeat, label, run, pair=BRIDGES):
    """`repeat` rounds of the pair (node and anchor unless told), the order flipped every round."""
    rounds = []
    for i in range(repeat):
        order = pair if i % 2 == 0 else pair[::-1]
        entry = {"order": list(order)}
        for bridge in order:
            entry[bridge] = attempt("%s round %d %s" % (label, i + 1, bridge), lambda: run(bridge))
        rounds.append(entry)
    return rounds


def figure(runs, key):
    """A figure's values over the runs that have it."""
    values = [run[key] for run in runs if key in run]
    return [v for v in values if v == v]


def ratios(rounds, key, pair=BRIDGES):
    """The first of the pair over the second (node/anchor unless told) for one figure, taken within each round."""
    out = []
    for entry in rounds:
        top, bottom = entry[pair[0]].get(key, NAN), entry[pair[1]].get(key, NAN)
        if top == top and bottom == bottom and bottom > 0:
            out.append(top / bottom)
    return out


def no_nan(value):
    """JSON has no NaN: a figure that could not be taken is null."""
    if isinstance(value, float) and value != value:
        return None
    if isinstance(value, dict):
        return {key: no_nan(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [no_nan(item) for item in value]
    return value


def median(values):
    return statistics.median(values) if values else NAN


# ---- tables ---------------------------------------------------------------------

def fmt(value, digits=0):
    if value != value:  # nan
        return "–"
    return "{:,.{}f}".format(value, digits)


def spread(values, digits=0, prefix=""):
    """Median and, over several rounds, the spread: "0.951 (0.902–0.968)"."""
    if not values:
        return "–"
    text = prefix + fmt(statistics.median(values), digits)
    low, high = fmt(min(values), digits), fmt(max(values), digits)
    return text + (" (%s–%s)" % (low, high) if low != high else "")


def failures(rounds, pair=BRIDGES):
    return sum(1 for entry in rounds for bridge in pair if "error" in entry[bridge])


# What a table sets side by side: the two runs of each round (their keys in a round
# entry), their names in the table, and the labels of the ratio's and the ceiling's rows.
Comparison = collections.namedtuple("Comparison", "pair names ratio ceiling")
NODE_VS_ANCHOR = Comparison(BRIDGES, {bridge: bridge for bridge in BRIDGES}, "node/anchor", "ceiling")


def table_heading(what, versus, repeat, ceiling):
    return "### %s (%s, %d alternated round%s; ceiling: %s, one run)\n" % (
        what, versus, repeat, "" if repeat == 1 else "s", ceiling)


def hub_table(rows, heading, versus=NODE_VS_ANCHOR):
    out = [heading,
           "| offered frames/s | run | sent frames/s | through frames/s | share tsl_all | share channel "
           "| p50 µs tsl_all | p99 µs tsl_all | p99 µs channel | CPU s per 100k frames | peak RSS MB |",
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        label, rounds, pair = row["label"], row["rounds"], versus.pair
        for bridge in pair:
            runs = [entry[bridge] for entry in rounds]
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, versus.names[bridge], spread(figure(runs, "sent_rate")), spread(figure(runs, "through_rate")),
                spread(figure(runs, "share_all"), 3), spread(figure(runs, "share_channel"), 3),
                spread(figure(runs, "p50_all")), spread(figure(runs, "p99_all")),
                spread(figure(runs, "p99_channel")), spread(figure(runs, "cpu_per_100k"), 2),
                spread(figure(runs, "hwm_mb"), 1)))
        out.append("| %s | %s | | %s | %s | %s | | %s | %s | %s | |" % (
            label, versus.ratio, spread(ratios(rounds, "through_rate", pair), 2, "×"),
            spread(ratios(rounds, "share_all", pair), 3), spread(ratios(rounds, "share_channel", pair), 3),
            spread(ratios(rounds, "p99_all", pair), 2, "×"), spread(ratios(rounds, "p99_channel", pair), 2, "×"),
            spread(ratios(rounds, "cpu_per_100k", pair), 2, "×")))
        c = row["ceiling"]
        if "error" in c:
            out.append("| %s | %s | failed | | | | | | | | |" % (label, versus.ceiling))
        else:
            out.append("| %s | %s | %s | %s | %.3f | %.3f | %s | %s | %s | %.2f | – |" % (
                label, versus.ceiling, fmt(c["sent_rate"]), fmt(c["through_rate"]), c["share_all"],
                c["share_channel"], fmt(c["p50_all"]), fmt(c["p99_all"]), fmt(c["p99_channel"]), c["cpu_per_100k"]))
    return out + failure_note(rows, versus.pair) + [""]


def send_table(rows, heading, versus=NODE_VS_ANCHOR):
    out = [heading,
           "| offered frames/s | run | published frames/s | share received | p50 µs | p99 µs "
           "| CPU s per 100k frames relayed | peak RSS MB |",
           "|---|---|---|---|---|---|---|---|"]
    for row in rows:
        label, rounds, pair = row["label"], row["rounds"], versus.pair
        for bridge in pair:
            runs = [entry[bridge] for entry in rounds]
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, versus.names[bridge], spread(figure(runs, "sent_rate")), spread(figure(runs, "share"), 3),
                spread(figure(runs, "p50")), spread(figure(runs, "p99")), spread(figure(runs, "cpu_per_100k"), 2),
                spread(figure(runs, "hwm_mb"), 1)))
        out.append("| %s | %s | | %s | | %s | %s | |" % (
            label, versus.ratio, spread(ratios(rounds, "share", pair), 3),
            spread(ratios(rounds, "p99", pair), 2, "×"), spread(ratios(rounds, "cpu_per_100k", pair), 2, "×")))
        c = row["ceiling"]
        if "error" in c:
            out.append("| %s | %s | failed | | | | | |" % (label, versus.ceiling))
        else:
            out.append("| %s | %s | %s | %.3f | %s | %s | – | – |" % (
                label, versus.ceiling, fmt(c["sent_rate"]), c["share"], fmt(c["p50"]), fmt(c["p99"])))
    return out + failure_note(rows, versus.pair) + [""]


def burst_table(rows, repeat):
    out = ["### Bursts and queue size (node with _queue_size:=N: 1000, bridge.launch's default, beside the queue "
           "of five and a queue of 10,000; %d round%s, the order reversed every round)\n"
           % (repeat, "" if repeat == 1 else "s"),
           "| load | queue | frames | roscpp: received | roscpp: share | roscpp: out of order | rospy: received "
           "| rospy: share | rospy: out of order | sent frames/s |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    pair = tuple(name for name, _ in QUEUES)
    for row in rows:
        for name, size in QUEUES:
            runs = [entry[name] for entry in row["rounds"]]
            cells = []
            for peer in ("roscpp", "rospy"):
                if any("received_" + peer in run for run in runs):
                    cells += [spread(figure(runs, "received_" + peer)), spread(figure(runs, "share_" + peer), 4),
                              spread(figure(runs, "out_of_order_" + peer))]
                else:
                    cells += ["", "", ""]
            out.append("| %s | %d | %s | %s | %s |" % (row["label"], size, fmt(row["frames"]), " | ".join(cells),
                                                       spread(figure(runs, "sent_rate"))))
    return out + failure_note(rows, pair) + [""]


def failure_note(rows, pair=BRIDGES):
    failed = sum(failures(row["rounds"], pair) for row in rows)
    return ["", "%d run%s failed and %s left out; see results.json." % (
        failed, "" if failed == 1 else "s", "is" if failed == 1 else "are")] if failed else []


def target_rows(hub_rows, send_rows):
    """The medians of the per-round ratios against the issue's targets."""
    out = []

    def check(what, values, limit, at_least, digits, prefix=""):
        if not values:
            out.append("| %s | – | no figure |" % what)
            return
        met = median(values) >= limit if at_least else median(values) <= limit
        out.append("| %s | %s | %s |" % (what, spread(values, digits, prefix), "met" if met else "**not met**"))

    for row in hub_rows:
        label, rounds = row["label"], row["rounds"]
        if row["rate"] == 0:
            intake = figure([entry["node"] for entry in rounds], "through_rate")
            check("hub→ROS max: node intake ≥ 150,000 frames/s", intake, 150000, True, 0)
            continue
        check("hub→ROS %s: share tsl_all ≥ 0.95 × anchor" % label, ratios(rounds, "share_all"), 0.95, True, 3)
        check("hub→ROS %s: share channel ≥ 0.95 × anchor" % label, ratios(rounds, "share_channel"), 0.95, True, 3)
        check("hub→ROS %s: p99 tsl_all ≤ 2 × anchor" % label, ratios(rounds, "p99_all"), 2, False, 2, "×")
        check("hub→ROS %s: p99 channel ≤ 2 × anchor" % label, ratios(rounds, "p99_channel"), 2, False, 2, "×")
        check("hub→ROS %s: CPU per frame ≤ 1.1 × anchor" % label, ratios(rounds, "cpu_per_100k"), 1.1, False, 2,
              "×")
    for row in send_rows:
        label, rounds = row["label"], row["rounds"]
        check("ROS→hub %s: share ≥ 0.95 × anchor" % label, ratios(rounds, "share"), 0.95, True, 3)
        check("ROS→hub %s: p99 ≤ 2 × anchor" % label, ratios(rounds, "p99"), 2, False, 2, "×")
    if not out:
        return []
    return ["### Against the targets (node/anchor within each round: median (min–max))\n",
            "| target | node/anchor | |", "|---|---|---|"] + out + [""]


def start_up_rows(start_ups):
    names = {"node": "node", "anchor": "anchor (reference)", "ceiling": "ceiling: plain roscpp publisher (reference)"}
    rows = []
    for key, runs in start_ups.items():
        values = [v for v in runs if isinstance(v, float) and v == v]
        rows.append("| %s: start to first frame on tsl_all, ms (%d of %d runs: median (min–max)) | %s |" % (
            names[key], len(values), len(runs), spread(values)))
    return rows


def soak_rows(soak, soak_s):
    if "error" in soak:
        return ["| soak %.0f s at 8,000 frames/s | failed: %s |" % (soak_s, soak["error"])]
    samples = soak["rss_samples"] or [soak["rss_before_mb"]]
    # Ten readings spread over the run show a trend that start and end alone would hide.
    tenths = [samples[min(len(samples) - 1, len(samples) * i // 10)] for i in range(10)] + [samples[-1]]
    return [
        "| soak %.0f s at 8,000 frames/s: node RSS MB at start / min / max during / end, peak (VmHWM) "
        "| %.1f / %.1f / %.1f / %.1f, %.1f |" % (
            soak_s, soak["rss_before_mb"], min(samples), max(samples), soak["rss_after_mb"], soak["hwm_mb"]),
        "| soak: node RSS MB at each tenth of the run | %s |" % " / ".join("%.2f" % v for v in tenths),
        "| soak: share tsl_all / channel, p50 / p99 µs (all) | %.4f / %.4f, %s / %s |" % (
            soak["share_all"], soak["share_channel"], fmt(soak["p50_all"]), fmt(soak["p99_all"])),
    ]


# ---- main -----------------------------------------------------------------------

SCENARIOS = ("hub", "send", "startup", "soak", "dds-hub", "dds-send", "burst")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--bridge", help="the node binary (default: tessel_bridge in --bin-dir)")
    parser.add_argument("--anchor", help="the anchor binary (default: bench_anchor_bridge in --bin-dir)")
    parser.add_argument("--dds-bridge", help="the DDS bridge (default: tessel_bridge_dds in --bin-dir)")
    parser.add_argument("--quick", action="store_true", help="a fifth of the frames, a 20 s soak")
    parser.add_argument("--repeat", type=int, default=3, help="alternated rounds of node and anchor (default: 3)")
    parser.add_argument("--soak", type=float, default=120.0, help="seconds of the soak at 8,000 frames/s")
    parser.add_argument("--only", default=",".join(SCENARIOS),
                        help="comma-separated scenarios to run, of %s (default: all)" % ", ".join(SCENARIOS))
    args = parser.parse_args()
    only = set(args.only.split(","))
    if not only <= set(SCENARIOS):
        parser.error("unknown scenario in --only: %s" % ", ".join(sorted(only - set(SCENARIOS))))
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    scale = 0.2 if args.quick else 1.0
    soak_s = 20.0 if args.quick and args.soak == 120.0 else args.soak

    log_dir = tempfile.mkdtemp(prefix="tessel_bench_")
    bridges = dict(node=args.bridge or os.path.join(args.bin_dir, "tessel_bridge"),
                   anchor=args.anchor or os.path.join(args.bin_dir, "bench_anchor_bridge"))
    bench = Bench(args.bin_dir, bridges, log_dir)
    load_start = os.getloadavg()
    began = time.monotonic()
    results = dict(arguments=vars(args), bridges=bridges, cpus=os.cpu_count(), load_start=load_start)
    results_path = os.path.join(log_dir, "results.json")

    def save():
        # After every scenario, so that a later failure loses nothing.
        with open(results_path, "w") as f:
            json.dump(no_nan(results), f, indent=1)

    def n(frames):
        return int(frames * scale)

    out = []
    hub_rows, send_rows = [], []
    if "hub" in only:
        results["hub"] = hub_rows
        for label, rate, frames in HUB_RATES:
            print("hub->ROS at %s frames/s ..." % label, file=sys.stderr)
            rounds = alternated(args.repeat, "hub->ROS %s" % label,
                                lambda bridge: bench.hub_to_ros(rate, n(frames), bridge))
            # At "max" the ceiling publishes at the node's intake, so that both offer the subscriber the same rate.
            intake = median(figure([e["node"] for e in rounds], "through_rate"))
            ceiling_rate = rate or (round(intake) if intake == intake else 0)
            ceiling = attempt("hub->ROS %s ceiling" % label, lambda: bench.ceiling_hub_to_ros(ceiling_rate, n(frames)))
            hub_rows.append(dict(label=label, rate=rate, frames=n(frames), ceiling=ceiling, rounds=rounds))
            save()
        out += hub_table(hub_rows, table_heading("Hub to ROS", "node vs. anchor", args.repeat, "plain roscpp"))

    if "send" in only:
        results["send"] = send_rows
        for label, rate, frames in SEND_RATES:
            print("ROS->hub at %s ..." % label, file=sys.stderr)
            rounds = alternated(args.repeat, "ROS->hub %s" % label,
                                lambda bridge: bench.ros_to_hub(rate, n(frames), bridge))
            ceiling = attempt("ROS->hub %s ceiling" % label, lambda: bench.ceiling_ros_to_hub(rate, n(frames)))
            send_rows.append(dict(label=label, rate=rate, frames=n(frames), ceiling=ceiling, rounds=rounds))
            save()
        out += send_table(send_rows, table_heading("ROS to hub", "publisher on com_send_tsl; node vs. anchor",
                                                   args.repeat, "the same publisher to a roscpp subscriber, queue 5"))

    out += target_rows(hub_rows, send_rows)

    if "burst" in only:
        burst_rows = results["burst"] = []
        for label, rate, frames, with_rospy in BURSTS:
            print("bursts: %s, %d frames ..." % (label, n(frames)), file=sys.stderr)
            sizes = dict(QUEUES)
            rounds = alternated(args.repeat, "burst %s" % label,
                                lambda name: bench.burst(sizes[name], rate, n(frames), with_rospy),
                                pair=tuple(sizes))
            burst_rows.append(dict(label=label, rate=rate, frames=n(frames), rounds=rounds))
            save()
        out += burst_table(burst_rows, args.repeat)

    dds_binary = args.dds_bridge or os.path.join(args.bin_dir, "tessel_bridge_dds")
    if only & {"dds-hub", "dds-send"}:
        if os.path.exists(dds_binary):
            import dds_bench  # here, not at the top: it imports this module
            out += dds_bench.run_scenarios(bench, dds_binary, only, args.repeat, n, results, save)
        else:
            out += ["DDS scenarios left out: %s is not built (no Cyclone DDS)." % dds_binary, ""]

    figures = []
    if "startup" in only:
        print("start-up ...", file=sys.stderr)
        start_ups = {"node": [], "anchor": [], "ceiling": []}
        for i in range(START_UP_RUNS):
            for bridge in (BRIDGES if i % 2 == 0 else BRIDGES[::-1]):
                start_ups[bridge].append(attempt("start-up %s" % bridge, lambda: bench.start_up_ms(bridge)))
        start_ups["ceiling"] = [attempt("start-up ceiling", bench.ceiling_start_up_ms) for _ in range(START_UP_RUNS)]
        results["start_up_ms"] = start_ups
        save()
        figures += start_up_rows(start_ups)
    if "soak" in only:
        print("soak for %.0f s at 8,000 frames/s ..." % soak_s, file=sys.stderr)
        soak = attempt("soak", lambda: bench.hub_to_ros(8000, int(8000 * soak_s), sample_rss=True))
        results["soak"] = soak
        save()
        figures += soak_rows(soak, soak_s)
    if figures:
        out += ["### Start-up and memory\n", "| figure | value |", "|---|---|"] + figures + [""]

    load_end = os.getloadavg()
    results.update(load_end=load_end, seconds=time.monotonic() - began)
    save()
    out.append("Machine: %d CPUs; load average %.2f at start, %.2f at end; %.0f s in all. "
               "Raw figures of every run: %s" % (
        os.cpu_count(), load_start[0], load_end[0], time.monotonic() - began, results_path))
    print("\n".join(out))


if __name__ == "__main__":
    main()
