#!/usr/bin/python3
"""Sorts ThreadSanitizer's report files (scripts/sanitize.sh thread) into the
reports that count and the data races that lie wholly inside Cyclone DDS.

Cyclone DDS (libddsc) is not instrumented: its threads hand buffers to each other
through atomics and locks that TSan cannot see, so TSan reports those hand-offs as
races. A suppression cannot say "both accesses inside libddsc": `race:libddsc.so`
hides every report with a libddsc frame anywhere in either stack, which includes
our own listener code running on Cyclone's threads and our writes racing with
Cyclone's reads of our buffers; `called_from_lib:libddsc.so` stops TSan from
recording libddsc's accesses at all, so it hides those too. Here a data race is
left out only when, for each of its accesses, the first frame outside TSan's own
runtime (its interceptors: memcpy, free, ...) is in libddsc. Every other report is
kept, and so is a race whose stack TSan could not restore.

    tsan_reports.py FILE...

Prints the reports that count, each under the name of its file, and on standard
error how many races inside libddsc were left out. Exit status 1 when any report
counts, else 0."""

import re
import sys

SEPARATOR = "=================="
ACCESS = re.compile(r"^  (Previous )?(Atomic )?(read|write|Read|Write) of size \d+ at ")
FRAME = re.compile(r"^    #\d+ .*\(([^()]*?)\+0x[0-9a-f]+\)$")
RUNTIME = re.compile(r"^libtsan\.so")
LIBDDSC = re.compile(r"^libddsc\.so")


def blocks(text):
    """The reports in one log file: the text between TSan's separator lines."""
    current = None
    for line in text.splitlines():
        if line == SEPARATOR:
            if current is not None:
                yield current
                current = None
            else:
                current = []
        elif current is not None:
            current.append(line)
    if current:
        yield current


def access_modules(report):
    """For each access of a race, the module of its first frame outside the TSan
    runtime; None when it has no such frame (a stack TSan could not restore)."""
    modules = []
    in_access = False
    for line in report:
        if ACCESS.match(line):
            modules.append(None)
            in_access = True
        elif in_access and FRAME.match(line):
            module = FRAME.match(line).group(1)
            if modules[-1] is None and not RUNTIME.match(module):
                modules[-1] = module
        elif not line.startswith("    "):
            in_access = False
    return modules


def inside_libddsc(report):
    if not report or not report[0].startswith("WARNING: ThreadSanitizer: data race"):
        return False
    modules = access_modules(report)
    return len(modules) >= 2 and all(m is not None and LIBDDSC.match(m) for m in modules)


def main(paths):
    kept = 0
    left_out = 0
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        reports = list(blocks(text))
        if not reports and text.strip():
            # Not TSan's report form (a crash of the runtime, for example): it counts.
            reports = [text.splitlines()]
        for report in reports:
            if inside_libddsc(report):
                left_out += 1
                continue
            kept += 1
            print("==== %s" % path)
            print("\n".join(report))
    if left_out:
        print("tsan_reports: %d data race(s) wholly inside libddsc left out" % left_out, file=sys.stderr)
    return 1 if kept else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
