"""The DDS benchmark's parts run end to end: tessel_bridge_dds between the load hub
and the bare Cyclone DDS peers in both directions, and the DDS ceiling, on loopback,
a few thousand frames at a low rate. It checks that frames went through with their
send stamps intact and that the tables can be written, never how fast: speed lives
in the benchmark itself (scripts/bench.sh --only dds-hub,dds-send)."""

import os
import sys
import tempfile
import unittest

import tessel_testing as tt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import dds_bench  # noqa: E402
import run_bench  # noqa: E402

DDS_BIN = os.path.join(tt.BIN_DIR, "tessel_bridge_dds")
PEERS = [os.path.join(tt.BIN_DIR, name) for name in ("bench_dds_frame_subscriber", "bench_dds_frame_publisher")]
FRAMES = 2000
RATE = 1000
# A stamp that arrived intact gives a latency between zero and the run's length;
# a garbled one gives anything.
SANE_US = (0, 120e6)


@unittest.skipUnless(os.path.exists(DDS_BIN), "built without Cyclone DDS")
class DdsBenchmarkRuns(unittest.TestCase):
    def setUp(self):
        bench = run_bench.Bench(tt.BIN_DIR, {}, tempfile.mkdtemp(prefix="tessel_dds_bench_"))
        self.dds = dds_bench.DdsBench(bench, DDS_BIN)

    def assert_latency_sane(self, *values):
        for value in values:
            self.assertTrue(SANE_US[0] < value < SANE_US[1], values)

    def test_hub_to_dds_and_its_ceiling(self):
        bridge = self.dds.hub_to_dds(RATE, FRAMES)
        ceiling = self.dds.ceiling_hub_to_dds(RATE, FRAMES)
        for run in (bridge, ceiling):
            self.assertGreater(run["share_all"], 0, run)
            self.assertGreater(run["share_channel"], 0, run)
            self.assert_latency_sane(run["p50_all"], run["p99_all"], run["p99_channel"])
        self.assertGreater(bridge["hwm_mb"], 0)
        self.assertTrue(any(thread["cpu_us_per_frame"] >= 0 for thread in bridge["threads"]), bridge["threads"])
        rows = [dict(label="1,000", rate=RATE, frames=FRAMES, ceiling=ceiling,
                     rounds=[{"order": ["dds", "ros1"], "dds": bridge, "ros1": {"error": "not run here"}}])]
        table = "\n".join(dds_bench.hub_table(rows, 1))
        self.assertIn("| 1,000 | DDS bridge |", table)
        self.assertIn("1 run failed", table)

    def test_dds_to_hub_and_its_ceiling(self):
        bridge = self.dds.dds_to_hub(RATE, FRAMES)
        ceiling = self.dds.ceiling_dds_to_hub(RATE, FRAMES)
        for run in (bridge, ceiling):
            self.assertGreater(run["share"], 0, run)
            self.assert_latency_sane(run["p50"], run["p99"])
        rows = [dict(label="1,000", rate=RATE, frames=FRAMES, ceiling=ceiling,
                     rounds=[{"order": ["dds", "ros1"], "dds": bridge, "ros1": {"error": "not run here"}}])]
        self.assertIn("| 1,000 | DDS bridge |", "\n".join(dds_bench.send_table(rows, 1)))


if __name__ == "__main__":
    unittest.main()
