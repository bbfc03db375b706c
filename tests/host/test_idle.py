"""An idle daemon sleeps: with a device offered and nothing happening, no
thread of upnpd-host wakes more than about once a second. The bound is
generous; bench/host_bench.py measures the figure itself."""

import os
import time
import unittest

from hostlib import HostTest

SECONDS = 4
MOST_PER_SECOND = 3


def switches(pid):
    """{thread id: (name, context switches so far)}."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                count = sum(int(line.split(":")[1]) for line in f if "ctxt_switches" in line)
        except OSError:
            continue  # the thread ended meanwhile
        result[tid] = (name, count)
    return result


def under_thread_sanitizer(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libtsan" in f.read()


class IdleTest(HostTest):
    def test_no_thread_ticks_while_nothing_happens(self):
        pid = self.host.popen.pid
        if under_thread_sanitizer(pid):
            self.skipTest("ThreadSanitizer's own thread wakes ten times a second")
        self.start_light()
        time.sleep(2)  # past the first announcements and the light's first check
        before = switches(pid)
        time.sleep(SECONDS)
        after = switches(pid)
        busy = {f"{name} ({tid})": (count - before[tid][1]) / SECONDS
                for tid, (name, count) in after.items() if tid in before}
        self.assertTrue(busy)
        self.assertEqual({t: rate for t, rate in busy.items() if rate > MOST_PER_SECOND}, {},
                         f"wake-ups per second: {busy}")


if __name__ == "__main__":
    unittest.main()
