#!/usr/bin/env python3
"""A rospy subscriber for the end-to-end benchmark, the Python twin of
bench_frame_subscriber: subscribes to TesselFrame on each topic given with
TCP_NODELAY and no queue limit of its own, so that every loss it sees is its
publisher's, and counts the frames that come out of the load hub's order (the low
24 bits of the identifier).

  rospy_subscriber.py TOPIC...

Prints "subscribed" once registered and "ready" once every topic has a publisher
connected. On standard input: "report" prints one line per topic
("topic=.. first_ns=.. last_ns=.. out_of_order=.. count=..") then "end", and starts
counting afresh; "quit" ends it."""

import sys
import threading
import time


class Record:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.first_ns = self.last_ns = self.count = self.out_of_order = 0
        self.last_seq = -1

    def add(self, frame):
        now = time.monotonic_ns()
        seq = frame.id_t << 16 | frame.id_n << 8 | frame.id_f
        with self.lock:
            if not self.count:
                self.first_ns = now
            self.last_ns = now
            self.count += 1
            if seq <= self.last_seq:
                self.out_of_order += 1
            self.last_seq = seq


def main():
    import rospy
    from tessel_msgs.msg import TesselFrame
    rospy.init_node("bench_rospy_subscriber", anonymous=True, disable_signals=True, disable_rosout=True)
    topics = sys.argv[1:]
    records = {topic: Record() for topic in topics}
    subscribers = [rospy.Subscriber(topic, TesselFrame, records[topic].add, queue_size=None, tcp_nodelay=True)
                   for topic in topics]
    print("subscribed", flush=True)

    def announce_ready():
        while not all(s.get_num_connections() > 0 for s in subscribers):
            time.sleep(0.01)
        print("ready", flush=True)
    threading.Thread(target=announce_ready, daemon=True).start()
    for line in sys.stdin:
        command = line.strip()
        if command == "quit":
            break
        if command == "report":
            lines = []
            for topic in topics:
                record = records[topic]
                with record.lock:
                    lines.append("topic=%s first_ns=%d last_ns=%d out_of_order=%d count=%d" % (
                        topic, record.first_ns, record.last_ns, record.out_of_order, record.count))
                    record.reset()
            print("\n".join(lines + ["end"]), flush=True)
    rospy.signal_shutdown("quit")


if __name__ == "__main__":
    main()
