#!/usr/bin/python3
"""The demo's view of the bridge at work: the frames that reach ROS, per channel
topic, the frames the hub receives from ROS, and how to send one.

On a terminal it is one compact table redrawn in place; otherwise (piped, logged)
one line per frame, "(sec.usec) CHANNEL ID#DATA" as tessel_candump prints them,
and the hub's lines as they come.

Usage: demo_view.py --hub HOST:PORT --hub-output FILE --bridge-log FILE"""

import argparse
import collections
import os
import shutil
import sys
import threading
import time

from tessel_bridge.channels import CHANNELS, receive_topic

SEND_HINT = "rosrun tessel_bridge tessel_cansend 01020304#0908"
REDRAW_S = 0.5
RATE_WINDOW_S = 2.0
HUB_LINES = 5
BRIDGE_LINES = 3


def frame_text(frame):
    frame_id = (frame.id_c << 24) | (frame.id_t << 16) | (frame.id_n << 8) | frame.id_f
    return "%08X#%s" % (frame_id, bytes(frame.data)[:min(frame.len, 8)].hex().upper())


class FollowedFile:
    """The lines appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return []
        self.offset += len(chunk)
        *lines, self.partial = (self.partial + chunk).split(b"\n")
        return [line.decode(errors="replace") for line in lines]


class ChannelCounts:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = dict.fromkeys(CHANNELS, 0)
        self.last = dict.fromkeys(CHANNELS, "")
        self.history = collections.deque()  # (monotonic time, counts) for the rates

    def add(self, channel, frame):
        with self.lock:
            self.counts[channel] += 1
            self.last[channel] = frame_text(frame)

    def snapshot(self):
        """(counts, frames per second over the last RATE_WINDOW_S, last frames)."""
        now = time.monotonic()
        with self.lock:
            counts, last = dict(self.counts), dict(self.last)
        self.history.append((now, counts))
        while len(self.history) > 1 and now - self.history[1][0] >= RATE_WINDOW_S:
            self.history.popleft()
        then, old = self.history[0]
        span = now - then
        rates = {c: (counts[c] - old[c]) / span if span > 0 else 0.0 for c in CHANNELS}
        return counts, rates, last


def table(args, counts, rates, last, hub_lines, bridge_lines):
    lines = ["tessel_bridge demo: simulated hub %s -> tessel_bridge -> ROS master %s"
             % (args.hub, os.environ.get("ROS_MASTER_URI", "?")),
             "",
             "Frames from the hub on /tessel_topics/com_recv_<channel> (channel = top byte of the ID):",
             "  %-20s %8s %7s  %s" % ("channel", "frames", "per s", "last frame")]
    for channel in CHANNELS:
        lines.append("  %-20s %8d %7.1f  %s" % (channel, counts[channel], rates[channel], last[channel]))
    lines += ["",
              "Send a frame to the hub from another shell:",
              "  " + SEND_HINT,
              "Frames the hub received from ROS (\"(time) hub ID#DATA\"):"]
    lines += ["  " + line for line in hub_lines] or ["  (none yet)"]
    lines += ["", "tessel_bridge's last lines (%s):" % args.bridge_log]
    lines += ["  " + line for line in bridge_lines] or ["  (none yet)"]
    lines += ["", "Ctrl-C stops the demo."]
    return lines


def run_table(args, counts):
    hub_file, bridge_file = FollowedFile(args.hub_output), FollowedFile(args.bridge_log)
    hub_lines = collections.deque(maxlen=HUB_LINES)
    bridge_lines = collections.deque(maxlen=BRIDGE_LINES)
    sys.stdout.write("\x1b[2J")
    while True:
        hub_lines.extend(line for line in hub_file.new_lines() if " hub " in line)
        bridge_lines.extend(line for line in bridge_file.new_lines() if line.strip())
        lines = table(args, *counts.snapshot(), hub_lines, bridge_lines)
        width = shutil.get_terminal_size().columns
        # Home, each line over the old one, then clear what is left below. A line
        # longer than the terminal would wrap and push the table out of place.
        sys.stdout.write("\x1b[H" + "".join(line[:width] + "\x1b[K\n" for line in lines) + "\x1b[J")
        sys.stdout.flush()
        time.sleep(REDRAW_S)


def run_lines(args, printer):
    hub_file = FollowedFile(args.hub_output)
    printer("Frames from the hub, as \"(time) CHANNEL ID#DATA\" per channel topic; frames the hub receives, "
            "as \"(time) hub ID#DATA\".")
    printer("Send one from another shell with: " + SEND_HINT)
    while True:
        for line in hub_file.new_lines():
            if " hub " in line:
                printer(line)
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hub", required=True)
    parser.add_argument("--hub-output", required=True)
    parser.add_argument("--bridge-log", required=True)
    args = parser.parse_args()

    import rospy
    from tessel_msgs.msg import TesselFrame

    lock = threading.Lock()

    def printer(line):
        with lock:
            print(line, flush=True)

    on_terminal = sys.stdout.isatty()
    counts = ChannelCounts()

    def on_frame(frame, channel):
        counts.add(channel, frame)
        if not on_terminal and channel != "tsl_all":
            printer("(%010d.%06d) %s %s" % (frame.time.secs, frame.time.nsecs // 1000, channel, frame_text(frame)))

    # The demo stops this process with SIGTERM; rospy then leaves the master cleanly.
    rospy.init_node("tessel_demo_view", anonymous=True)
    for channel in CHANNELS:
        rospy.Subscriber(receive_topic(channel), TesselFrame, on_frame, callback_args=channel,
                         queue_size=1000, tcp_nodelay=True)
    worker = threading.Thread(target=run_table if on_terminal else run_lines,
                              args=(args, counts) if on_terminal else (args, printer), daemon=True)
    worker.start()
    rospy.spin()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
