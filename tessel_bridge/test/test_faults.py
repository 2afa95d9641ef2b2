"""Faults injected around the real node: a hub that dies, goes silent, sends a
huge message or garbage, or reads too slowly, and termination while the node is
still trying to reach the hub. Each case checks what the node did and what it lost."""

import os
import random
import signal
import subprocess
import threading
import time
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub, can_frame
from test_bridge_e2e import Collector, log_line

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="fault_peer")
SIM = os.path.join(tt.BIN_DIR, "tessel_hub_sim")
VEHICLE = "/tessel_topics/com_recv_tsl_vehicle"
SEND = "/tessel_topics/com_send_tsl"
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ  # set by scripts/sanitize.sh


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


class FaultTestCase(unittest.TestCase):
    def start_node(self, address):
        MASTER.set_param("/tessel_bridge/can_hub_addr", address)
        self.node = tt.Node(tt.base_env(MASTER.uri))
        self.addCleanup(self.node.kill)
        return self.node

    def start_bridge(self):
        self.hub = ScriptedHub()
        self.addCleanup(self.hub.stop)
        self.start_node(self.hub.address)
        return self.hub.accept()

    def subscribe(self, topic=VEHICLE):
        collector = Collector(topic)
        self.addCleanup(collector.close)
        collector.wait_served()
        return collector

    def count_lines(self, level, text):
        return len(log_line(level, text).findall(self.node.stderr()))


class DeadHub(FaultTestCase):
    def test_hub_process_killed_mid_stream(self):
        sim = subprocess.Popen([SIM, "--count", "forever", "--rate", "500", "--channels", "1", "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=tt.base_env(MASTER.uri))
        self.addCleanup(sim.stdout.close)
        self.addCleanup(lambda: sim.poll() is None and (sim.kill(), sim.wait()))
        listening = sim.stdout.readline().decode().split()
        self.assertEqual(listening[:2], ["listening", "on"])
        self.start_node(listening[2])
        vehicle = Collector(VEHICLE)
        self.addCleanup(vehicle.close)
        tt.wait_until(lambda: len(vehicle.ids()) >= 200, timeout=20, what="frames streaming from the hub")

        sim.kill()
        sim.wait()
        self.assertEqual(self.node.wait_exit(10), 255, self.node.stderr()[-2000:])
        # Every frame that reached the subscriber is whole (its payload starts with its
        # sequence number) and in the hub's order, each once. Gaps are the publisher
        # queue of five dropping when the subscriber falls behind, and the frames in
        # flight when the hub died.
        sequences = [frame_id & 0xFFFFFF for frame_id in vehicle.ids()]
        self.assertEqual(sequences, sorted(set(sequences)))
        for frame in vehicle.frames:
            self.assertEqual(int.from_bytes(bytes(frame.data)[:3], "little"),
                             frame.id_t << 16 | frame.id_n << 8 | frame.id_f)
        self.assertEqual(self.count_lines("ERROR", "Error handling websocket message: "), 1)

    def test_half_open_hub_with_frames_waiting_to_be_sent(self):
        # The hub neither reads nor writes, yet its TCP connection stays open: the
        # sending task backs up on a full socket, and the watchdog must still end the node.
        import rospy
        from tessel_msgs.msg import TesselFrame
        publisher = rospy.Publisher(SEND, TesselFrame, queue_size=1000)
        self.addCleanup(publisher.unregister)
        ws = self.start_bridge()
        tt.wait_until(lambda: publisher.get_num_connections(), what="the node subscribed to the send topic")
        ws.reading.clear()
        silent_since = time.monotonic()
        while self.node.process.poll() is None and time.monotonic() - silent_since < 10:
            for _ in range(200):
                publisher.publish(TesselFrame(id_c=1, len=8, data=bytes(8)))
            time.sleep(0.01)  # pacing for the publisher, not a wait for the node
        self.assertEqual(self.node.wait_exit(5), 255)
        self.assertGreater(time.monotonic() - silent_since, 2.5)
        self.assertEqual(self.count_lines("ERROR", "Did not receive anything from websocket for too long"), 1)


class BadHubTraffic(FaultTestCase):
    def test_ten_megabyte_message_ends_the_link_after_the_frames_before_it(self):
        ws = self.start_bridge()
        vehicle = self.subscribe()
        for seq in range(20):
            ws.binary(can_frame(0x01000000 | seq, b"\x01"))
            tt.wait_until(lambda: len(vehicle.ids()) > seq, what="frame %d" % seq)
        rss_before = vm_rss_kib(self.node.process.pid)
        huge = can_frame(0x01FFFFFF, bytes(10 * 1024 * 1024))

        def send_rest():
            try:
                ws.binary(huge)
                ws.binary(can_frame(0x01000100, b"\x02"))
            except OSError:
                pass  # the node stopped reading and went away, as it should

        threading.Thread(target=send_rest, daemon=True).start()

        # The message is refused by its header before its payload is read, so the
        # node never holds the 10 MB; the link is then dead and the node ends.
        peak = rss_before
        while self.node.process.poll() is None:
            try:
                peak = max(peak, vm_rss_kib(self.node.process.pid))
            except (AssertionError, OSError):
                break
        self.assertEqual(self.node.wait_exit(10), 255)
        self.assertLess(peak - rss_before, 5 * 1024)
        self.assertEqual(vehicle.ids(), [0x01000000 | seq for seq in range(20)])
        self.assertEqual(self.count_lines("ERROR", "Error receiving message from websocket: "), 1)

    def test_ten_thousand_malformed_payloads_between_valid_frames(self):
        malformed = [bytes.fromhex(h) for h in (
            "120208ff", "1202089601", "120508", "1001", "00", "0e", "0b14", "0c", "12ffffffffff0f",
            "1a0208", "3a", "1202" + "1a00")]
        malformed.append(b"\x0b" * 120)  # groups nested deeper than the decoder allows
        rng = random.Random(7)
        ws = self.start_bridge()
        vehicle = self.subscribe()

        sent_ids = []
        for batch in range(100):
            for _ in range(100):
                # A bad first key, or a known bad payload; random tails vary the rest.
                choice = rng.randrange(len(malformed) + 1)
                if choice == len(malformed):
                    ws.binary(b"\x00" + rng.randbytes(rng.randrange(64)))
                else:
                    ws.binary(malformed[choice])
            frame_id = 0x01000000 | batch
            ws.binary(can_frame(frame_id, bytes([batch])))
            sent_ids.append(frame_id)
            # One frame at a time through the five-frame publisher queue: any loss is the node's.
            tt.wait_until(lambda: len(vehicle.ids()) > batch, what="valid frame %d" % batch)

        self.assertEqual(vehicle.ids(), sent_ids)
        self.assertEqual([bytes(f.data)[0] for f in vehicle.frames], list(range(100)))
        self.assertIsNone(self.node.process.poll())
        tt.wait_until(lambda: self.count_lines("ERROR", "Error handling websocket message: ") >= 10000,
                      what="a report for every malformed payload")
        self.assertEqual(self.count_lines("ERROR", "Error decoding message: "), 10000)


class SlowHub(FaultTestCase):
    def test_send_flood_while_the_hub_reads_nothing_keeps_memory_bounded(self):
        import rospy
        from tessel_msgs.msg import TesselFrame
        # Synchronous publishing: flood() returns only once the node's socket has the frames.
        publisher = rospy.Publisher(SEND, TesselFrame, queue_size=None)
        self.addCleanup(publisher.unregister)
        ws = self.start_bridge()
        tt.wait_until(lambda: publisher.get_num_connections(), what="the node subscribed to the send topic")

        def flood(first, count):
            for seq in range(first, first + count):
                publisher.publish(TesselFrame(id_c=2, id_t=(seq >> 16) & 0xFF, id_n=(seq >> 8) & 0xFF,
                                              id_f=seq & 0xFF, len=1, data=bytes(8)))

        # Hub traffic that keeps the link alive however slowly the flood goes.
        flooding = threading.Event()
        flooding.set()

        def keep_alive():
            while flooding.is_set():
                ws.binary(can_frame(0x01000000, ext_id=False))
                time.sleep(0.5)

        keeper = threading.Thread(target=keep_alive, daemon=True)
        keeper.start()
        self.addCleanup(keeper.join)
        self.addCleanup(flooding.clear)
        ws.reading.clear()
        flood(0, 20000)
        warmed = vm_rss_kib(self.node.process.pid)
        flood(20000, 100000)
        grown = vm_rss_kib(self.node.process.pid) - warmed
        # 100,000 frames held anywhere in the node would cost well over 8 MiB. Under a
        # sanitizer the allocator keeps freed memory in quarantine, so RSS tells nothing.
        if not SANITIZED:
            self.assertLess(grown, 8 * 1024, "VmRSS grew by %d KiB during the flood" % grown)
        self.assertIsNone(self.node.process.poll(), self.node.stderr()[-2000:])

        ws.reading.set()
        # Markers until one comes through: one published while the node's queues are
        # still full of older frames is dropped like any other, by the same rule.
        marker = 0xF00000
        marking = threading.Event()
        marking.set()

        def publish_markers():
            sequence = marker
            while marking.is_set():
                flood(sequence, 1)
                sequence += 1
                time.sleep(0.05)

        marker_thread = threading.Thread(target=publish_markers, daemon=True)
        marker_thread.start()
        self.addCleanup(marker_thread.join)
        self.addCleanup(marking.clear)
        received = []
        while not received or received[-1] < marker:
            received.append(decode_sequence(ws.next_binary(timeout=15)))
        marking.clear()
        # What got through left in publication order, each once; the rest were
        # dropped at the queues of five instead of piling up in the node.
        self.assertEqual(received, sorted(set(received)))
        self.assertLess(len([sequence for sequence in received if sequence < marker]), 120000)


def decode_sequence(message):
    """The low 24 bits of the identifier in a CanBridgeMessage the node sent."""
    assert message[0] == 0x12 and message[2] == 0x08, message.hex()
    value, shift, pos = 0, 0, 3
    while True:
        byte = message[pos]
        value |= (byte & 0x7F) << shift
        shift += 7
        pos += 1
        if byte < 0x80:
            return value & 0xFFFFFF


class UnansweringHub(ScriptedHub):
    """Answers /info; the WebSocket request is closed at once ("refuse") or held
    open without a reply ("silent")."""

    def __init__(self, mode):
        self.mode = mode
        self.held = []
        super().__init__()

    def _serve(self, sock):
        request = sock.recv(4096)
        if request.startswith(b"GET /orv-bridge"):
            if self.mode == "refuse":
                sock.close()
            else:
                self.held.append(sock)
            return
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        sock.close()


class TerminationWhileConnecting(FaultTestCase):
    def test_sigterm_during_the_websocket_retry_loop(self):
        for mode, attempts in (("refuse", 3), ("silent", 1)):
            with self.subTest(mode):
                hub = UnansweringHub(mode)
                self.addCleanup(hub.stop)
                node = self.start_node(hub.address)
                if mode == "refuse":
                    tt.wait_until(lambda: self.count_lines("ERROR", "Error connecting to ws://%s/orv-bridge. Is the "
                                                           "can-hub/router connected?" % hub.address) >= attempts,
                                  what="%d failed attempts" % attempts)
                else:
                    tt.wait_until(lambda: hub.held, what="a handshake request left unanswered")
                # No topic of the node exists before the WebSocket is open.
                publishers, subscribers, _ = MASTER.system_state()
                self.assertEqual([topic for topic, _ in publishers + subscribers
                                  if topic.startswith("/tessel_topics/")], [])
                node.signal(signal.SIGTERM)
                self.assertEqual(node.wait_exit(5), 255)


if __name__ == "__main__":
    unittest.main()
