"""tessel_bridge_dds as a process, seen by a bare DDS peer (dds_probe, Cyclone's C
API) as a ROS 2 node would see it, on the loopback interface only: its node and
topics, frames from a scripted hub on the ROS 2 wire, frames from ROS 2 peers to
the hub in order, the watchdog, and a hub that is away."""

import hashlib
import json
import os
import re
import subprocess
import time
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub, can_frame

DDS_BIN = os.path.join(tt.BIN_DIR, "tessel_bridge_dds")
PROBE_BIN = os.path.join(tt.BIN_DIR, "dds_probe")
LOOPBACK = ('<CycloneDDS><Domain Id="any"><General><Interfaces><NetworkInterface address="127.0.0.1"/>'
            '</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>'
            '<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>30</MaxAutoParticipantIndex>'
            '<Peers><Peer address="127.0.0.1"/></Peers></Discovery></Domain></CycloneDDS>')
# A domain of this run's own: other runs on the machine keep to theirs.
DOMAIN = str(200 + os.getpid() % 30)
CHANNELS = ["tsl_all", "tsl_vehicle", "tsl_arm", "tsl_carrier", "tsl_light", "tsl_driver", "tsl_power", "tsl_comm",
            "tsl_sensor_distance", "tsl_sensor_line", "tsl_switch", "tsl_sensor_imu", "tsl_sensor_gps", "tsl_sandbox"]


def env():
    return tt.base_env(None, CYCLONEDDS_URI=LOOPBACK, ROS_DOMAIN_ID=DOMAIN, ROS_MASTER_URI=None)


def rihs01(type_name, fields, referenced):
    """REP-2011's hash, written again here from rosidl's rules to check the bridge's."""
    def entry(name, fields):
        return {"type_name": name, "fields": [
            {"name": f, "type": {"type_id": t, "capacity": c, "string_capacity": 0, "nested_type_name": n}}
            for f, t, c, n in fields]}
    text = json.dumps({"type_description": entry(type_name, fields),
                       "referenced_type_descriptions": [entry(*r) for r in sorted(referenced)]},
                      separators=(", ", ": "))
    return "RIHS01_" + hashlib.sha256(text.encode()).hexdigest()


TIME = ("builtin_interfaces/msg/Time", [("sec", 6, 0, ""), ("nanosec", 7, 0, "")])
FRAME_HASH = rihs01("tessel_msgs/msg/TesselFrame",
                    [("id_c", 3, 0, ""), ("id_t", 3, 0, ""), ("id_n", 3, 0, ""), ("id_f", 3, 0, ""),
                     ("len", 3, 0, ""), ("hardware_time_stamp_ms", 7, 0, ""), ("data", 51, 8, ""),
                     ("time", 1, 0, "builtin_interfaces/msg/Time")], [TIME])
DIAGNOSTICS_HASH = rihs01(
    "diagnostic_msgs/msg/DiagnosticArray",
    [("header", 1, 0, "std_msgs/msg/Header"), ("status", 145, 0, "diagnostic_msgs/msg/DiagnosticStatus")],
    [TIME, ("std_msgs/msg/Header", [("stamp", 1, 0, "builtin_interfaces/msg/Time"), ("frame_id", 17, 0, "")]),
     ("diagnostic_msgs/msg/KeyValue", [("key", 17, 0, ""), ("value", 17, 0, "")]),
     ("diagnostic_msgs/msg/DiagnosticStatus",
      [("level", 16, 0, ""), ("name", 17, 0, ""), ("message", 17, 0, ""), ("hardware_id", 17, 0, ""),
       ("values", 145, 0, "diagnostic_msgs/msg/KeyValue")])])


class Probe:
    """dds_probe as a process; its lines as they come."""

    def __init__(self, *args):
        self.node = tt.Node(env(), args=args, binary=PROBE_BIN)

    def lines(self):
        return self.node.stdout().decode().splitlines()

    def wait_matched(self):
        self.node.wait_output("matched\n", timeout=30)

    def finish(self):
        status = self.node.wait_exit(40)
        return status, self.lines()


def log_line(level, text):
    return re.compile(rb"\[" + level.encode() + rb" @ [^\]]+:\d+\]: " + re.escape(text.encode()))


@unittest.skipUnless(os.path.exists(DDS_BIN), "built without Cyclone DDS")
class DdsBridgeTestCase(unittest.TestCase):
    def start_bridge(self, *args, hub=None):
        self.hub = hub or ScriptedHub()
        self.addCleanup(self.hub.stop)
        self.node = tt.Node(env(), args=args or ("--can-hub-addr", self.hub.address), binary=DDS_BIN)
        self.addCleanup(self.node.kill)

    def probe(self, *args):
        probe = Probe(*args)
        self.addCleanup(probe.node.kill)
        return probe

    def wait_log(self, level, text, timeout=10):
        read = self.node.stdout if level == "INFO" else self.node.stderr
        tt.wait_until(lambda: log_line(level, text).search(read()), timeout=timeout,
                      what="%s line %r; out=%r err=%r" % (level, text, self.node.stdout()[-1500:],
                                                          self.node.stderr()[-1500:]))


class Ros2Graph(DdsBridgeTestCase):
    def test_a_ros2_node_with_its_topics_types_and_hashes(self):
        self.start_bridge()
        self.hub.accept()
        status, lines = self.probe("node", "tessel_bridge").finish()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[0], "node / tessel_bridge writers=15 readers=1")
        frame = "tessel_msgs::msg::dds_::TesselFrame_ depth=5 typehash=%s;" % FRAME_HASH
        expected = {"reader rt/tessel_topics/com_send_tsl " + frame}
        expected |= {"writer rt/tessel_topics/com_recv_%s %s" % (c, frame) for c in CHANNELS}
        seen = set(lines[1:])
        self.assertTrue(expected <= seen, sorted(seen - expected))
        self.assertIn("writer rt/diagnostics diagnostic_msgs::msg::dds_::DiagnosticArray_ depth=10 typehash=%s;"
                      % DIAGNOSTICS_HASH, seen)
        self.assertTrue(any(line.startswith("writer ros_discovery_info rmw_dds_common::msg::dds_::"
                                            "ParticipantEntitiesInfo_ depth=1") for line in seen), seen)

    def test_ros2_arguments_name_the_node_and_move_its_topics(self):
        hub = ScriptedHub()
        self.start_bridge("--ros-args", "-p", "can_hub_addr:=" + hub.address, "-r", "__node:=left",
                          "-r", "__ns:=/robot", "--", "--topic-prefix", "can", "--depth", "10", hub=hub)
        self.hub.accept()
        status, lines = self.probe("node", "left").finish()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[0], "node /robot left writers=15 readers=1")
        self.assertIn("reader rt/robot/can/com_send_tsl tessel_msgs::msg::dds_::TesselFrame_ depth=10 typehash=%s;"
                      % FRAME_HASH, lines)

    def test_a_bad_command_line_is_refused_with_the_usage(self):
        # A blank hub address would name a host made of the URL's path.
        for args in ([], ["--can-hub-addr", "h", "--distro", "iron"], ["--ros-args", "-r", "__ns:=relative"],
                     ["--can-hub-addr", ""], ["--ros-args", "-p", "can_hub_addr:= \t"]):
            node = tt.Node(env(), args=args, binary=DDS_BIN)
            self.addCleanup(node.kill)
            self.assertEqual(node.wait_exit(10), 2, args)
            self.assertIn(b"usage: tessel_bridge_dds", node.stderr())
        node = tt.Node(tt.base_env(None, ROS_DOMAIN_ID="eleven"), args=["--can-hub-addr", "h"], binary=DDS_BIN)
        self.addCleanup(node.kill)
        self.assertEqual(node.wait_exit(10), 2)
        self.assertIn(b'ROS_DOMAIN_ID must be a whole number from 0 to 232, not "eleven"', node.stderr())

    def test_a_hub_address_that_is_not_host_and_port_is_named_before_the_usage(self):
        for args, line in (
                (["--can-hub-addr", "ws://user:s3cret@127.0.0.1:8080/orv-bridge"],
                 '--can-hub-addr "ws://user:***@127.0.0.1:8080/orv-bridge" is not HOST[:PORT]: '
                 'leave out the scheme "ws://" and the path "/orv-bridge"'),
                (["--ros-args", "-p", "can_hub_addr:=127.0.0.1:8080 "],
                 'can_hub_addr "127.0.0.1:8080 " is not HOST[:PORT]: leave out the spaces around it'),
                (["--can-hub-addr=127.0.0.1:80800"],
                 '--can-hub-addr "127.0.0.1:80800" is not HOST[:PORT]: '
                 'its port "80800" is not a number up to 65535 (InvalidPort)')):
            node = tt.Node(env(), args=args, binary=DDS_BIN)
            self.addCleanup(node.kill)
            self.assertEqual(node.wait_exit(10), 2, args)
            err = node.stderr().decode().splitlines()
            self.assertEqual(err[0], "tessel_bridge_dds: " + line)
            self.assertTrue(err[1].startswith("usage: tessel_bridge_dds"), err)
            self.assertNotIn("s3cret", node.stderr().decode())


    def test_a_domain_it_cannot_join_is_a_fatal_failure(self):
        import tempfile
        tmp = tempfile.mkdtemp(prefix="tessel_dds_")
        broken = tt.base_env(None, CYCLONEDDS_URI="<CycloneDDS><Domain><Bogus/></Domain></CycloneDDS>",
                             ROS_DOMAIN_ID=DOMAIN, TMPDIR=tmp)
        node = tt.Node(broken, args=["--can-hub-addr", "127.0.0.1:1"], binary=DDS_BIN)
        self.addCleanup(node.kill)
        self.assertEqual(node.wait_exit(20), 1)
        self.assertIn(b'returned an error: DdsError("participant: Error")', node.stderr())
        self.assertEqual(len([f for f in os.listdir(tmp) if f.startswith("report-")]), 1)


class HubToRos2(DdsBridgeTestCase):
    def test_frames_are_routed_by_channel_in_ros2_layout(self):
        self.start_bridge()
        ws = self.hub.accept()
        every = self.probe("watch", "rt/tessel_topics/com_recv_tsl_all", "3")
        vehicle = self.probe("watch", "rt/tessel_topics/com_recv_tsl_vehicle", "2")
        every.wait_matched()
        vehicle.wait_matched()
        ws.binary(can_frame(0x01020304, b"\x09\x08", receive_time=5))
        ws.binary(can_frame(0x0E000000, b"\x01"))  # id_c 14: no channel
        ws.binary(can_frame(0x01000000, b"\x07"))
        ws.binary(can_frame(0x00000001, b""))       # tsl_all only
        status, every_lines = every.finish()
        self.assertEqual(status, 0, every_lines)
        status, vehicle_lines = vehicle.finish()
        self.assertEqual(status, 0, vehicle_lines)
        frames = [line for line in every_lines if line.startswith("frame ")]
        self.assertEqual([line.split(" ")[1:6] for line in frames],
                         [["1", "2", "3", "4", "len=2"], ["1", "0", "0", "0", "len=1"], ["0", "0", "0", "1", "len=0"]])
        self.assertEqual([line.split(" ")[1:6] for line in vehicle_lines if line.startswith("frame ")],
                         [["1", "2", "3", "4", "len=2"], ["1", "0", "0", "0", "len=1"]])
        # XCDR1, little-endian: the four bytes, len, three bytes of padding, the hub's
        # microseconds times 1000, the eight data bytes, then Time {int32 sec, uint32 nanosec}.
        cdr = frames[0].split(" cdr=")[1]
        self.assertEqual(cdr[:48], "00010000" "01020304" "02" "000000" "88130000" "0908000000000000")
        self.assertEqual(len(cdr), 2 * (4 + 28))
        sec = int.from_bytes(bytes.fromhex(cdr[48:56]), "little")
        self.assertLess(abs(sec - time.time()), 60)


class Ros2ToHub(DdsBridgeTestCase):
    def test_frames_reach_the_hub_as_exact_bytes_in_order(self):
        self.start_bridge()
        ws = self.hub.accept()
        status, lines = self.probe("send", "rt/tessel_topics/com_send_tsl", "1,2,3,4,2,0908", "200,0,0,1,0",
                                   "1,0,0,0,9,0101010101010101", "0,0,0,0,8,5555555555555555").finish()
        self.assertEqual(status, 0, lines)
        expected = [
            bytes.fromhex("120b0884868808120209081801"),
            bytes.fromhex("120808818080c00c1801"),
            bytes.fromhex("120c120855555555555555551801"),
        ]
        self.assertEqual([ws.next_binary(timeout=10) for _ in expected], expected)
        self.wait_log("WARN", "Refusing to send frame with id 0x01000000 and len 9")


class LinkEnds(DdsBridgeTestCase):
    def test_silence_ends_the_node_with_255(self):
        self.start_bridge()
        self.hub.accept()
        self.wait_log("INFO", "Connected to CAN HUB")
        self.assertEqual(self.node.wait_exit(15), 255)
        self.wait_log("ERROR", "Did not receive anything from websocket for too long, are the cables still good? "
                               "Quitting because the connection is very likely dead.")

    def test_a_dropped_hub_ends_the_node_with_255(self):
        self.start_bridge()
        ws = self.hub.accept()
        self.wait_log("INFO", "Connected to CAN HUB")
        ws.drop()
        self.assertEqual(self.node.wait_exit(10), 255)
        self.assertEqual(len(log_line("ERROR", "Error receiving message from websocket: ").findall(self.node.stderr())),
                         1)

    def test_with_reconnect_a_dropped_hub_is_connected_again_on_the_same_topics(self):
        hub = ScriptedHub()
        self.start_bridge("--can-hub-addr", hub.address, "--reconnect", hub=hub)
        every = self.probe("watch", "rt/tessel_topics/com_recv_tsl_all", "2")
        ws = hub.accept(timeout=10)
        every.wait_matched()
        ws.binary(can_frame(0x05000001, b"\x01"))
        ws.drop()
        self.node.wait_output(b"Lost the link to CAN HUB (", stream="stderr", timeout=10)
        # The same reader, still matched, gets the first frame of the new link.
        ws = hub.accept(timeout=10)
        ws.binary(can_frame(0x05000002, b"\x02"))
        status, lines = every.finish()
        self.assertEqual(status, 0, lines)
        self.assertIsNone(self.node.process.poll())

    def test_a_hub_not_ready_is_retried_until_it_accepts(self):
        hub = ScriptedHub()
        hub.ws_refuse = True
        self.start_bridge(hub=hub)
        line = b"Error connecting to ws://%s/orv-bridge. Is the can-hub/router connected?" % hub.address.encode()
        self.node.wait_output(line, stream="stderr", timeout=10)
        tt.wait_until(lambda: hub.websocket_refusals >= 3, timeout=10, what="three refused attempts")
        every = self.probe("watch", "rt/tessel_topics/com_recv_tsl_all", "1")
        hub.ws_refuse = False
        ws = hub.accept(timeout=10)
        every.wait_matched()
        ws.binary(can_frame(0x05000000, b"\x01"))
        status, lines = every.finish()
        self.assertEqual(status, 0, lines)
        self.assertIsNone(self.node.process.poll())


if __name__ == "__main__":
    unittest.main()
