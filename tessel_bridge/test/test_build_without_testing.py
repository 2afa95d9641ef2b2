"""The repository configured in a fresh catkin workspace with testing off, as a
machine without the test tools would: CMake must not ask for GoogleTest, Google
Benchmark, libprotobuf or toml++, and the only executables left to build are the
node, the simulator, tessel_hub and, where Cyclone DDS is installed, the DDS node."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TEST_PACKAGES = ("GTest", "GMock", "benchmark", "Protobuf", "tomlplusplus")


class BuildWithoutTestingTest(unittest.TestCase):
    def test_configures_without_test_tools_and_builds_only_what_ships(self):
        ws = tempfile.mkdtemp(prefix="tessel_ws_notest_")
        self.addCleanup(shutil.rmtree, ws, True)
        os.makedirs(os.path.join(ws, "src"))
        os.makedirs(os.path.join(ws, "build"))
        os.symlink(REPO, os.path.join(ws, "src", "tessel"))
        os.symlink("/usr/share/catkin/cmake/toplevel.cmake", os.path.join(ws, "src", "CMakeLists.txt"))
        # A package that is looked for although disabled is an error in CMake, not a silent miss.
        disabled = ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % name for name in TEST_PACKAGES]
        configure = subprocess.run(
            ["cmake", os.path.join(ws, "src"), "-DCATKIN_ENABLE_TESTING=OFF", "-DPYTHON_EXECUTABLE=/usr/bin/python3",
             "-DCATKIN_DEVEL_PREFIX=" + os.path.join(ws, "devel"),
             "-DCMAKE_INSTALL_PREFIX=" + os.path.join(ws, "install"), *disabled],
            cwd=os.path.join(ws, "build"), capture_output=True, text=True, timeout=240)
        self.assertEqual(configure.returncode, 0, configure.stdout[-3000:] + configure.stderr[-3000:])

        targets = subprocess.run(["make", "help"], cwd=os.path.join(ws, "build"), capture_output=True, text=True,
                                 timeout=60).stdout
        names = set(re.findall(r"^\.\.\. (\S+)", targets, re.M))
        self.assertTrue({"tessel_bridge", "tessel_hub_sim", "tessel_hub_tool"} <= names, sorted(names))
        if glob.glob("/usr/lib/*/cmake/CycloneDDS/CycloneDDSConfig.cmake"):
            self.assertIn("tessel_bridge_dds", names)
        self.assertEqual(sorted(n for n in names if re.search(r"test|bench|probe|driver|load_hub|_pb$", n)), [])
