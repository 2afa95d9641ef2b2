"""tessel_hub, the hub tool without ROS, as a process against the simulated hub
(and the scripted hub where the hub must say something hostile). No ROS master
runs here: ROS_MASTER_URI is unset for every process."""

import os
import re
import signal
import subprocess
import unittest

from scripted_hub import ScriptedHub, info
from tessel_bridge.channels import CHANNELS
from tessel_testing import BIN_DIR, Node, base_env, free_port, start_hub_sim, stop_process, wait_until

TOOL = os.path.join(BIN_DIR, "tessel_hub")
ENV = base_env(ROS_MASTER_URI=None)
LINE = re.compile(r"^\(\d{10}\.\d{6}\) (\S+) ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]*)$")


def tool(*args, stdin=None, timeout=20):
    """Runs tessel_hub to its end: (status, stdout, stderr) as text."""
    done = subprocess.run([TOOL, *args], env=ENV, input=stdin, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class HubSimCase(unittest.TestCase):
    def start_sim(self, *args):
        sim, address = start_hub_sim(*args)
        self.addCleanup(stop_process, sim.process)
        return sim, address

    def received(self, sim):
        """The frames the simulated hub has printed, as "ID#DATA"."""
        return [line.split()[-1] for line in sim.stdout().decode().splitlines()[1:]]


class Info(HubSimCase):
    def test_prints_the_fields_of_the_hub_link_status(self):
        _, address = self.start_sim()
        status, out, err = tool("info", address)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Device type: 1\n"
                              "Firmware version: hub-sim 1.0.0\n"
                              "CAN FD: yes\n"
                              "Extended identifiers: yes\n"
                              "Bit rates: 125000, 250000, 500000, 1000000\n"
                              "Schema version: 1\n")

    def test_the_hubs_words_are_escaped(self):
        hub = ScriptedHub(info_body=info(device_type=7, firmware="2.1\x1b[2J\nDevice type: 9\u009b".encode(),
                                         schema_version=3))
        self.addCleanup(hub.stop)
        status, out, _ = tool("info", hub.address)
        self.assertEqual(status, 0)
        self.assertIn("Firmware version: 2.1\\u{1b}[2J\\nDevice type: 9\\u{9b}\n", out)
        self.assertEqual(out.count("Device type"), 2)  # one line of ours, one inside the escaped firmware
        self.assertEqual(len(out.splitlines()), 6)

    def test_a_failure_is_one_line_with_the_password_hidden_and_status_1(self):
        port = free_port()  # nobody listens there
        for hub in ("user:s3cret@127.0.0.1:%d" % port,):
            status, out, err = tool("info", hub)
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"^tessel_hub: hub at user:\*\*\*@127\.0\.0\.1:%d: Failed to connect to CAN HUB\. "
                                  r"Consider Upgrading firmware\?: .+\n$" % port)
            self.assertNotIn("s3cret", err)

    def test_an_address_written_as_a_url_is_named(self):
        port = free_port()
        status, out, err = tool("info", "http://user:s3cret@127.0.0.1:%d/" % port)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err.splitlines()[0], 'tessel_hub: not a hub address: "http://user:***@127.0.0.1:%d/" '
                         'is not HOST[:PORT]: leave out the scheme "http://" and the trailing "/"' % port)
        # A hub that answers /info with something else is no hub either.
        _, address = self.start_sim("--info-body", "html")
        status, out, err = tool("info", address)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("Failed to connect to CAN HUB", err)


class Dump(HubSimCase):
    def test_count_frames_named_after_their_channel(self):
        # Channels 0-15 in turn: 0-13 have names, 14 and 15 do not.
        channels = ",".join(str(c) for c in range(16))
        sim, address = self.start_sim("--count", "32", "--channels", channels, "--len", "3")
        status, out, err = tool("dump", address, "-n", "32")
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 32)
        for sequence, line in enumerate(lines):
            match = LINE.match(line)
            self.assertTrue(match, line)
            iface, frame_id, data = match.groups()
            channel = sequence % 16
            self.assertEqual(iface, CHANNELS[channel] if channel < 14 else "hub", line)
            self.assertEqual(frame_id, "%08X" % (channel << 24 | sequence), line)
            self.assertEqual(data, sequence.to_bytes(3, "little").hex().upper())
        # The dump left in order: the hub saw a close, not a dropped connection.
        sim.wait_output("gone: closed by client", stream="stderr")

    def test_standard_identifiers_have_three_digits_and_no_channel(self):
        _, address = self.start_sim("--count", "3", "--standard", "--len", "1")
        status, out, _ = tool("dump", address, "-n", "3")
        self.assertEqual(status, 0)
        self.assertEqual([LINE.match(line).group(1, 2) for line in out.splitlines()],
                         [("hub", "000"), ("hub", "001"), ("hub", "002")])

    def test_loss_indications_and_hub_text_go_to_standard_error_escaped(self):
        _, address = self.start_sim("--count", "forever", "--rate", "20", "--loss-interval", "0.1",
                                    "--text", "flashing\x1b[31m\nFAKE")
        status, out, err = tool("dump", address, "-n", "20")
        self.assertEqual(status, 0)
        self.assertEqual(len(out.splitlines()), 20)
        self.assertTrue(all(LINE.match(line) for line in out.splitlines()), out)
        self.assertIn("tessel_hub: Peer said flashing\\u{1b}[31m\\nFAKE\n", err)
        self.assertRegex(err, r"tessel_hub: Received loss indication: LossIndication \{ w2c: 1, c2w: 0, err: 0 \}\n")
        self.assertNotIn("\x1b", err)

    def test_a_closed_output_ends_it_quietly(self):
        _, address = self.start_sim("--count", "forever", "--rate", "200")
        dump = subprocess.Popen([TOOL, "dump", address], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        head = subprocess.run(["head", "-3"], stdin=dump.stdout, capture_output=True, timeout=20)
        dump.stdout.close()
        self.assertEqual(dump.wait(20), -signal.SIGPIPE)  # as candump ends
        self.assertEqual(dump.stderr.read(), b"")
        dump.stderr.close()
        self.assertEqual(len(head.stdout.decode().splitlines()), 3)

    def test_ctrl_c_ends_it_with_status_0_and_closes_the_link_in_order(self):
        sim, address = self.start_sim("--count", "forever", "--rate", "50")
        dump = Node(ENV, args=["dump", address], binary=TOOL)
        self.addCleanup(dump.kill)
        wait_until(lambda: dump.stdout().count(b"\n") >= 3, what="three lines from dump")
        dump.signal(signal.SIGINT)
        self.assertEqual(dump.wait_exit(10), 0)
        self.assertEqual(dump.stderr(), b"")
        self.assertTrue(dump.stdout().endswith(b"\n"))
        sim.wait_output("gone: closed by client", stream="stderr")

    def test_a_hub_that_ends_the_link_ends_it_with_status_1(self):
        _, address = self.start_sim("--count", "2", "--close-after", "0.5")
        status, out, err = tool("dump", address)
        self.assertEqual(status, 1)
        self.assertEqual(len(out.splitlines()), 2)
        self.assertIn("tessel_hub: the hub closed the link with code 1000", err)
        self.assertTrue(err.endswith("tessel_hub: the link to the hub ended\n"), err)


    def test_a_frame_too_long_from_a_silent_hub_ends_it_at_once_with_status_1(self):
        # The head of a frame of 2^64 - 1 bytes, then nothing, the link left open.
        hub = ScriptedHub(info_body=info())
        self.addCleanup(hub.stop)
        dump = subprocess.Popen([TOOL, "dump", hub.address], env=ENV, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(dump.kill)
        connection = hub.accept()
        connection.sock.sendall(b"\x82\x7F" + b"\xFF" * 8)
        out, err = dump.communicate(timeout=10)
        self.assertEqual((dump.returncode, out), (1, b""))
        self.assertRegex(err.decode(), r"^tessel_hub: Error receiving message from websocket: Error \{ "
                                       r"category: \"boost\.beast\.websocket\", .*\}\n(tessel_hub: .*\n)?$")

class Send(HubSimCase):
    def test_several_frames_in_order_then_an_orderly_close(self):
        sim, address = self.start_sim("--silent")
        status, out, err = tool("send", address, "01020304#0908", "1FFFFFFF#", "0d000001#11.22.33", "00000000#")
        self.assertEqual((status, out, err), (0, "", ""))
        sim.wait_output("gone: closed by client", stream="stderr")
        self.assertEqual(self.received(sim), ["01020304#0908", "1FFFFFFF#", "0D000001#112233", "00000000#"])

    def test_standard_input_sends_line_by_line_until_a_bad_line(self):
        sim, address = self.start_sim("--count", "forever", "--rate", "100")
        lines = ("01000001#01\n"
                 "\n"
                 "# the dump's own lines go back in as they are\n"
                 "(1700000000.000001) tsl_vehicle 01000002#0202\n"
                 "   02000003#03.03.03\r\n"
                 "123#11\n"
                 "01000004#04\n")
        status, out, err = tool("send", address, "-", stdin=lines.encode())
        self.assertEqual((status, out), (2, ""))
        self.assertIn("tessel_hub: standard input, line 6: \"123#11\": a 3-digit identifier", err)
        sim.wait_output("gone: closed by client", stream="stderr")
        self.assertEqual(self.received(sim), ["01000001#01", "01000002#0202", "02000003#030303"])

    def test_standard_input_to_its_end(self):
        sim, address = self.start_sim("--silent")
        status, _, err = tool("send", address, "-", stdin=b"01000001#01\n01000002#02")  # no final newline
        self.assertEqual((status, err), (0, ""))
        sim.wait_output("gone: closed by client", stream="stderr")
        self.assertEqual(self.received(sim), ["01000001#01", "01000002#02"])

    def test_refused_frames_send_nothing(self):
        sim, address = self.start_sim("--silent")
        for frames, says in ((["01020304#11", "01020304#R"], "a remote frame (#R) cannot be sent through the hub"),
                             (["20000000#"], "above 1FFFFFFF"),
                             (["01020304#010203040506070809"], "9 data bytes, at most 8"),
                             (["123#11"], "write it with 8 digits (00000123)")):
            status, _, err = tool("send", address, *frames)
            self.assertEqual(status, 2, frames)
            self.assertIn(says, err)
            self.assertIn("(see tessel_hub --help)", err)
        self.assertNotIn(b"client connected", sim.stderr())

    def test_a_remote_frame_on_standard_input_stops_there(self):
        sim, address = self.start_sim("--silent")
        status, _, err = tool("send", address, "-", stdin=b"01000001#01\n01000002#R\n01000003#03\n")
        self.assertEqual(status, 2)
        self.assertIn("line 2: \"01000002#R\": a remote frame (#R) cannot be sent through the hub", err)
        sim.wait_output("gone: closed by client", stream="stderr")
        self.assertEqual(self.received(sim), ["01000001#01"])

    def test_no_hub_is_status_1_and_sends_nothing(self):
        status, _, err = tool("send", "127.0.0.1:%d" % free_port(), "01000001#01")
        self.assertEqual(status, 1)
        self.assertIn("Failed to connect to CAN HUB", err)


class CommandLine(unittest.TestCase):
    def test_links_no_ros_library(self):
        linked = subprocess.run(["ldd", TOOL], capture_output=True, text=True, check=True).stdout
        self.assertNotRegex(linked, r"libros|librosconsole|libxmlrpcpp|libcpp_common|librostime|libtessel_msgs")

    def test_help_and_usage_errors(self):
        status, out, err = tool("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: tessel_hub info HOST[:PORT]"), out)
        for args, says in (((), "a command is needed"),
                           (("dump",), "dump needs the hub's address"),
                           (("dump", "127.0.0.1", "-n", "none"), "-n needs a frame count"),
                           (("info", "user:s3cret@127.0.0.1:70000"), "not a hub address (InvalidPort)")):
            status, out, err = tool(*args)
            self.assertEqual((status, out), (2, ""), args)
            self.assertTrue(err.startswith("tessel_hub: " + says), err)
            self.assertNotIn("s3cret", err)


if __name__ == "__main__":
    unittest.main()
