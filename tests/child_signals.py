"""What the tests' child processes start with."""

import signal


def stop_signals_as_by_default():
    """For `preexec_fn`: Ctrl-C and SIGTERM back to their defaults in the child.
    A test run may have been started with them ignored (`nohup make test &`,
    `trap '' INT TERM`), which its children inherit."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
