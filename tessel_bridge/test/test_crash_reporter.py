"""The crash hook and report file, seen from outside: a probe binary installs the
hook and raises a fatal failure as told; we check its standard error, its exit
status and the report file it leaves behind."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import tomllib
import unittest

from tessel_testing import BIN_DIR, PseudoTerminal, base_env, sanitizer_runtimes

PROBE = os.path.join(BIN_DIR, "crash_probe")
RED, RESET = b"\x1b[31m", b"\x1b[0m"
KEYS = ["name", "operating_system", "crate_version", "explanation", "cause", "method", "backtrace"]
REPORT_NAME = re.compile(r"report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.toml")
ENTRY_LINE = re.compile(r"[ 0-9]{4}: [ 0-9a-fx]{18} - .+")
SOURCE_LINE = re.compile(r" {24}at .+:[0-9]+")
NOT_STORED = "<Failed to store file to disk>"


def english(message, path):
    return ("tessel_bridge had a problem and crashed with reason: \n\n%s\n"
            "Please check the crash reason to make sure you are using this program correctly.\n\n"
            "You can check the FAQ section on the ORVANTE official documentation site for potential causes.\n\n"
            "Generated report file at \"%s\". \n\n" % (message, path)).encode()


def chinese(message, path):
    return ("tessel_bridge 因为下列原因意外退出: \n\n%s\n"
            "请检查崩溃原因，确保您正确使用本程序。\n\n"
            "您可以前往 ORVANTE 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
            "生成报告文件于 \"%s\". \n\n" % (message, path)).encode()


def advised_path(stderr):
    match = re.search(rb'(?:at|\xe4\xba\x8e) "([^"]*)"\. \n\n', stderr)
    assert match, "no report path in %r" % stderr
    return match.group(1).decode()


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def raised_at(self):
        """The file and line the probe raised the failure at, as it announced them."""
        match = re.search(rb"^raise (.+):(\d+)$", self.stdout, re.M)
        assert match, "no announcement on stdout: %r" % self.stdout
        return match.group(1).decode(), int(match.group(2))


def run_probe(mode, tty_stderr=False, cwd=None, timeout=30, **env):
    environment = base_env(**env)
    if not tty_stderr:
        done = subprocess.run([PROBE, mode], env=environment, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        return Run(done.returncode, done.stdout, done.stderr)
    # Standard error on a pseudo-terminal in raw mode, so bytes arrive as written.
    with PseudoTerminal(raw=True) as terminal:
        process = subprocess.Popen([PROBE, mode], env=environment, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=terminal.child_side)
        terminal.child_started()
        stdout, _ = process.communicate(timeout=timeout)
        return Run(process.returncode, stdout, terminal.read_to_end(timeout))


class CrashReporterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessel_crash_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def reports(self, directory=None):
        directory = directory or self.tmp
        return sorted(os.path.join(directory, n) for n in os.listdir(directory) if n.startswith("report-"))

    def read_report(self, path):
        with open(path, "rb") as f:
            raw = f.read()
        report = tomllib.loads(raw.decode("utf-8"))
        self.assertEqual(list(report), KEYS)
        return raw, report

    def check_backtrace(self, backtrace):
        lines = backtrace.splitlines()
        self.assertTrue(lines, "empty backtrace")
        for line in lines:
            self.assertTrue(ENTRY_LINE.fullmatch(line) or SOURCE_LINE.fullmatch(line), line)
        entries = [line for line in lines if ENTRY_LINE.fullmatch(line)]
        self.assertEqual([int(e[:4]) for e in entries], list(range(len(entries))))
        self.assertRegex(entries[0], r"^   0: +0x[0-9a-f]+ - tessel::detail::enter_crash_hook\(")
        # Nothing of the capture, the reporter or the hook is left.
        for hidden in ("stacktrace", "render_backtrace", "write_report", "tessel::crash::"):
            self.assertNotIn(hidden, backtrace)
        return entries

    def test_main_thread_failure_gives_english_advice_and_a_full_report(self):
        run = run_probe("main", TMPDIR=self.tmp)
        self.assertEqual(run.returncode, 1)
        [path] = self.reports()
        self.assertEqual(run.stderr, english("boom", path))
        self.assertRegex(os.path.basename(path), REPORT_NAME)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        raw, report = self.read_report(path)
        file, line = run.raised_at()  # printed unflushed: its presence shows a normal exit
        self.assertEqual(report["name"], "tessel_bridge")
        self.assertEqual(report["crate_version"], "2.3.2")
        self.assertEqual(report["cause"], "boom")
        self.assertEqual(report["method"], "Panic")
        self.assertRegex(report["operating_system"], r".+ \[(64-bit|32-bit|unknown bitness)\]$")
        self.assertEqual(report["explanation"], "Panic occurred in file '%s' at line %d\n" % (file, line))
        with open(file) as source:
            self.assertIn('raise_text("boom")', source.read().splitlines()[line - 1])
        self.assertIn(b'explanation = """\nPanic occurred in file ', raw)

        entries = self.check_backtrace(report["backtrace"])
        self.assertRegex(entries[1], r" - tessel::fatal_failure\(")
        self.assertIn("raise_text(", report["backtrace"])
        self.assertIn("crash_probe.cpp:%d\n" % line, report["backtrace"])

    def test_worker_failure_on_a_terminal_gives_red_advice_in_the_user_language(self):
        cases = [({}, english), ({"LANG": "zh_CN.UTF-8"}, chinese), ({"LANG": "z"}, english)]
        for env, advice in cases:
            with self.subTest(env=env):
                run = run_probe("worker", tty_stderr=True, TMPDIR=self.tmp, TERM="xterm", **env)
                self.assertEqual(run.returncode, 1)
                path = advised_path(run.stderr)
                self.assertEqual(run.stderr, RED + advice("boom", path) + RESET)
                self.assertEqual(self.read_report(path)[1]["cause"], "boom")

    def test_colour_rules_for_standard_error(self):
        cases = [
            (False, {}, False),
            (False, {"CLICOLOR_FORCE": "1"}, True),
            (False, {"CLICOLOR_FORCE": "1", "NO_COLOR": ""}, True),
            (False, {"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, False),
            (True, {"TERM": "xterm", "NO_COLOR": ""}, True),
            (True, {"TERM": "dumb"}, False),
            (True, {"TERM": "xterm", "CLICOLOR": "0"}, False),
        ]
        for on_tty, env, coloured in cases:
            with self.subTest(tty=on_tty, env=env):
                run = run_probe("main", tty_stderr=on_tty, TMPDIR=self.tmp, **env)
                self.assertEqual(run.returncode, 1)
                path = advised_path(run.stderr)
                plain = english("boom", path)
                self.assertEqual(run.stderr, RED + plain + RESET if coloured else plain)

    def test_debug_mode_prints_the_report_instead_of_advice(self):
        run = run_probe("main", TMPDIR=self.tmp, ORV_PANIC_DEBUG="")
        self.assertEqual(run.returncode, 1)
        [path] = self.reports()
        raw, _ = self.read_report(path)
        self.assertEqual(run.stderr, b"Debug panic: " + raw + b"\n")

        forced = run_probe("main", TMPDIR=self.tmp, ORV_PANIC_DEBUG="1", CLICOLOR_FORCE="1")
        self.assertTrue(forced.stderr.startswith(RED + b"Debug panic: name = \"tessel_bridge\"\n"), forced.stderr)
        self.assertTrue(forced.stderr.endswith(b"\n" + RESET))

    def test_debug_mode_needs_a_utf8_value(self):
        env = base_env(TMPDIR=self.tmp)
        env_bytes = {k.encode(): v.encode() for k, v in env.items()}
        env_bytes[b"ORV_PANIC_DEBUG"] = b"\xff"
        done = subprocess.run([PROBE, "main"], env=env_bytes, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, english("boom", advised_path(done.stderr)))

    def test_unwritable_directory_puts_the_report_on_standard_error_first(self):
        missing = os.path.join(self.tmp, "missing")
        for debug, tail in ((None, english("boom", NOT_STORED)), ("", b"Debug panic: Failed to store file to disk\n")):
            with self.subTest(debug=debug):
                run = run_probe("main", TMPDIR=missing, ORV_PANIC_DEBUG=debug)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.endswith(tail), run.stderr)
                report_text = run.stderr[:-len(tail)]
                self.assertTrue(report_text.endswith(b'"""\n\n'), report_text)
                report = tomllib.loads(report_text.decode())
                self.assertEqual(list(report), KEYS)
                self.assertEqual(report["cause"], "boom")
                self.check_backtrace(report["backtrace"])
                self.assertFalse(os.path.exists(missing))

    def test_report_directory_from_tmpdir(self):
        cwd = os.path.join(self.tmp, "cwd")
        os.mkdir(cwd)
        run = run_probe("main", TMPDIR=self.tmp + "/")
        self.assertEqual(advised_path(run.stderr), self.tmp + "/" + os.path.basename(self.reports()[0]))

        run = run_probe("main", cwd=cwd, TMPDIR="")
        bare = advised_path(run.stderr)
        self.assertRegex(bare, "^" + REPORT_NAME.pattern + "$")
        self.assertEqual(self.reports(cwd), [os.path.join(cwd, bare)])

        run = run_probe("main", TMPDIR=None)
        path = advised_path(run.stderr)
        self.addCleanup(os.unlink, path)
        self.assertEqual(os.path.dirname(path), "/tmp")
        self.assertRegex(os.path.basename(path), REPORT_NAME)

    def test_failure_without_text_and_uncaught_exception(self):
        run = run_probe("no-text", TMPDIR=self.tmp)
        self.assertEqual(run.returncode, 1)
        path = advised_path(run.stderr)
        self.assertEqual(run.stderr, english("Unknown panic", path))
        report = self.read_report(path)[1]
        self.assertEqual((report["cause"], report["method"]), ("Unknown", "Panic"))

        run = run_probe("exception", TMPDIR=self.tmp)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, english("Uncaught exception: bad thing", advised_path(run.stderr)))

    def test_threads_failing_together_print_exactly_one_advice(self):
        if any("libtsan." in path for path in sanitizer_runtimes(PROBE)):
            # TSan's own race reporting deadlocks on the loader's lock when several
            # threads start libbacktrace at once (seen with gdb: ReportRace holds the
            # thread registry and waits for the loader; libbacktrace holds the loader
            # and reports a race). Without TSan the case runs as below.
            self.skipTest("TSan's race reporting deadlocks in libbacktrace's start-up")
        for _ in range(5):
            run = run_probe("many", TMPDIR=self.tmp, CLICOLOR_FORCE="1")
            self.assertEqual(run.returncode, 1)
            match = re.fullmatch(rb"\x1b\[31mtessel_bridge had a problem and crashed with reason: \n\n"
                                 rb"(boom from thread \d)\n.*\x1b\[0m", run.stderr, re.S)
            self.assertTrue(match, run.stderr)
            path = advised_path(run.stderr)
            self.assertEqual(run.stderr, RED + english(match.group(1).decode(), path) + RESET)
            self.assertEqual(self.read_report(path)[1]["cause"], match.group(1).decode())

    def test_failure_while_another_end_is_under_way_changes_nothing(self):
        run = run_probe("fail-while-ending", TMPDIR=self.tmp)
        self.assertEqual(run.returncode, 255)
        self.assertTrue(run.stdout.endswith(b"\nending\n"), run.stdout)  # after the language line
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.reports(), [])

    def test_failure_raised_again_while_exiting_ends_at_once(self):
        run = run_probe("exit-handler", TMPDIR=self.tmp)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, english("boom", advised_path(run.stderr)))


if __name__ == "__main__":
    unittest.main()
