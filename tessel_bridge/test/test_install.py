"""The tools as `catkin_make install` installs them, run with a python3 first on
PATH that is not the system's (a venv's, pyenv's or conda's has no rospy): they
start with the interpreter catkin was configured with, and find the installed
Python package and messages; the systemd units name installed files. The install goes into a folder of its own
(DESTDIR), from the suite's build, which is up to date."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import tessel_testing as tt

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="install_peer")
TOOLS = ("tessel_candump", "tessel_cansend", "tessel_top")
FALSE_PYTHON = "#!/bin/sh\necho 'the false python3 ran' >&2\nexit 99\n"


class InstalledToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tessel_install_")
        build = os.path.join(os.environ["TESSEL_WS"], "build")
        installed = subprocess.run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=cls.root),
                                   capture_output=True, text=True, timeout=300)
        assert installed.returncode == 0, installed.stdout[-3000:] + installed.stderr[-3000:]
        cls.install_prefix = os.path.join(os.environ["TESSEL_WS"], "install")
        prefix = cls.prefix = os.path.join(cls.root, cls.install_prefix.lstrip("/"))
        cls.bin = os.path.join(prefix, "lib", "tessel_bridge")
        false_bin = os.path.join(cls.root, "false_bin")
        os.mkdir(false_bin)
        with open(os.path.join(false_bin, "python3"), "w") as f:
            f.write(FALSE_PYTHON)
        os.chmod(os.path.join(false_bin, "python3"), 0o755)
        # Only the installed Python package and messages, not the devel space's.
        cls.env = tt.base_env(MASTER.uri, PATH=false_bin + os.pathsep + os.environ["PATH"],
                              PYTHONPATH=os.path.join(prefix, "lib", "python3", "dist-packages"))
        assert shutil.which("python3", path=cls.env["PATH"]) == os.path.join(false_bin, "python3")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def tool(self, name):
        return os.path.join(self.bin, name)

    def test_each_tool_starts_with_the_configured_python(self):
        for name in TOOLS:
            with self.subTest(tool=name):
                with open(self.tool(name)) as f:
                    first_line = f.readline().rstrip("\n")
                self.assertRegex(first_line, r"^#!/\S*python3[.\d]*$")
                self.assertNotIn("env", first_line)
                result = subprocess.run([self.tool(name), "--help"], env=self.env, capture_output=True, text=True,
                                        timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(name, result.stdout)
                self.assertEqual(result.stderr, "")

    def test_the_systemd_units_name_installed_files(self):
        units = os.path.join(self.prefix, "share", "tessel_bridge", "systemd")
        shipped = set(os.listdir(units))
        self.assertLessEqual({"tessel_bridge.service", "roscore.service", "tessel_bridge.default"}, shipped)
        self.assertEqual("tessel_bridge_dds.service" in shipped,
                         os.path.exists(os.path.join(self.bin, "tessel_bridge_dds")))
        for unit in sorted(name for name in shipped if name.endswith(".service")):
            with open(os.path.join(units, unit)) as f:
                text = f.read()
            with self.subTest(unit=unit):
                self.assertNotIn("@", text)  # every placeholder filled in
                for path in re.findall(re.escape(self.install_prefix) + r"/[^\s\"']*", text):
                    self.assertTrue(os.path.exists(os.path.join(self.root, path.lstrip("/"))), path)

    def test_installed_tools_at_work(self):
        """cansend and candump find the master, the installed messages and package."""
        nowhere = "http://127.0.0.1:%d/" % tt.free_port()
        result = subprocess.run([self.tool("tessel_cansend"), "01020304#0908"], capture_output=True, text=True,
                                env=dict(self.env, ROS_MASTER_URI=nowhere), timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no ROS master answers at " + nowhere, result.stderr)

        import rospy
        from tessel_msgs.msg import TesselFrame
        publisher = rospy.Publisher("/tessel_topics/com_recv_tsl_all", TesselFrame, queue_size=10)
        self.addCleanup(publisher.unregister)
        candump = subprocess.Popen([self.tool("tessel_candump")], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(tt.stop_process, candump)
        line = []
        reader = threading.Thread(target=lambda: line.append(candump.stdout.readline()))
        reader.start()
        frame = TesselFrame(id_c=1, id_t=2, id_n=3, id_f=4, len=2, data=bytes([9, 8, 0, 0, 0, 0, 0, 0]))
        tt.wait_until(lambda: publisher.publish(frame) or line, timeout=60, interval=0.1,
                      what="a line from the installed tessel_candump")
        reader.join()
        self.assertRegex(line[0], r"^\(\d{10}\.\d{6}\) tsl_all 01020304#0908$")
        candump.send_signal(signal.SIGINT)
        out, err = candump.communicate(timeout=30)
        self.assertEqual((candump.returncode, err), (0, ""))


if __name__ == "__main__":
    unittest.main()
