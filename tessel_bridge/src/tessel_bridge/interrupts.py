"""Ctrl-C and SIGTERM for the tools that run until stopped: quiet at any moment,
and never stuck. rospy's own handler shuts rospy down inside the signal handler,
on the main thread, which waits for ever when the signal came while that thread
held one of rospy's locks (creating a subscriber, for example). Here the handler
only writes a byte; the ending runs on a thread of its own."""

import os
import signal
import threading


def end_on_signals(ending):
    """From now on SIGINT and SIGTERM call ending() once, on a thread of this
    module; a second signal while ending() runs ends the process at once with
    status 0. Call before importing rospy, and pass disable_signals=True to
    rospy.init_node so that rospy keeps these handlers."""
    readable, writable = os.pipe()
    requested = []

    def on_signal(_signum, _frame):
        if requested:
            os._exit(0)
        requested.append(True)
        os.write(writable, b"x")

    def wait_and_end():
        os.read(readable, 1)
        # rospy's own threads may fail while it is torn down under them (seen:
        # its registration thread); their tracebacks would break the quiet end.
        threading.excepthook = lambda _args: None
        ending()

    threading.Thread(target=wait_and_end, name="interrupts", daemon=True).start()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
