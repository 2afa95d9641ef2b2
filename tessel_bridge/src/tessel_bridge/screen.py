"""Full-screen views redrawn in place (tessel_top, the demo's table): text from
outside made harmless, and the lines made to fit the terminal as it is now, so
that nothing wraps or scrolls the top lines away."""

import os
import re

# Our own colour sequences, the only escape sequences a view's lines contain.
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
RESET = "\x1b[0m"
CONTROL_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
# When the terminal does not say (its output is not a terminal any more).
DEFAULT_SIZE = os.terminal_size((80, 24))


def printable(text):
    """text with control characters escaped as the node escapes hub text in its
    logs (\\n, \\u{1b}, ...): a line feed or an escape sequence from another
    process must neither split a line nor drive the terminal."""
    return "".join(CONTROL_ESCAPES.get(c, "\\u{%x}" % ord(c)) if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c
                   for c in text)


def terminal_size(stream):
    """The terminal's columns and rows, read from the terminal itself each time
    (COLUMNS and LINES in the environment would not follow a resize)."""
    try:
        size = os.get_terminal_size(stream.fileno())
    except (OSError, ValueError):
        return DEFAULT_SIZE
    if size.columns <= 0 or size.lines <= 0:
        return DEFAULT_SIZE
    return size


def fit_width(line, width):
    """The line cut to width printed characters (a longer one would wrap and push
    the screen out of place); colour sequences count for nothing."""
    out, shown, position = [], 0, 0
    for match in COLOUR.finditer(line):
        text = line[position:match.start()][:max(width - shown, 0)]
        out.append(text)
        shown += len(text)
        out.append(match.group())
        position = match.end()
    out.append(line[position:][:max(width - shown, 0)])
    return "".join(out) + (RESET if "\x1b" in line else "")


def fit_rows(lines, rows):
    """The lines that fit in rows, cut from the bottom: the last row then says how
    many were left out."""
    if len(lines) <= rows:
        return lines
    kept = max(rows - 1, 0)
    left_out = len(lines) - kept
    return lines[:kept] + ["(%d more row%s left out: the terminal is %d rows high)"
                           % (left_out, "" if left_out == 1 else "s", rows)][:rows]


def redraw(lines, size, clear=False):
    """The text that puts the lines on the screen over the previous ones: home,
    each row cleared and written, then what is left below cleared. No line feed
    after the last row, which would scroll the first one away. (Clearing after a
    full-width line would erase its last character on many terminals.)"""
    shown = ["\x1b[K" + fit_width(line, size.columns) for line in fit_rows(lines, size.lines)]
    below = "\n\x1b[J" if len(shown) < size.lines else ""
    return ("\x1b[2J" if clear else "") + "\x1b[H" + "\n".join(shown) + below
