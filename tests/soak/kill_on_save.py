#!/usr/bin/env python3
"""kill_on_save.py STATE_DIR PID: SIGKILLs PID as soon as a manifest's
temporary file appears in STATE_DIR (a save under way). Exits 0 when it
killed, 1 when no save showed within 30 seconds."""
import os
import signal
import sys
import time

state, pid = sys.argv[1], int(sys.argv[2])
end = time.time() + 30
while time.time() < end:
    try:
        names = os.listdir(state)
    except FileNotFoundError:
        names = []
    if any(n.startswith(".manifest-") for n in names):
        os.kill(pid, signal.SIGKILL)
        sys.exit(0)
sys.exit(1)
