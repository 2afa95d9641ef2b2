"""tessel_top as a process against a real rosmaster. A rospy peer in this process
plays the node: it publishes the node's two statuses on /diagnostics, laid out as
the node lays them out, and frames on the receive topics. Checked: the summary
lines (identity, levels, messages, counters and their growth, rates, a silent
node), the choice of node, the screen on a terminal (fitted to its size, as tmux
shows it), text from a foreign publisher, and how it ends (Ctrl-C, q, a closed
output)."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest

import tessel_testing as tt
from tessel_bridge.channels import CHANNELS, receive_topic

start_master, stop_master = tt.shared_master_module(globals(), peer="top_peer")
PEER = None
TOP = os.path.join(tt.BIN_DIR, "tessel_top")
ADDRESS = "ws://user:***@127.0.0.1:9"
NOT_PASSED_ON = ("Not published: standard identifier", "Not published: channel 14-31", "Not published: invalid channel",
                 "Undecodable hub messages", "Empty hub messages", "Text hub messages", "Send refused: len above 8",
                 "Send dropped: queue full", "Hub loss w2c", "Hub loss c2w", "Hub loss err")


def setUpModule():
    global PEER
    start_master()
    PEER = ScriptedNode()


def tearDownModule():
    PEER.close()
    stop_master()


def status(name, level, message, values, hardware_id=ADDRESS):
    from diagnostic_msgs.msg import DiagnosticStatus, KeyValue
    return DiagnosticStatus(level=level, name=name, message=message, hardware_id=hardware_id,
                            values=[KeyValue(key, str(value)) for key, value in values])


def hub_link(node, level=0, message="link open", address=ADDRESS, rates=("50.0", "2.0")):
    return status(node + ": hub link", level, message, [
        ("Hub address", address), ("Device type", "TH-200"), ("Firmware version", "1.4.2"), ("CAN FD", "no"),
        ("Extended identifiers", "yes"), ("Bit rates", "125000, 250000, 500000, 1000000"), ("Schema version", "3"),
        ("Frames/s from hub", rates[0]), ("Frames/s to hub", rates[1]), ("Link state", "open")], address)


def frames(node, counters, level=0, message="all frames accounted", address=ADDRESS):
    """The frames status with every counter of the node, 0 unless given."""
    keys = ["Published on " + c for c in CHANNELS] + ["Sent to hub", *NOT_PASSED_ON]
    return status(node + ": frames", level, message, [(key, counters.get(key, 0)) for key in keys], address)


def array(*statuses):
    from diagnostic_msgs.msg import DiagnosticArray
    return DiagnosticArray(status=list(statuses))


class ScriptedNode:
    """Publishes frames on tsl_all and tsl_vehicle at 20/s each and, after repeat(),
    that status array five times a second, from a thread of this process."""

    TICK_S = 0.05

    def __init__(self):
        import rospy
        from diagnostic_msgs.msg import DiagnosticArray
        from tessel_msgs.msg import TesselFrame
        self.diagnostics = rospy.Publisher("/diagnostics", DiagnosticArray, queue_size=10)
        self.channels = [rospy.Publisher(receive_topic(c), TesselFrame, queue_size=100)
                         for c in ("tsl_all", "tsl_vehicle")]
        self.frame = TesselFrame(id_c=1, id_t=2, id_n=3, id_f=4, len=1, data=bytes(8))
        self.statuses = None
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        tick = 0
        while not self.stop.wait(self.TICK_S):
            for publisher in self.channels:
                publisher.publish(self.frame)
            with self.lock:
                if self.statuses is not None and tick % 4 == 0:
                    self.diagnostics.publish(self.statuses)
            tick += 1

    def repeat(self, statuses):
        """Publishes `statuses` from now on, or nothing when it is None."""
        with self.lock:
            self.statuses = statuses

    def publish_once(self, statuses):
        """Stops the repeating and publishes `statuses` once, as the last status."""
        with self.lock:
            self.statuses = None
            self.diagnostics.publish(statuses)

    def close(self):
        self.stop.set()
        self.thread.join()
        for publisher in [self.diagnostics, *self.channels]:
            publisher.unregister()


class Top:
    """tessel_top as a process with its output a pipe, its lines gathered as they come."""

    def __init__(self, *args, master_uri=None):
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen([TOP, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.err, text=True, env=tt.base_env(master_uri or MASTER.uri))
        self.lines = []
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, predicate, after=0, timeout=20):
        """(index, line) of the first line from index `after` on that satisfies predicate."""
        def found():
            return next(((i, line) for i, line in enumerate(self.lines[after:], after) if predicate(line)), None)
        return tt.wait_until(found, timeout=timeout, what="a line; have %r" % self.lines[-3:])

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def wait_exit(self, timeout=15):
        status = self.process.wait(timeout)
        self.reader.join()
        return status

    def close(self):
        tt.stop_process(self.process)
        self.reader.join()
        self.process.stdout.close()
        self.err.close()


def segments(line):
    """A summary line's parts: time and node, hub, frames, per s, not passed on, status age."""
    return line.split("; ")


def rates(line):
    per_s = next(part for part in segments(line) if part.startswith("per s "))
    return {name: float(value) for name, value in (item.split(" ") for item in per_s[len("per s "):].split(", "))}


class SummaryLineTest(unittest.TestCase):
    def setUp(self):
        self.top = Top()
        self.addCleanup(self.top.close)
        self.addCleanup(PEER.repeat, None)

    def test_identity_levels_counters_growth_and_a_silent_node(self):
        node = "/tessel_bridge"
        PEER.repeat(array(hub_link(node), frames(node, {"Published on tsl_all": 1000, "Published on tsl_vehicle": 400,
                                                        "Sent to hub": 40, "Send dropped: queue full": 5})))
        # Repeated statuses: the counters did not grow; counters at 0 are left out.
        index, line = self.top.wait_line(lambda l: "Send dropped: queue full 5 (+0)" in l)
        self.assertRegex(segments(line)[0], r"^\d\d:\d\d:\d\d /tessel_bridge$")
        self.assertEqual(segments(line)[1:3], [
            'hub %s (TH-200, firmware 1.4.2) link open, OK "link open"' % ADDRESS,
            'frames OK "all frames accounted", from hub 1000 (50.0/s), to hub 40 (2.0/s)'])
        self.assertEqual(segments(line)[4], "not passed on: Send dropped: queue full 5 (+0)")

        # One period with loss and drops, then the node falls silent.
        PEER.publish_once(array(
            hub_link(node, level=1, message="hub reports loss", rates=("49.5", "2.5")),
            frames(node, {"Published on tsl_all": 1050, "Sent to hub": 42, "Send dropped: queue full": 17,
                          "Hub loss w2c": 3}, level=1, message="12 send frames dropped: queue full")))
        index, line = self.top.wait_line(lambda l: "from hub 1050" in l, after=index + 1)
        self.assertEqual(segments(line)[1:3], [
            'hub %s (TH-200, firmware 1.4.2) link open, WARN "hub reports loss"' % ADDRESS,
            'frames WARN "12 send frames dropped: queue full", from hub 1050 (49.5/s), to hub 42 (2.5/s)'])
        self.assertEqual(segments(line)[4], "not passed on: Send dropped: queue full 17 (+12), Hub loss w2c 3 (+3)")
        self.assertRegex(segments(line)[5], r"^status \d+\.\d s old$")

        # Frames still flow, from this process's publishers, on two channels only.
        self.assertEqual(sorted(rates(line)), ["tsl_all", "tsl_vehicle"])
        for channel, rate in rates(line).items():
            self.assertTrue(5 <= rate <= 40, (channel, rate, line))

        _, line = self.top.wait_line(lambda l: l.endswith("(node silent?)"), after=index + 1)
        self.assertIn("from hub 1050", line)
        age = float(re.search(r"status (\d+\.\d) s old", line).group(1))
        self.assertGreaterEqual(age, 3.0)
        self.assertEqual(self.top.stderr(), "")


    def test_hub_text_can_neither_split_a_line_nor_drive_the_terminal(self):
        node = "/tessel_bridge"
        link = hub_link(node, level=1, message="lost\n00:00:00 /tessel_bridge; forged\x1b[2J")
        link.values[2].value = "1.4\x07"  # the firmware version
        PEER.repeat(array(link, frames(node, {})))
        _, line = self.top.wait_line(lambda l: " link open" in l)
        self.assertIn('(TH-200, firmware 1.4\\u{7}) link open, WARN "lost\\n00:00:00 /tessel_bridge; forged\\u{1b}[2J"',
                      line)
        self.assertFalse([l for l in self.top.lines if l.startswith("00:00:00") or "\x1b" in l or "\x07" in l])


class NodeChoiceTest(unittest.TestCase):
    """Statuses of two nodes, and of something else, on the one /diagnostics."""

    def test_first_node_seen_or_the_one_asked_for(self):
        a, b = "/robot_a/tessel_bridge", "/robot_b/tessel_bridge"
        address_b = "ws://10.0.0.2:8080"
        PEER.repeat(array(status("/cpu_monitor: load", 2, "too hot", [("Load", "9")], "cpu0"),
                          hub_link(a), frames(a, {"Published on tsl_all": 7}),
                          hub_link(b, address=address_b), frames(b, {"Published on tsl_all": 8}, address=address_b)))
        self.addCleanup(PEER.repeat, None)
        for args, node, address, published in [
            ((), a, ADDRESS, 7),
            (("--node", b), b, address_b, 8),
            (("--node", b[1:]), b, address_b, 8),  # the leading slash may be left out
        ]:
            with self.subTest(args=args):
                top = Top(*args)
                try:
                    _, line = top.wait_line(lambda l: "from hub" in l)
                    self.assertEqual(segments(line)[0][9:], node)
                    self.assertTrue(segments(line)[1].startswith("hub %s (" % address), line)
                    self.assertIn("from hub %d " % published, line)
                finally:
                    top.close()

    def test_waits_for_the_node_and_ends_after_count(self):
        top = Top("--count", "2", "--node", "/robot_c/tessel_bridge")
        try:
            self.assertEqual(top.wait_exit(), 0, top.stderr())
            self.assertEqual(len(top.lines), 2, top.lines)
            for line in top.lines:
                self.assertRegex(line, r"^\d\d:\d\d:\d\d waiting for statuses on /diagnostics from "
                                       r"/robot_c/tessel_bridge; per s tsl_all \d+\.\d")
        finally:
            top.close()


class EndingTest(unittest.TestCase):
    def test_ctrl_c_ends_quietly_and_leaves_the_master(self):
        top = Top()
        try:
            top.wait_line(lambda l: True)
            top.process.send_signal(signal.SIGINT)
            self.assertEqual(top.wait_exit(), 0)
            self.assertEqual(top.stderr(), "")
        finally:
            top.close()
        subscribers = dict(MASTER.system_state()[1])
        self.assertFalse([n for n in subscribers.get("/diagnostics", []) if n.startswith("/tessel_top")], subscribers)

    def test_closed_output_ends_quietly(self):
        result = subprocess.run(["bash", "-c", '"$0" | head -2; exit "${PIPESTATUS[0]}"', TOP], capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL, env=tt.base_env(MASTER.uri))
        self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.returncode, 0)

    def test_no_master(self):
        uri = "http://127.0.0.1:%d/" % tt.free_port()
        result = subprocess.run([TOP], capture_output=True, text=True, timeout=15, stdin=subprocess.DEVNULL,
                                env=tt.base_env(uri))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("tessel_top: no ROS master answers at " + uri, result.stderr)
        self.assertNotIn("Traceback", result.stderr)


class TerminalTest(unittest.TestCase):
    """On a terminal the screen is redrawn in place; NO_COLOR asks for plain lines."""

    WIDTH = 90

    def run_on_terminal(self, until, **env):
        env = tt.base_env(MASTER.uri, TERM="xterm", **env)
        with tt.PseudoTerminal(columns=self.WIDTH, rows=40) as terminal:
            process = subprocess.Popen([TOP], env=env, stdin=subprocess.DEVNULL, stdout=terminal.child_side,
                                       stderr=subprocess.DEVNULL)
            terminal.child_started()
            try:
                seen = terminal.read_until(lambda seen: until(seen.decode(errors="replace")), timeout=20,
                                           what="the view")
            finally:
                tt.stop_process(process)
        return seen.decode(errors="replace")

    def test_screen_and_plain_lines(self):
        node = "/tessel_bridge"
        PEER.repeat(array(hub_link(node), frames(node, {"Published on tsl_vehicle": 400, "Hub loss c2w": 2})))
        self.addCleanup(PEER.repeat, None)

        # The whole of a screen that shows the counter: up to the clearing below its last row.
        screen = self.run_on_terminal(lambda text: re.search(r"Hub loss c2w[^\x1b]*\r\n\x1b\[J", text))
        self.assertTrue(screen.startswith("\x1b[2J\x1b[H"), screen[:40])
        last = screen.rsplit("\x1b[H", 1)[1]
        for expected in ["hub     %s  TH-200, firmware 1.4.2, schema 3" % ADDRESS,
                         "CAN FD no, extended identifiers yes, bit rates 125000, 250000, 500000, 1000000",
                         "link    open  \x1b[32mOK\x1b[0m  link open",
                         "frames  \x1b[32mOK\x1b[0m  all frames accounted"]:
            self.assertIn(expected, last)
        self.assertRegex(last, r"\x1b\[K  tsl_vehicle +\d+\.\d +\d+ +400\r\n")
        self.assertRegex(last, r"\x1b\[K  Hub loss c2w +2( +\+0)?\r\n")
        # A line wider than the terminal would wrap and push the screen out of place.
        for line in last.split("\r\n"):
            self.assertLessEqual(len(re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", line)), self.WIDTH, line)

        plain = self.run_on_terminal(lambda text: "from hub" in text, NO_COLOR="")
        self.assertNotIn("\x1b", plain)
        self.assertIn("not passed on: Hub loss c2w 2", plain)


def top_on_tmux(test, *args, columns=80, rows=24):
    """tessel_top on a terminal of that size, ended when the test ends."""
    command = " ".join([TOP, *args])
    screen = tt.Tmux(command, tt.base_env(MASTER.uri), columns, rows, record_status=True)
    test.addCleanup(screen.close)
    return screen


def top_subscribers():
    return [n for n in dict(MASTER.system_state()[1]).get("/diagnostics", []) if n.startswith("/tessel_top")]


class FittingTest(unittest.TestCase):
    """On a terminal of 80x24 the top rows stay and the rest is left out from the
    bottom, saying how much; a resize is followed at once; q ends it like Ctrl-C."""

    LEFT_OUT = re.compile(r"^\((\d+) more rows left out: the terminal is (\d+) rows high\)$")

    def test_fits_follows_a_resize_and_q_quits(self):
        node = "/tessel_bridge"
        # Every counter of what was not passed on above 0: the fullest screen there is.
        PEER.repeat(array(hub_link(node), frames(node, {key: 3 for key in NOT_PASSED_ON})))
        self.addCleanup(PEER.repeat, None)
        screen = top_on_tmux(self)

        rows = screen.wait_screen(lambda rows: self.LEFT_OUT.match(rows[-1]), what="a full 80x24 screen")
        self.assertEqual(len(rows), 24)
        self.assertTrue(rows[0].startswith("tessel_top  /tessel_bridge  "), rows[0])
        self.assertTrue(rows[1].startswith("hub     %s  TH-200, firmware 1.4.2" % ADDRESS), rows[1])
        self.assertTrue(rows[2].startswith("link    open  OK  link open"), rows[2])
        self.assertIn("tsl_all", "\n".join(rows[4:12]))
        for row in rows:
            self.assertLessEqual(len(row), 80)
        left_out = int(self.LEFT_OUT.match(rows[-1]).group(1))

        # Taller: everything, down to the last counter, the first rows where they were.
        screen.resize(100, 50)
        tall = screen.wait_screen(lambda rows: len(rows) == 50 and any("Hub loss err" in r for r in rows),
                                  timeout=5, what="the whole view at 100x50")
        shown = [row for row in tall if row.strip()]
        self.assertEqual(len(shown) + 1 - 23, left_out, tall)  # the blank row above the channels counts too
        self.assertEqual(tall[1], rows[1])
        self.assertFalse([row for row in tall if self.LEFT_OUT.match(row)])

        # Smaller: cut again, at the new height.
        screen.resize(80, 12)
        small = screen.wait_screen(lambda rows: len(rows) == 12 and self.LEFT_OUT.match(rows[-1]), timeout=5,
                                   what="the view at 80x12")
        self.assertEqual(self.LEFT_OUT.match(small[-1]).groups(), (str(len(shown) + 1 - 11), "12"))
        self.assertTrue(small[0].startswith("tessel_top  /tessel_bridge"))

        screen.keys("q")
        tt.wait_until(lambda: screen.exit_status() is not None, timeout=15, what="tessel_top ending on q")
        self.assertEqual(screen.exit_status(), 0)
        self.assertFalse([row for row in screen.screen() if "Traceback" in row])
        tt.wait_until(lambda: not top_subscribers(), timeout=10, what="tessel_top leaving the master")


class ForeignPublisherTest(unittest.TestCase):
    """Any process may publish on /diagnostics: escape sequences and line feeds in
    its names, keys, values, messages and hardware ids are shown escaped, on the
    screen and in the plain lines, and tessel_top goes on."""

    def statuses(self):
        node = "/tessel\x1b[2J_bridge"
        link = hub_link(node, level=1, message="lost\x1b[H\x1b[2J\nforged", address="ws://\x1b]0;title\x07hub")
        link.values[1].value = "TH\x1b[31m-200"  # the device type
        link.values.append(link.values[0].__class__("\x1b[5mblink", "\x1b[?1049h"))
        counters = frames(node, {"Published on tsl_all": 10})
        counters.values.append(counters.values[0].__class__("Not published: \x1b[8mhidden\x9b", "7"))
        return array(link, counters)

    def test_escaped_on_the_screen_and_in_lines(self):
        PEER.repeat(self.statuses())
        self.addCleanup(PEER.repeat, None)

        screen = top_on_tmux(self)
        rows = screen.wait_screen(lambda rows: any("hidden" in row for row in rows), what="the foreign status")
        text = "\n".join(rows)
        for expected in ["tessel_top  /tessel\\u{1b}[2J_bridge  ",
                         "hub     ws://\\u{1b}]0;title\\u{7}hub  TH\\u{1b}[31m-200, firmware 1.4.2",
                         "link    open  WARN  lost\\u{1b}[H\\u{1b}[2J\\nforged",
                         "  Not published: \\u{1b}[8mhidden\\u{9b}"]:
            self.assertIn(expected, text)
        # Still running, refreshing, the screen still in one piece.
        first_clock = rows[0].split()[2]
        rows = screen.wait_screen(lambda rows: rows[0].split()[2:3] != [first_clock], timeout=10,
                                  what="another refresh")
        self.assertTrue(rows[0].startswith("tessel_top  /tessel\\u{1b}[2J_bridge"), rows)
        self.assertIsNone(screen.exit_status())

        top = Top()
        try:
            _, line = top.wait_line(lambda l: "hidden" in l)
            self.assertIn('hub ws://\\u{1b}]0;title\\u{7}hub (TH\\u{1b}[31m-200, firmware 1.4.2) link open, WARN '
                          '"lost\\u{1b}[H\\u{1b}[2J\\nforged"', line)
            self.assertIn("not passed on: Not published: \\u{1b}[8mhidden\\u{9b} 7", line)
            self.assertFalse([l for l in top.lines if "\x1b" in l or "\x9b" in l or l.startswith("forged")])
            self.assertEqual(top.stderr(), "")
        finally:
            top.close()


if __name__ == "__main__":
    unittest.main()
