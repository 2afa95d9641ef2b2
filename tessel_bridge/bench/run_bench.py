#!/usr/bin/env python3
"""End-to-end benchmark of the node: the real binary between a load hub and roscpp
peers, each scenario with its own rosmaster on a free loopback port, and the same
load through plain roscpp (the ceiling) for comparison. Prints one Markdown table.

Usage: run_bench.py --bin-dir DEVEL/lib/tessel_bridge [--quick] [--soak SECONDS]

Not a test: it asserts nothing and only reports figures. Scenarios:
  hub->ROS   offered 8k, 20k, 50k frames/s and as fast as the hub can send; share of
             frames on com_recv_tsl_all and on the channel topic, latency from the
             hub's send to the subscriber's callback; the ceiling is a roscpp node
             publishing the same two messages per frame with the same queue size.
  ROS->hub   offered 8k frames/s and as fast as a roscpp publisher can; share and
             latency at the hub; the ceiling is the same publisher to a roscpp
             subscriber with the node's queue size.
  start-up   process start to the first frame on com_recv_tsl_all, hub and master up;
             the ceiling is a roscpp publisher sending from the moment it advertises.
  soak       resident memory over a long run at 8k frames/s.
"""

import argparse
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
    def __init__(self, bin_dir, bridge, log_dir):
        self.bin_dir = bin_dir
        self.bridge = bridge
        self.log_dir = log_dir

    def tool(self, name):
        return os.path.join(self.bin_dir, name)

    def peer(self, env, *argv):
        return Peer([self.tool(argv[0]), *argv[1:]], env, self.log_dir)

    def start_node(self, env):
        err = open(os.path.join(self.log_dir, "node.%d.err" % time.monotonic_ns()), "wb")
        return subprocess.Popen([self.bridge], env=env, stdout=subprocess.DEVNULL, stderr=err)

    def hub_with_node(self, master, env, before_node=None):
        hub = self.peer(env, "tessel_load_hub")
        port = int(hub.expect(r"listening on [\d.]+:(\d+)", 10).group(1))
        master.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % port)
        if before_node:
            before_node(hub)
        started = time.monotonic_ns()
        node = self.start_node(env)
        hub.expect(r"connected", 20)
        return hub, node, started

    # ---- hub -> ROS -------------------------------------------------------------

    def hub_to_ros(self, rate, count, sample_rss=False):
        """The node between the load hub and a subscriber on both topics."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", RECV_ALL, RECV_CHANNEL)
            subscriber.expect(r"subscribed", 20)
            hub, node, _ = self.hub_with_node(master, env)
            try:
                subscriber.expect(r"ready", 20)
                rss = []
                sampler = (lambda: rss.append(memory_mb(node.pid, "VmRSS"))) if sample_rss else None
                cpu_before = cpu_seconds(node.pid)
                rss_before = memory_mb(node.pid, "VmRSS")
                hub.send("send %g %d 1" % (rate, count))
                sent = hub.expect(r"sent (.*)", wait_s(rate, count), on_wait=sampler)
                time.sleep(DRAIN_S)
                if node.poll() is not None:
                    raise RuntimeError("the node ended with status %s" % node.returncode)
                cpu = cpu_seconds(node.pid) - cpu_before
                hwm = memory_mb(node.pid, "VmHWM")
                rss_after = memory_mb(node.pid, "VmRSS")
                topics = subscriber_report(subscriber)
            finally:
                for peer in (hub, subscriber):
                    peer.stop()
                node.terminate()
                node.wait()
        result = self._result(count, parse_fields(sent.group(1)), topics[RECV_ALL], topics[RECV_CHANNEL], cpu)
        result.update(hwm_mb=hwm, rss_before_mb=rss_before, rss_after_mb=rss_after, rss_samples=rss)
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
        return self._result(count, parse_fields(sent.group(1)), topics[CEILING_ALL], topics[CEILING_CHANNEL], cpu)

    @staticmethod
    def _result(count, sent, on_all, on_channel, cpu):
        # roscpp drops the oldest frame of a full queue, so the last frame always
        # arrives: the rate up to its arrival is the rate the frames went through.
        span_s = (on_all["last_ns"] - sent["start_ns"]) / 1e9
        return dict(count=count, sent_rate=sent["rate"], through_rate=count / span_s if span_s > 0 else float("nan"),
                    share_all=on_all["count"] / count,
                    share_channel=on_channel["count"] / count, p50_all=on_all["p50_us"], p99_all=on_all["p99_us"],
                    p50_channel=on_channel["p50_us"], p99_channel=on_channel["p99_us"],
                    cpu_per_100k=cpu / count * 100000)

    # ---- ROS -> hub -------------------------------------------------------------

    def ros_to_hub(self, rate, count):
        with RosMaster() as master:
            env = base_env(master.uri)
            hub, node, _ = self.hub_with_node(master, env)
            publisher = self.peer(env, "bench_frame_publisher", SEND)
            try:
                publisher.expect(r"ready", 20)
                cpu_before = cpu_seconds(node.pid)
                publisher.send("send %g %d 1" % (rate, count))
                sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
                time.sleep(DRAIN_S)
                if node.poll() is not None:
                    raise RuntimeError("the node ended with status %s" % node.returncode)
                cpu = cpu_seconds(node.pid) - cpu_before
                hwm = memory_mb(node.pid, "VmHWM")
                hub.send("stats")
                received = parse_fields(hub.expect(r"received (.*)", 30).group(1))
            finally:
                for peer in (publisher, hub):
                    peer.stop()
                node.terminate()
                node.wait()
        # Frames dropped in roscpp's queues never reach the node's code: count the ones it relayed.
        # Below 10,000 the 10 ms ticks of /proc/PID/stat say nothing.
        relayed = received["count"] if received["count"] >= 10000 else float("nan")
        return dict(count=count, sent_rate=parse_fields(sent.group(1))["rate"], share=received["count"] / count,
                    p50=received["p50_us"], p99=received["p99_us"], cpu_per_100k=cpu / relayed * 100000, hwm_mb=hwm)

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
                    p50=received["p50_us"], p99=received["p99_us"], cpu_per_100k=float("nan"), hwm_mb=float("nan"))

    # ---- start-up ---------------------------------------------------------------

    def start_up_ms(self):
        """Process start to the first frame on com_recv_tsl_all, with the hub streaming
        2,000 frames/s from the moment the WebSocket opens."""
        with RosMaster() as master:
            env = base_env(master.uri)
            subscriber = self.peer(env, "bench_frame_subscriber", RECV_ALL)
            subscriber.expect(r"subscribed", 20)
            hub, node, started = self.hub_with_node(master, env,
                                                    before_node=lambda hub: hub.send("send 2000 20000 1"))
            try:
                first = self._first_frame_ns(subscriber, RECV_ALL)
            finally:
                for peer in (hub, subscriber):
                    peer.stop()
                node.terminate()
                node.wait()
        return (first - started) / 1e6 if first else float("nan")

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
        return (first - started) / 1e6 if first else float("nan")

    @staticmethod
    def _first_frame_ns(subscriber, topic):
        subscriber.expect(r"ready", 20)
        deadline = time.monotonic() + 10
        first = 0
        while not first and time.monotonic() < deadline:
            time.sleep(0.2)
            first = subscriber_report(subscriber)[topic]["first_ns"]
        return first


def fmt(value, digits=0):
    if value != value:  # nan
        return "–"
    return "{:,.{}f}".format(value, digits)


def progress(row):
    """Each scenario's figures as they come, so that a failed later one loses nothing."""
    label, ceiling, node = row
    for run, result in (("ceiling", ceiling), ("node", node)):
        shown = {key: round(value, 4) for key, value in result.items() if isinstance(value, float)}
        print("  %s %s: %s" % (label, run, shown), file=sys.stderr)


SCENARIOS = ("hub", "send", "startup", "soak")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--bridge", help="the node binary (default: tessel_bridge in --bin-dir)")
    parser.add_argument("--quick", action="store_true", help="a fifth of the frames, a 20 s soak")
    parser.add_argument("--soak", type=float, default=120.0, help="seconds of the soak at 8,000 frames/s")
    parser.add_argument("--only", default=",".join(SCENARIOS),
                        help="comma-separated scenarios to run, of %s (default: all)" % ", ".join(SCENARIOS))
    args = parser.parse_args()
    only = set(args.only.split(","))
    if not only <= set(SCENARIOS):
        parser.error("unknown scenario in --only: %s" % ", ".join(sorted(only - set(SCENARIOS))))
    scale = 0.2 if args.quick else 1.0
    soak_s = 20.0 if args.quick and args.soak == 120.0 else args.soak

    log_dir = tempfile.mkdtemp(prefix="tessel_bench_")
    bench = Bench(args.bin_dir, args.bridge or os.path.join(args.bin_dir, "tessel_bridge"), log_dir)
    load_start = os.getloadavg()
    began = time.monotonic()

    def n(frames):
        return int(frames * scale)

    out = []
    if "hub" in only:
        hub_rows = []
        for label, rate, frames in (("8,000", 8000, 80000), ("20,000", 20000, 160000), ("50,000", 50000, 300000)):
            print("hub->ROS at %s frames/s ..." % label, file=sys.stderr)
            hub_rows.append((label, bench.ceiling_hub_to_ros(rate, n(frames)), bench.hub_to_ros(rate, n(frames))))
            progress(hub_rows[-1])
        print("hub->ROS as fast as the hub can send ...", file=sys.stderr)
        bridge_max = bench.hub_to_ros(0, n(400000))
        ceiling_max = bench.ceiling_hub_to_ros(round(bridge_max["through_rate"]), n(400000))
        hub_rows.append(("max", ceiling_max, bridge_max))
        progress(hub_rows[-1])
        out += hub_table(hub_rows)

    if "send" in only:
        send_rows = []
        for label, rate, frames in (("8,000", 8000, 80000), ("max", 0, 200000)):
            print("ROS->hub at %s ..." % label, file=sys.stderr)
            send_rows.append((label, bench.ceiling_ros_to_hub(rate, n(frames)), bench.ros_to_hub(rate, n(frames))))
            progress(send_rows[-1])
        out += send_table(send_rows)

    figures = []
    if "startup" in only:
        print("start-up ...", file=sys.stderr)
        start_ups = [bench.start_up_ms() for _ in range(5)]
        ceiling_start_ups = [bench.ceiling_start_up_ms() for _ in range(5)]
        figures.append("| process start to first frame on tsl_all, ms (5 runs: median / max) | %.0f / %.0f |" % (
            statistics.median(start_ups), max(start_ups)))
        figures.append("| ceiling: plain roscpp publisher start to first frame, ms (5 runs: median / max) "
                       "| %.0f / %.0f |" % (statistics.median(ceiling_start_ups), max(ceiling_start_ups)))
    if "soak" in only:
        print("soak for %.0f s at 8,000 frames/s ..." % soak_s, file=sys.stderr)
        figures += soak_rows(bench.hub_to_ros(8000, int(8000 * soak_s), sample_rss=True), soak_s)
    if figures:
        out += ["### Start-up and memory\n", "| figure | value |", "|---|---|"] + figures + [""]

    load_end = os.getloadavg()
    out.append("Machine: %d CPUs; load average %.2f at start, %.2f at end; %.0f s in all. Logs: %s" % (
        os.cpu_count(), load_start[0], load_end[0], time.monotonic() - began, log_dir))
    print("\n".join(out))


def hub_table(rows):
    out = ["### Hub to ROS (node vs. plain-roscpp ceiling, two messages per frame, queue 5)\n",
           "| offered frames/s | run | sent frames/s | through frames/s | share tsl_all | share channel "
           "| p50 µs (all / ch) | p99 µs (all / ch) | CPU s per 100k frames | peak RSS MB |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for label, ceiling, node in rows:
        for run, r in (("ceiling", ceiling), ("node", node)):
            out.append("| %s | %s | %s | %s | %.4f | %.4f | %s / %s | %s / %s | %.2f | %s |" % (
                label, run, fmt(r["sent_rate"]), fmt(r["through_rate"]), r["share_all"], r["share_channel"],
                fmt(r["p50_all"]), fmt(r["p50_channel"]), fmt(r["p99_all"]), fmt(r["p99_channel"]),
                r["cpu_per_100k"], fmt(r.get("hwm_mb", float("nan")), 1)))
        out.append("| %s | node/ceiling | | | %.3f | %.3f | %+.0f / %+.0f | ×%.2f / ×%.2f | ×%.2f | |" % (
            label, node["share_all"] / max(ceiling["share_all"], 1e-9),
            node["share_channel"] / max(ceiling["share_channel"], 1e-9), node["p50_all"] - ceiling["p50_all"],
            node["p50_channel"] - ceiling["p50_channel"], node["p99_all"] / ceiling["p99_all"],
            node["p99_channel"] / ceiling["p99_channel"], node["cpu_per_100k"] / ceiling["cpu_per_100k"]))
    return out + [""]


def send_table(rows):
    out = ["### ROS to hub (publisher on com_send_tsl; ceiling: same publisher to a roscpp subscriber, queue 5)\n",
           "| offered frames/s | run | published frames/s | share received | p50 µs | p99 µs "
           "| node CPU s per 100k frames relayed | peak RSS MB |",
           "|---|---|---|---|---|---|---|---|"]
    for label, ceiling, node in rows:
        for run, r in (("ceiling", ceiling), ("node", node)):
            out.append("| %s | %s | %s | %.4f | %s | %s | %s | %s |" % (
                label, run, fmt(r["sent_rate"]), r["share"], fmt(r["p50"]), fmt(r["p99"]),
                fmt(r["cpu_per_100k"], 2), fmt(r["hwm_mb"], 1)))
    return out + [""]


def soak_rows(soak, soak_s):
    samples = soak["rss_samples"] or [soak["rss_before_mb"]]
    # Ten readings spread over the run show a trend that start and end alone would hide.
    tenths = [samples[min(len(samples) - 1, len(samples) * i // 10)] for i in range(10)] + [samples[-1]]
    return [
        "| soak %.0f s at 8,000 frames/s: RSS MB at start / min / max during / end, peak (VmHWM) "
        "| %.1f / %.1f / %.1f / %.1f, %.1f |" % (
            soak_s, soak["rss_before_mb"], min(samples), max(samples), soak["rss_after_mb"], soak["hwm_mb"]),
        "| soak: RSS MB at each tenth of the run | %s |" % " / ".join("%.2f" % v for v in tenths),
        "| soak: share tsl_all / channel, p50 / p99 µs (all) | %.4f / %.4f, %s / %s |" % (
            soak["share_all"], soak["share_channel"], fmt(soak["p50_all"]), fmt(soak["p99_all"])),
    ]


if __name__ == "__main__":
    main()
