"""The DDS scenarios of the end-to-end benchmark (run_bench.py --only dds-hub,dds-send):
tessel_bridge_dds between the load hub and bare Cyclone DDS peers
(bench_dds_frame_subscriber, bench_dds_frame_publisher), on the loopback interface
only, each run in a DDS domain of its own. In each round the DDS bridge and the ROS 1
node run one after the other under the same load hub programme (the order flipped
every round), so that the two adapters of the one core are compared on the same
machine state; a plain Cyclone DDS publisher of the same two messages per frame with
no hub (the DDS ceiling) runs once per rate.

  hub->DDS   offered 8k, 20k, 50k frames/s and as fast as the hub can send; share of
             frames on rt/tessel_topics/com_recv_tsl_all and on the channel topic,
             latency from the hub's send to the subscriber's take, CPU of the bridge.
  DDS->hub   a DDS publisher (reliable, keep last 5) on rt/tessel_topics/com_send_tsl
             at 8k frames/s and as fast as it can; share and latency at the hub.

Not a test: it reports figures only."""

import itertools
import os
import subprocess
import sys
import time

import run_bench
from run_bench import (DRAIN_S, HUB_RATES, NAN, RECV_ALL, RECV_CHANNEL, SEND_RATES, Bench, Comparison, alternated,
                       attempt, cpu_seconds, figure, median, memory_mb, parse_fields, per_thread, subscriber_report,
                       table_heading, thread_counters, wait_s)
from tessel_testing import base_env, stop_process

DDS_RECV_ALL = "rt" + RECV_ALL
DDS_RECV_CHANNEL = "rt" + RECV_CHANNEL
DDS_SEND = "rt/tessel_topics/com_send_tsl"
DDS_CEILING_ALL = "rt/bench/com_recv_tsl_all"
DDS_CEILING_CHANNEL = "rt/bench/com_recv_tsl_vehicle"
DDS_CEILING_SEND = "rt/bench/com_send_tsl"
# Cyclone on the loopback interface only, unicast discovery to 127.0.0.1: the
# process tests' configuration.
LOOPBACK = ('<CycloneDDS><Domain Id="any"><General><Interfaces><NetworkInterface address="127.0.0.1"/>'
            '</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>'
            '<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>30</MaxAutoParticipantIndex>'
            '<Peers><Peer address="127.0.0.1"/></Peers></Discovery></Domain></CycloneDDS>')
# Each run joins the next domain of 30..89: away from 0 (anyone's default) and from
# the process tests' 100..229, and never the one the run before left behind.
_domains = itertools.count(os.getpid() % 60)
# The bridge's endpoints are matched from both sides: after the peer's "ready",
# time for the bridge's side to match too before the first frame.
MATCH_SETTLE_S = 1.0
PAIR = ("dds", "ros1")


def dds_env():
    return base_env(None, CYCLONEDDS_URI=LOOPBACK, ROS_DOMAIN_ID=str(30 + next(_domains) % 60), ROS_MASTER_URI=None)


class DdsBench:
    """The DDS runs, on a Bench's peers and log directory; `binary` is tessel_bridge_dds
    (or a script that runs it, as count_instructions.py has it)."""

    def __init__(self, bench, binary):
        self.bench = bench
        self.binary = binary

    def hub_with_bridge(self, env):
        """The load hub, then tessel_bridge_dds pointed at it once it listens."""
        hub = self.bench.peer(env, "tessel_load_hub")
        port = int(hub.expect(r"listening on [\d.]+:(\d+)", 10).group(1))
        with open(os.path.join(self.bench.log_dir, "dds.%d.err" % time.monotonic_ns()), "wb") as err:
            process = subprocess.Popen([self.binary, "--can-hub-addr", "127.0.0.1:%d" % port], env=env,
                                       stdout=subprocess.DEVNULL, stderr=err)
        try:
            hub.expect(r"connected", 60)
        except RuntimeError:
            hub.stop()
            stop_process(process)
            raise
        return hub, process

    @staticmethod
    def _still_running(process):
        if process.poll() is not None:
            raise RuntimeError("tessel_bridge_dds ended with status %s" % process.returncode)

    def hub_to_dds(self, rate, count):
        """The bridge between the load hub and a DDS subscriber on both topics."""
        env = dds_env()
        subscriber = self.bench.peer(env, "bench_dds_frame_subscriber", DDS_RECV_ALL, DDS_RECV_CHANNEL)
        subscriber.expect(r"subscribed", 20)
        peers = [subscriber]
        process = None
        try:
            hub, process = self.hub_with_bridge(env)
            peers.append(hub)
            subscriber.expect(r"ready", 30)
            time.sleep(MATCH_SETTLE_S)
            cpu_before = cpu_seconds(process.pid)
            threads_before = thread_counters(process.pid)
            hub.send("send %g %d 1" % (rate, count))
            sent = hub.expect(r"sent (.*)", wait_s(rate, count))
            time.sleep(DRAIN_S)
            self._still_running(process)
            cpu = cpu_seconds(process.pid) - cpu_before
            threads = per_thread(threads_before, thread_counters(process.pid), count)
            hwm = memory_mb(process.pid, "VmHWM")
            topics = subscriber_report(subscriber)
        finally:
            for peer in peers:
                peer.stop()
            if process:
                stop_process(process)
        result = Bench._result(count, parse_fields(sent.group(1)), topics[DDS_RECV_ALL], topics[DDS_RECV_CHANNEL], cpu)
        result.update(hwm_mb=hwm, threads=threads)
        return result

    def ceiling_hub_to_dds(self, rate, count):
        """A plain Cyclone DDS publisher of the same two messages per frame, keep last 5."""
        env = dds_env()
        subscriber = self.bench.peer(env, "bench_dds_frame_subscriber", DDS_CEILING_ALL, DDS_CEILING_CHANNEL)
        publisher = self.bench.peer(env, "bench_dds_frame_publisher", DDS_CEILING_ALL, DDS_CEILING_CHANNEL)
        try:
            subscriber.expect(r"ready", 30)
            publisher.expect(r"ready", 30)
            time.sleep(MATCH_SETTLE_S)
            cpu_before = cpu_seconds(publisher.pid)
            publisher.send("send %g %d 1" % (rate, count))
            sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
            time.sleep(DRAIN_S)
            cpu = cpu_seconds(publisher.pid) - cpu_before
            topics = subscriber_report(subscriber)
        finally:
            for peer in (publisher, subscriber):
                peer.stop()
        result = Bench._result(count, parse_fields(sent.group(1)), topics[DDS_CEILING_ALL],
                               topics[DDS_CEILING_CHANNEL], cpu)
        result.update(hwm_mb=NAN)
        return result

    def dds_to_hub(self, rate, count):
        env = dds_env()
        hub, process = self.hub_with_bridge(env)
        peers = [hub]
        try:
            publisher = self.bench.peer(env, "bench_dds_frame_publisher", DDS_SEND)
            peers.append(publisher)
            publisher.expect(r"ready", 30)
            time.sleep(MATCH_SETTLE_S)
            cpu_before = cpu_seconds(process.pid)
            threads_before = thread_counters(process.pid)
            publisher.send("send %g %d 1" % (rate, count))
            sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
            time.sleep(DRAIN_S)
            self._still_running(process)
            cpu = cpu_seconds(process.pid) - cpu_before
            threads_after = thread_counters(process.pid)
            hwm = memory_mb(process.pid, "VmHWM")
            hub.send("stats")
            received = parse_fields(hub.expect(r"received (.*)", 30).group(1))
        finally:
            for peer in peers:
                peer.stop()
            stop_process(process)
        # As for the ROS 1 node: per frame relayed, and only from 10,000 of them (10 ms clock ticks).
        relayed = received["count"] if received["count"] >= 10000 else NAN
        return dict(count=count, sent_rate=parse_fields(sent.group(1))["rate"], share=received["count"] / count,
                    p50=received["p50_us"], p99=received["p99_us"], cpu_per_100k=cpu / relayed * 100000, hwm_mb=hwm,
                    threads=per_thread(threads_before, threads_after, received["count"]))

    def ceiling_dds_to_hub(self, rate, count):
        """The same publisher straight to a DDS subscriber with the bridge's history depth."""
        env = dds_env()
        subscriber = self.bench.peer(env, "bench_dds_frame_subscriber", "--depth", "5", DDS_CEILING_SEND)
        publisher = self.bench.peer(env, "bench_dds_frame_publisher", DDS_CEILING_SEND)
        try:
            subscriber.expect(r"ready", 30)
            publisher.expect(r"ready", 30)
            time.sleep(MATCH_SETTLE_S)
            publisher.send("send %g %d 1" % (rate, count))
            sent = publisher.expect(r"sent (.*)", wait_s(rate, count))
            time.sleep(DRAIN_S)
            received = subscriber_report(subscriber)[DDS_CEILING_SEND]
        finally:
            for peer in (publisher, subscriber):
                peer.stop()
        return dict(count=count, sent_rate=parse_fields(sent.group(1))["rate"], share=received["count"] / count,
                    p50=received["p50_us"], p99=received["p99_us"], cpu_per_100k=NAN, hwm_mb=NAN)


# ---- rounds and tables ------------------------------------------------------------

DDS_VS_ROS1 = Comparison(PAIR, {"dds": "DDS bridge", "ros1": "ROS 1 node"}, "DDS/ROS 1", "DDS ceiling")


def hub_table(rows, repeat):
    return run_bench.hub_table(rows, table_heading(
        "Hub to DDS", "tessel_bridge_dds vs. the ROS 1 node", repeat, "a plain Cyclone DDS publisher"), DDS_VS_ROS1)


def send_table(rows, repeat):
    return run_bench.send_table(rows, table_heading(
        "DDS to hub", "DDS publisher on rt/tessel_topics/com_send_tsl vs. roscpp publisher on the ROS 1 node", repeat,
        "the same DDS publisher to a DDS subscriber, keep last 5"), DDS_VS_ROS1)


def run_scenarios(bench, dds_binary, only, repeat, n, results, save):
    """The DDS scenarios in `only`, each round beside the ROS 1 node; the tables' lines."""
    dds = DdsBench(bench, dds_binary)
    out = []
    if "dds-hub" in only:
        rows = results["dds_hub"] = []
        for label, rate, frames in HUB_RATES:
            print("hub->DDS at %s frames/s ..." % label, file=sys.stderr)
            count = n(frames)
            runs = {"dds": lambda: dds.hub_to_dds(rate, count), "ros1": lambda: bench.hub_to_ros(rate, count, "node")}
            rounds = alternated(repeat, "hub->DDS %s" % label, lambda name: runs[name](), PAIR)
            # At "max" the ceiling publishes at the DDS bridge's intake.
            intake = median(figure([e["dds"] for e in rounds], "through_rate"))
            ceiling_rate = rate or (round(intake) if intake == intake else 0)
            ceiling = attempt("hub->DDS %s ceiling" % label, lambda: dds.ceiling_hub_to_dds(ceiling_rate, count))
            rows.append(dict(label=label, rate=rate, frames=count, ceiling=ceiling, rounds=rounds))
            save()
        out += hub_table(rows, repeat)
    if "dds-send" in only:
        rows = results["dds_send"] = []
        for label, rate, frames in SEND_RATES:
            print("DDS->hub at %s ..." % label, file=sys.stderr)
            count = n(frames)
            runs = {"dds": lambda: dds.dds_to_hub(rate, count), "ros1": lambda: bench.ros_to_hub(rate, count, "node")}
            rounds = alternated(repeat, "DDS->hub %s" % label, lambda name: runs[name](), PAIR)
            ceiling = attempt("DDS->hub %s ceiling" % label, lambda: dds.ceiling_dds_to_hub(rate, count))
            rows.append(dict(label=label, rate=rate, frames=count, ceiling=ceiling, rounds=rounds))
            save()
        out += send_table(rows, repeat)
    return out
