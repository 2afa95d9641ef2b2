"""The first three lines of the real node's standard output: the language line,
an empty line and "ros-init-start", and their colour, with standard output a
file and a terminal."""

import subprocess
import tempfile
import unittest

import tessel_testing as tt

GREEN, RESET = "\x1b[32m", "\x1b[0m"
setUpModule, tearDownModule = tt.shared_master_module(
    globals(), params={"/tessel_bridge/can_hub_addr": "127.0.0.1:%d" % tt.free_port()})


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
    with tt.PseudoTerminal() as terminal, tempfile.TemporaryFile() as err:
        process = subprocess.Popen([tt.BRIDGE_BIN], env=env, stdin=subprocess.DEVNULL, stdout=terminal.child_side,
                                   stderr=err)
        terminal.child_started()
        try:
            seen = terminal.read_until(lambda seen: seen.count(b"\n") >= 3, what="three lines")
        finally:
            process.kill()
            process.wait()
    # The terminal turns each line feed into CR LF.
    return seen.replace(b"\r\n", b"\n")


class LanguageLineTest(unittest.TestCase):
    def test_first_three_lines_for_each_lang(self):
        for lang, _tag, _value, line in tt.read_case_table("language_cases.tsv", 4):
            with self.subTest(lang=lang):
                out = first_lines_to_file(node_env(LANG=lang))
                self.assertTrue(out.startswith(start_lines(line, colour=False)), out)


class ColourTest(unittest.TestCase):
    LINE = "Setting language to en-US because LANG is not set"
    NAMES = ("CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR")

    def cases(self, stdout):
        """(variables, colour) of each row of the table for standard output a file or a terminal."""
        return [({name: value for name, value in zip(self.NAMES, row) if value is not None}, row[4] == "yes")
                for row in tt.read_case_table("colour_cases.tsv", 5) if row[3] == stdout]

    def test_colour_with_standard_output_a_file(self):
        for env, colour in self.cases("file"):
            with self.subTest(env=env):
                out = first_lines_to_file(node_env(**env))
                self.assertTrue(out.startswith(start_lines(self.LINE, colour)), out)

    def test_colour_with_standard_output_a_terminal(self):
        for env, colour in self.cases("terminal"):
            with self.subTest(env=env):
                out = first_lines_on_terminal(node_env(**env))
                self.assertTrue(out.startswith(start_lines(self.LINE, colour)), out)


if __name__ == "__main__":
    unittest.main()
