"""The systemd units' commands as systemd runs them (its $$, ${NAME} and $NAME
expansion, the environment file's variables), without systemd: tessel_bridge.service
waits for a master that comes after it and takes bridge.launch arguments; either
unit without a hub address ends with 2, the status it does not retry; the DDS
bridge ends with 255 on SIGTERM, the status it counts as success."""

import os
import re
import shlex
import signal
import unittest

import tessel_testing as tt

UNITS = os.path.normpath(os.path.join(tt.BIN_DIR, "..", "..", "share", "tessel_bridge", "systemd"))


def exec_start(unit, settings):
    """The unit's ExecStart command with `settings` expanded as systemd expands
    its environment: "$NAME" alone is split into words, "${NAME}" is one, "$$" is "$"."""
    with open(os.path.join(UNITS, unit)) as f:
        line = next(line for line in f if line.startswith("ExecStart="))
    command = []
    for word in shlex.split(line[len("ExecStart="):]):
        alone = re.fullmatch(r"\$(\w+)", word)
        if alone:
            command += settings.get(alone.group(1), "").split()
        else:
            command.append(re.sub(r"\$\$|\$\{(\w+)\}", lambda m: settings.get(m.group(1), "") if m.group(1) else "$",
                                  word))
    return command


def run_unit(unit, settings, master_uri=None):
    """The unit's command as a process, the settings in its environment as the
    environment file puts them there."""
    command = exec_start(unit, settings)
    return tt.Node(tt.base_env(master_uri, **settings), args=command[1:], binary=command[0])


class UnitsTest(unittest.TestCase):
    def test_without_an_address_each_unit_ends_with_the_status_it_does_not_retry(self):
        units = ["tessel_bridge.service"]
        if os.path.exists(os.path.join(UNITS, "tessel_bridge_dds.service")):
            units.append("tessel_bridge_dds.service")
        for unit in units:
            for settings in ({}, {"CAN_HUB_ADDR": ""}):
                with self.subTest(unit=unit, settings=settings):
                    with open(os.path.join(UNITS, unit)) as f:
                        self.assertIn("\nRestartPreventExitStatus=2\n", f.read())
                    process = run_unit(unit, settings, master_uri="http://127.0.0.1:%d/" % tt.free_port())
                    self.assertEqual(process.wait_exit(timeout=30), 2, process.stderr())

    def test_the_ros1_unit_waits_for_its_master_and_takes_launch_arguments(self):
        hub, address = tt.start_hub_sim("--count", "forever", "--rate", "50")
        self.addCleanup(hub.kill)
        master = tt.RosMaster()
        self.addCleanup(master.stop)
        launch = run_unit("tessel_bridge.service",
                          {"CAN_HUB_ADDR": address, "BRIDGE_LAUNCH_ARGS": "topics:=/boot_test  respawn_delay:=2",
                           "PYTHONUNBUFFERED": "1"}, master_uri=master.uri)
        self.addCleanup(launch.kill)
        launch.wait_output("will wait for it to start", timeout=30)
        # The master comes later, as roscore.service may: roslaunch started none of its own.
        # roslaunch --wait goes on once the master has roscore's /run_id.
        master.start()
        master.set_param("/run_id", "boot-test")
        self.assertIsNone(master.process.poll())
        launch.wait_output("Connected to CAN HUB", timeout=30)
        published = tt.wait_until(
            lambda: sorted(t for t, nodes in master.system_state()[0] if "/tessel_bridge" in nodes
                           and t.endswith("tsl_all")), what="the node's topics")
        self.assertEqual(published, ["/boot_test/com_recv_tsl_all"])

        # systemctl stop: SIGTERM to roslaunch, which stops the node; it leaves the master.
        launch.signal(signal.SIGTERM)
        launch.wait_exit(timeout=60)
        self.assertEqual([t for t, nodes in master.system_state()[0] if "/tessel_bridge" in nodes], [])


@unittest.skipUnless(os.path.exists(os.path.join(UNITS, "tessel_bridge_dds.service")), "built without Cyclone DDS")
class DdsUnitTest(unittest.TestCase):
    def test_the_dds_unit_runs_with_its_arguments_and_a_stop_is_no_failure(self):
        hub, address = tt.start_hub_sim("--count", "forever", "--rate", "50")
        self.addCleanup(hub.kill)
        bridge = run_unit("tessel_bridge_dds.service", {"CAN_HUB_ADDR": address, "BRIDGE_DDS_ARGS": "--depth 10"})
        self.addCleanup(bridge.kill)
        bridge.wait_output("Connected to CAN HUB", timeout=30)
        bridge.signal(signal.SIGTERM)
        self.assertEqual(bridge.wait_exit(timeout=30), 255, bridge.stderr())
        with open(os.path.join(UNITS, "tessel_bridge_dds.service")) as f:
            self.assertIn("\nSuccessExitStatus=255\n", f.read())


if __name__ == "__main__":
    unittest.main()
