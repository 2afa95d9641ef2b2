"""scripts/tsan_reports.py against real ThreadSanitizer reports: the races that
tsan_race_probe makes beside Cyclone DDS (libddsc, not instrumented). A race with
our code on either side counts, our code on one of Cyclone's threads included;
only a race between two of Cyclone's own accesses is left out.

    tsan_reports_test.py PROBE FILTER"""

import os
import subprocess
import sys
import tempfile
import unittest

PROBE, FILTER = sys.argv[1], sys.argv[2]


def filtered(mode):
    """The filter's status, output and error on the reports of one probe run."""
    with tempfile.TemporaryDirectory() as logs:
        env = dict(os.environ, TSAN_OPTIONS="log_path=%s/report:halt_on_error=0:exitcode=0" % logs)
        subprocess.run([PROBE, mode], env=env, check=True, timeout=60)
        reports = [os.path.join(logs, name) for name in sorted(os.listdir(logs))]
        assert reports, "no TSan report from tsan_race_probe %s" % mode
        done = subprocess.run([sys.executable, FILTER, *reports], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr


class TsanReportsTest(unittest.TestCase):
    def test_races_with_our_code_count(self):
        for mode in ("ours-on-its-thread", "ours-and-its-read"):
            with self.subTest(mode):
                status, out, err = filtered(mode)
                self.assertEqual(status, 1, err)
                self.assertEqual(out.count("WARNING: ThreadSanitizer: data race"), 1, out)
                self.assertRegex(out, r"\(tsan_race_probe\+0x[0-9a-f]+\)")  # a frame of ours
                self.assertIn("(libddsc.so", out)
                self.assertNotIn("left out", err)

    def test_race_inside_libddsc_is_left_out(self):
        status, out, err = filtered("inside")
        self.assertEqual((status, out), (0, ""))
        self.assertIn("1 data race(s) wholly inside libddsc left out", err)

    def test_stack_not_restored_counts(self):
        report = """==================
WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x7b0400000010 by thread T2:
    #0 memcpy interceptors.inc:827 (libtsan.so.2+0x5dda6)
    #1 ddsrt_strlcpy <null> (libddsc.so.0debian+0xd5dbe)

  Previous write of size 8 at 0x7b0400000010 by thread T1:
    [failed to restore the stack]

SUMMARY: ThreadSanitizer: data race (libddsc.so.0debian+0xd5dbe) in ddsrt_strlcpy
==================
"""
        with tempfile.NamedTemporaryFile("w", suffix=".log") as f:
            f.write(report)
            f.flush()
            done = subprocess.run([sys.executable, FILTER, f.name], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("failed to restore the stack", done.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
