"""The package configured and built with plain CMake, catkin hidden as on a machine
without ROS 1: the ROS-free libraries, tessel_hub, tessel_hub_sim and, where Cyclone
DDS is installed, tessel_bridge_dds build and run, link no ROS library, and the
ROS 1 layer (node, tessel_ros, process tests) is left out. Built at -O0 without
debug information: what is checked is that it builds, not how fast it runs."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PACKAGE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


class PlainCMakeBuildTest(unittest.TestCase):
    def test_ros_free_part_builds_without_catkin(self):
        build = tempfile.mkdtemp(prefix="tessel_plain_")
        self.addCleanup(shutil.rmtree, build, True)
        launcher = os.environ.get("TESSEL_CXX_LAUNCHER", "")
        configure = subprocess.run(
            ["cmake", "-S", PACKAGE, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_catkin=ON",
             "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0", "-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher],
            capture_output=True, text=True, timeout=240)
        self.assertEqual(configure.returncode, 0, configure.stdout[-3000:] + configure.stderr[-3000:])
        self.assertIn("catkin not found: the ROS-free part only", configure.stdout)

        targets = subprocess.run(["make", "help"], cwd=build, capture_output=True, text=True, timeout=60).stdout
        names = set(re.findall(r"^\.\.\. (\S+)", targets, re.M))
        dds = bool(glob.glob("/usr/lib/*/cmake/CycloneDDS/CycloneDDSConfig.cmake"))
        programs = ["tessel_hub", "tessel_hub_sim"] + (["tessel_bridge_dds"] if dds else [])
        self.assertTrue({"tessel_hub_tool", "tessel_hub_sim", "tests", "base_test", "hub_connection_test",
                         "bridge_loop_test", "crash_test", "hub_tool_test"} <= names, sorted(names))
        self.assertEqual(sorted(n for n in names if re.search(r"tessel_ros|ros1|ros_layer|^tessel_bridge$", n)), [])

        built = subprocess.run(["cmake", "--build", build, "-j2"], capture_output=True, text=True, timeout=840)
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
        for program in programs:
            with self.subTest(program):
                path = os.path.join(build, "bin", program)
                linked = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
                self.assertNotRegex(linked, r"libros|libroscpp|librosconsole")
                if program != "tessel_bridge_dds":  # it has no --help; it runs in the DDS process tests
                    shown = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30)
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertIn("Usage: " + program, shown.stdout)
