#!/usr/bin/python3
"""The demo's view of the bridge at work: the frames that reach ROS, per channel
topic, the frames the hub receives from ROS, and how to send one. It also feeds
the simulated hub's traffic, starting only once it is connected to every receive
topic of the bridge, so that it shows the first frame the hub sends.

On a terminal it is one compact table redrawn in place, fitted to the terminal;
otherwise (piped, logged) one line per frame, "(sec.usec) CHANNEL ID#DATA" as
tessel_candump prints them, and the hub's lines as they come: on standard output
nothing else. A closed output ends it as it ends candump.

Usage: demo_view.py --hub HOST:PORT --hub-output FILE --bridge-log FILE
                    --hub-input FIFO --rate R --channels C[,C...]"""

import argparse
import collections
import os
import sys
import threading
import time

from tessel_bridge.channels import CHANNELS, receive_topic
from tessel_bridge.master import leave_master
from tessel_bridge.screen import COLOUR, printable, redraw, terminal_size

SEND_HINT = "rosrun tessel_bridge tessel_cansend 01020304#0908"
REDRAW_S = 0.5
# How often the table looks at the terminal's size between redraws.
RESIZE_POLL_S = 0.1
RATE_WINDOW_S = 2.0
HUB_LINES = 5
# 128 + SIGPIPE: what the demo takes for the end of its reader.
CLOSED_OUTPUT_STATUS = 141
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
        # The bridge may colour its lines; any other control character is shown escaped.
        return [printable(COLOUR.sub("", line.decode(errors="replace"))) for line in lines]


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


class Output:
    """Standard output shared by rospy's callback threads and the view's own. A
    closed output (the reader of a pipe went away) ends the process with the
    status a shell gives a command killed by SIGPIPE, 141, after leaving the ROS
    master (rospy's shutdown would let the main thread end first, with 0)."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self.closed = False

    def write(self, text):
        with self.lock:
            if self.closed:
                return
            try:
                self.stream.write(text)
                self.stream.flush()
            except (BrokenPipeError, ValueError):
                self.closed = True
                # Python would try to flush the dead pipe again at exit.
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, self.stream.fileno())
                os.close(devnull)
                threading.Thread(target=end_as_closed, daemon=True).start()

    def line(self, text):
        self.write(text + "\n")


def end_as_closed():
    import rosgraph
    leave_master(rosgraph.get_master_uri(), 2.0)
    os._exit(CLOSED_OUTPUT_STATUS)


def table(args, counts, rates, last, hub_lines, bridge_lines):
    """The table's rows, most important first: a terminal too small for all of
    them loses the bridge's lines first, then the hub's."""
    lines = ["tessel_bridge demo: simulated hub -> tessel_bridge -> ROS (Ctrl-C stops it)",
             "hub %s, ROS master %s" % (args.hub, os.environ.get("ROS_MASTER_URI", "?")),
             "Frames on /tessel_topics/com_recv_<channel>, channel = the ID's top byte:",
             "  %-20s %8s %7s  %s" % ("channel", "frames", "per s", "last frame")]
    for channel in CHANNELS:
        lines.append("  %-20s %8d %7.1f  %s" % (channel, counts[channel], rates[channel], last[channel]))
    lines += ["Send one from another shell: " + SEND_HINT,
              "Frames the hub received from ROS (\"(time) hub ID#DATA\"):"]
    lines += ["  " + line for line in hub_lines] or ["  (none yet)"]
    lines += ["tessel_bridge's last lines (%s):" % args.bridge_log]
    lines += ["  " + line for line in bridge_lines] or ["  (none yet)"]
    return lines


def run_table(args, counts, output):
    hub_file, bridge_file = FollowedFile(args.hub_output), FollowedFile(args.bridge_log)
    hub_lines = collections.deque(maxlen=HUB_LINES)
    bridge_lines = collections.deque(maxlen=BRIDGE_LINES)
    clear = True
    while True:
        hub_lines.extend(line for line in hub_file.new_lines() if " hub " in line)
        bridge_lines.extend(line for line in bridge_file.new_lines() if line.strip())
        lines = table(args, *counts.snapshot(), hub_lines, bridge_lines)
        size = terminal_size(output.stream)
        output.write(redraw(lines, size, clear))
        clear = False
        # A resized terminal gets the table at its new size at once.
        deadline = time.monotonic() + REDRAW_S
        while time.monotonic() < deadline and terminal_size(output.stream) == size:
            time.sleep(RESIZE_POLL_S)


def run_lines(args, output):
    hub_file = FollowedFile(args.hub_output)
    # Standard output carries frame lines only; what they are goes to standard error.
    print("Frames from the hub, as \"(time) CHANNEL ID#DATA\" per channel topic; frames the hub receives, "
          "as \"(time) hub ID#DATA\". Send one from another shell with: " + SEND_HINT, file=sys.stderr, flush=True)
    while True:
        for line in hub_file.new_lines():
            if " hub " in line:
                output.line(line)
        time.sleep(0.2)


def feed_hub(args, subscribers):
    """Once every receive topic is connected to the bridge, writes the hub's
    traffic to the simulator's command input: `send ID#DATA` at args.rate, the
    channels in turn, the ID's low bytes and the data counting frames (as the
    simulator's own generator does)."""
    while not all(subscriber.get_num_connections() for subscriber in subscribers):
        time.sleep(0.05)
    try:
        with open(args.hub_input, "w") as hub:
            start = time.monotonic()
            sequence = 0
            while True:
                channel = args.channels[sequence % len(args.channels)]
                hub.write("send %08X#%s\n" % (channel << 24 | sequence & 0xFFFFFF,
                                               (sequence & (2**64 - 1)).to_bytes(8, "little").hex().upper()))
                hub.flush()
                sequence += 1
                if args.rate > 0:
                    time.sleep(max(start + sequence / args.rate - time.monotonic(), 0))
    except OSError:
        pass  # the simulator has ended: the demo ends with it


def channel_list(text):
    return [int(c) for c in text.split(",")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hub", required=True)
    parser.add_argument("--hub-output", required=True)
    parser.add_argument("--bridge-log", required=True)
    parser.add_argument("--hub-input", required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--channels", type=channel_list, required=True)
    args = parser.parse_args()

    import rospy
    from tessel_msgs.msg import TesselFrame

    output = Output(sys.stdout)
    on_terminal = sys.stdout.isatty()
    counts = ChannelCounts()

    def on_frame(frame, channel):
        counts.add(channel, frame)
        if not on_terminal and channel != "tsl_all":
            output.line("(%010d.%06d) %s %s" % (frame.time.secs, frame.time.nsecs // 1000, channel, frame_text(frame)))

    # The demo stops this process with SIGTERM; rospy then leaves the master cleanly.
    rospy.init_node("tessel_demo_view", anonymous=True)
    subscribers = [rospy.Subscriber(receive_topic(channel), TesselFrame, on_frame, callback_args=channel,
                                    queue_size=1000, tcp_nodelay=True) for channel in CHANNELS]
    threading.Thread(target=feed_hub, args=(args, subscribers), daemon=True).start()
    threading.Thread(target=run_table if on_terminal else run_lines, args=(args, counts, output) if on_terminal
                     else (args, output), daemon=True).start()
    rospy.spin()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
