#!/usr/bin/env python3
"""Instructions per relayed frame of the node and of the anchor, counted by
valgrind's callgrind: unlike seconds, the count is the same however busy the
machine is, so it compares two builds or the two bridges on a shared machine.

Usage: count_instructions.py --bin-dir DEVEL/lib/tessel_bridge [--frames N] [--rate R]
                             [--direction hub|send] [--bridges node,anchor,dds] [--out DIR]

Each bridge runs under callgrind between the load hub and a subscriber (hub to ROS)
or a publisher (ROS to hub), with its own rosmaster. The counters are zeroed once
the bridge is connected and dumped after the last frame, so start-up is left out.
"dds" is tessel_bridge_dds between the load hub and a bare Cyclone DDS subscriber or
publisher on loopback, in a DDS domain of its own (no rosmaster).
Prints instructions per frame, in all and per thread, and leaves the dumps in
--out for callgrind_annotate. Not a test: it reports figures only.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from run_bench import RECV_ALL, RECV_CHANNEL, SEND, Bench, parse_fields  # noqa: E402
from tessel_testing import RosMaster, base_env, stop_process  # noqa: E402


def callgrind_wrapper(binary, out_dir, name):
    """A script that runs `binary` under callgrind, one dump file per thread."""
    path = os.path.join(out_dir, "%s-under-callgrind.sh" % name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec valgrind --tool=callgrind --separate-threads=yes --dump-instr=no "
                "--callgrind-out-file=%s/%s.%%p.out \"%s\" \"$@\"\n" % (out_dir, name, binary))
    os.chmod(path, 0o755)
    return path


def control(pid, option):
    subprocess.run(["callgrind_control", option, str(pid)], check=True, stdout=subprocess.DEVNULL)


def thread_totals(out_dir, name, pid):
    """(thread number, instructions) of the dump taken right after the run.

    That dump is part 1 of each thread (`NAME.PID.out.1-TT`); the files written
    when the process ends hold its shutdown and are left out."""
    totals = {}
    for path in glob.glob(os.path.join(out_dir, "%s.%d.out.1*" % (name, pid))):
        match = re.search(r"\.out\.1(?:-(\d+))?$", path)
        if not match:
            continue
        with open(path) as f:
            text = f.read()
        summary = re.search(r"^summary:\s+(\d+)", text, re.M) or re.search(r"^totals:\s+(\d+)", text, re.M)
        if summary:
            totals[int(match.group(1) or 1)] = int(summary.group(1))
    return totals


def run(bench, bridge, direction, frames, rate, out_dir):
    with RosMaster() as master:
        env = base_env(master.uri)
        peers = []
        if direction == "hub":
            subscriber = bench.peer(env, "bench_frame_subscriber", RECV_ALL, RECV_CHANNEL)
            subscriber.expect(r"subscribed", 20)
            peers.append(subscriber)
        hub, process, _ = bench.hub_with_bridge(master, env, bridge)
        peers.append(hub)
        try:
            if direction == "hub":
                subscriber.expect(r"ready", 60)
                time.sleep(1.0)
                control(process.pid, "-z")
                hub.send("send %g %d 1" % (rate, frames))
                hub.expect(r"sent (.*)", frames / rate * 4 + 60)
                time.sleep(2.0)
                control(process.pid, "-d")
                relayed = frames
            else:
                publisher = bench.peer(env, "bench_frame_publisher", SEND)
                peers.append(publisher)
                publisher.expect(r"ready", 60)
                time.sleep(1.0)
                control(process.pid, "-z")
                publisher.send("send %g %d 1" % (rate, frames))
                publisher.expect(r"sent (.*)", frames / rate * 4 + 60)
                time.sleep(2.0)
                control(process.pid, "-d")
                hub.send("stats")
                relayed = int(parse_fields(hub.expect(r"received (.*)", 30).group(1))["count"])
            time.sleep(1.0)
            return thread_totals(out_dir, bridge, process.pid), relayed
        finally:
            for peer in peers:
                peer.stop()
            stop_process(process)


def thread_names(pid):
    """The names of the process's threads in the order they were made (by thread id),
    which is callgrind's numbering as long as no thread has ended."""
    names = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            names.append("?")
    return names


def run_dds(bench, direction, frames, rate, out_dir):
    """tessel_bridge_dds under callgrind; `bench.bridges["dds"]` is its wrapper."""
    from dds_bench import DDS_RECV_ALL, DDS_RECV_CHANNEL, DDS_SEND, MATCH_SETTLE_S, DdsBench, dds_env
    env = dds_env()
    peers = []
    process = None
    try:
        if direction == "hub":
            subscriber = bench.peer(env, "bench_dds_frame_subscriber", DDS_RECV_ALL, DDS_RECV_CHANNEL)
            peers.append(subscriber)
            subscriber.expect(r"subscribed", 20)
            feeder = subscriber
        hub, process = DdsBench(bench, bench.bridges["dds"]).hub_with_bridge(env)
        peers.append(hub)
        if direction == "send":
            feeder = bench.peer(env, "bench_dds_frame_publisher", DDS_SEND)
            peers.append(feeder)
        feeder.expect(r"ready", 120)
        time.sleep(MATCH_SETTLE_S + 1.0)
        names = thread_names(process.pid)
        control(process.pid, "-z")
        sender = hub if direction == "hub" else feeder
        sender.send("send %g %d 1" % (rate, frames))
        sender.expect(r"sent (.*)", frames / rate * 4 + 60)
        time.sleep(2.0)
        control(process.pid, "-d")
        relayed = frames
        if direction == "send":
            hub.send("stats")
            relayed = int(parse_fields(hub.expect(r"received (.*)", 30).group(1))["count"])
        time.sleep(1.0)
        threads = thread_totals(out_dir, "dds", process.pid)
        if len(names) == len(threads):
            print("dds threads, by creation order: %s" % ", ".join(
                "%d %s" % (number, name) for number, name in zip(sorted(threads), names)))
        return threads, relayed
    finally:
        for peer in peers:
            peer.stop()
        if process:
            stop_process(process)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--frames", type=int, default=5000)
    parser.add_argument("--rate", type=float, default=1000.0, help="frames/s, low enough for callgrind to keep up")
    parser.add_argument("--direction", choices=("hub", "send"), default="hub")
    parser.add_argument("--bridges", default="node,anchor")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    out_dir = args.out or tempfile.mkdtemp(prefix="tessel-callgrind-")
    os.makedirs(out_dir, exist_ok=True)
    binaries = dict(node=os.path.join(args.bin_dir, "tessel_bridge"),
                    anchor=os.path.join(args.bin_dir, "bench_anchor_bridge"),
                    dds=os.path.join(args.bin_dir, "tessel_bridge_dds"))
    names = args.bridges.split(",")
    bench = Bench(args.bin_dir, {n: callgrind_wrapper(binaries[n], out_dir, n) for n in names}, out_dir)
    for name in names:
        if name == "dds":
            threads, relayed = run_dds(bench, args.direction, args.frames, args.rate, out_dir)
        else:
            threads, relayed = run(bench, name, args.direction, args.frames, args.rate, out_dir)
        total = sum(threads.values())
        print("%s: %d frames relayed, %.0f instructions per frame" % (name, relayed, total / max(relayed, 1)))
        for thread, count in sorted(threads.items()):
            print("  thread %d: %.0f per frame" % (thread, count / max(relayed, 1)))
    print("dumps in %s" % out_dir)


if __name__ == "__main__":
    main()
