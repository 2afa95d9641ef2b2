"""The first three lines of the real node's standard output: the language line,
an empty line and "ros-init-start", and their colour, with standard output a
file and a terminal."""

import os
import pty
import select
import subprocess
import tempfile
import unittest

import tessel_testing as tt

GREEN, RESET = "\x1b[32m", "\x1b[0m"
MASTER = None


def setUpModule():
    global MASTER
    MASTER = tt.RosMaster().start()
    MASTER.set_param("/tessel_bridge/can_hub_addr", "127.0.0.1:%d" % tt.free_port())


def tearDownModule():
    MASTER.stop()


def node_env(**extra):
    return tt.base_env(MASTER.uri, TMPDIR=tempfile.mkdtemp(prefix="tessel_reports_"), **extra)


def start_lines(text, colour):
    paint = (lambda s: GREEN + s + RESET) if colour else (lambda s: s)
    return (paint(text) + "\n\n" + paint("ros-init-start") + "\n").encode()


def first_lines_to_file(env):
    node = tt.Node(env)
    try:
        node.wait_output(b"ros-init-start")
        tt.wait_until(lambda: node.stdout().count(b"\n") >= 3, what="three lines")
        return node.stdout()
    finally:
        node.kill()


def first_lines_on_terminal(env):
    controller, terminal = pty.openpty()
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen([tt.BRIDGE_BIN], env=env, stdin=subprocess.DEVNULL, stdout=terminal, stderr=err)
        os.close(terminal)
        seen = b""
        try:
            def three_lines():
                nonlocal seen
                if select.select([controller], [], [], 0.05)[0]:
                    seen += os.read(controller, 4096)
                return seen.count(b"\n") >= 3

            tt.wait_until(three_lines, what="three lines on the terminal; have %r" % seen)
        finally:
            process.kill()
            process.wait()
            os.close(controller)
    # The terminal turns each line feed into CR LF.
    return seen.replace(b"\r\n", b"\n")


class LanguageLineTest(unittest.TestCase):
    def test_first_three_lines_for_each_lang(self):
        cases = [
            (None, "Setting language to en-US because LANG is not set"),
            ("zh_CN.UTF-8", "Setting language to zh-CN because LANG=zh_CN.UTF-8"),
            ("zh_TW.UTF-8", "Setting language to zh-CN because LANG=zh_TW.UTF-8"),
            ("", "Setting language to en-US because LANG="),
            ("z", "Setting language to en-US because LANG=z"),
            ("ZH_CN", "Setting language to en-US because LANG=ZH_CN"),
            (b"zh_\xff\xfe", "Setting language to en-US because LANG is not set"),
        ]
        for lang, line in cases:
            with self.subTest(lang=lang):
                out = first_lines_to_file(node_env(LANG=lang))
                self.assertTrue(out.startswith(start_lines(line, colour=False)), out)


class ColourTest(unittest.TestCase):
    LINE = "Setting language to en-US because LANG is not set"

    def test_colour_with_standard_output_a_file(self):
        cases = [
            ({}, False),
            ({"CLICOLOR_FORCE": "1"}, True),
            ({"CLICOLOR_FORCE": "0"}, False),
            ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, True),
            ({"CLICOLOR": "1"}, False),
            ({"CLICOLOR_FORCE": b"\xff"}, False),
        ]
        for env, colour in cases:
            with self.subTest(env=env):
                out = first_lines_to_file(node_env(**env))
                self.assertTrue(out.startswith(start_lines(self.LINE, colour)), out)

    def test_colour_with_standard_output_a_terminal(self):
        cases = [
            ({}, True),
            ({"NO_COLOR": ""}, False),
            ({"NO_COLOR": "0"}, False),
            ({"CLICOLOR": "0"}, False),
            ({"CLICOLOR": "1"}, True),
            ({"CLICOLOR_FORCE": "0"}, True),
            ({"NO_COLOR": b"\xff"}, True),
        ]
        for env, colour in cases:
            with self.subTest(env=env):
                out = first_lines_on_terminal(node_env(**env))
                self.assertTrue(out.startswith(start_lines(self.LINE, colour)), out)


if __name__ == "__main__":
    unittest.main()
