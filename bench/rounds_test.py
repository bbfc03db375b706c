"""The runners' round order and idle wake-up count, which every figure of
scripts/bench and scripts/bench-host rests on."""

import collections
import os
import subprocess
import sys
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

# A process with one thread that wakes every 10 ms and one that sleeps in a
# read of its standard input; it prints "ready" once both run.
TICKER = """
import sys, threading, time
def tick():
    while True:
        time.sleep(0.01)
threading.Thread(target=tick, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


class Order(unittest.TestCase):
    def test_each_side_is_first_and_last_equally_often(self):
        for sides, rounds_run in ((["lib", "ref"], 6), (["ours", "gupnp", "pupnp"], 6)):
            with self.subTest(sides=sides):
                first = collections.Counter(rounds.order(sides, r)[0] for r in range(rounds_run))
                last = collections.Counter(rounds.order(sides, r)[-1] for r in range(rounds_run))
                even = rounds_run // len(sides)
                self.assertEqual(first, {s: even for s in sides})
                self.assertEqual(last, {s: even for s in sides})

    def test_every_side_runs_once_per_round(self):
        for r in range(5):
            self.assertEqual(sorted(rounds.order(["a", "b", "c"], r)), ["a", "b", "c"])


class CpuPlan(unittest.TestCase):
    def plan(self, usable, setting=None):
        env = {k: v for k, v in os.environ.items() if k not in ("BENCH_CPUS", "BENCH_APP_CPUS")}
        if setting:
            env["BENCH_CPUS"] = setting
        with mock.patch.dict(os.environ, env, clear=True), \
                mock.patch.object(os, "sched_getaffinity", return_value=set(usable)):
            return rounds.cpu_plan()

    def test_the_sides_get_cores_of_their_own_where_there_are_enough(self):
        self.assertEqual(self.plan(range(16)), (8, [9, 10, 11], [12, 13, 14, 15]))
        self.assertEqual(self.plan(range(16), "1,2,3,4,5"), (1, [2, 3, 4], [5]))

    def test_a_small_machine_shares_its_cores(self):
        cases = [  # usable cores, (daemon, application, load)
            ([0, 1], (0, [1], [0, 1])),
            ([3], (3, [3], [3])),
            ([0, 1, 2, 3], (0, [1, 2, 3], [0, 1, 2, 3])),
        ]
        for usable, plan in cases:
            with self.subTest(usable=usable):
                self.assertEqual(self.plan(usable), plan)

    def test_cores_named_that_cannot_be_used_are_refused(self):
        for setting in ("0,1,2,3,99", "0,1"):
            with self.subTest(setting=setting), self.assertRaises(SystemExit):
                self.plan(range(8), setting)


class IdleWakeups(unittest.TestCase):
    def test_a_ticking_thread_is_told_from_a_sleeping_one(self):
        child = subprocess.Popen([sys.executable, "-c", TICKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        try:
            self.assertEqual(child.stdout.readline().strip(), "ready")
            rates = sorted(rate for _, rate in rounds.idle_wakeups(child.pid, 1.0))
        finally:
            child.stdin.close()
            child.wait(10)
            child.stdout.close()
        self.assertEqual(len(rates), 2)
        self.assertLess(rates[0], 5)  # the reader: asleep all the time
        self.assertGreater(rates[1], 40)  # 100 ticks a second, less on a loaded machine
        self.assertLess(rates[1], 110)

    def test_preemptions_are_left_out_on_request(self):
        # Two spinners on one core never sleep, so every switch of theirs is a preemption.
        core = str(min(os.sched_getaffinity(0)))
        spin = ["taskset", "-c", core, sys.executable, "-c", "while True: pass"]
        spinners = [subprocess.Popen(spin) for _ in range(2)]
        try:
            time.sleep(0.2)  # both run
            woken = rounds.idle_wakeups(spinners[0].pid, 0.5, preemptions=False)
            switched = rounds.idle_wakeups(spinners[0].pid, 0.5)
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait(10)
        self.assertLess(woken[0][1], 5)
        self.assertGreater(switched[0][1], 20)


class Goals(unittest.TestCase):
    def test_a_goal_is_judged_on_the_median_of_its_rounds(self):
        cases = [  # values, op, bound, verdict
            ([0.9, 1.1, 3.0], "<=", 1.25, "met"),  # one bad round does not miss it
            ([1.0, 1.3, 1.4], "<=", 1.25, "MISSED"),  # nor does one good round meet it
            ([0.7, 0.85, 0.9], ">=", 0.8, "met"),
            ([0.5, 0.7, 2.0], ">=", 0.8, "MISSED"),
            ([], "<=", 1.0, "MISSED"),  # not measured is not met
        ]
        for values, op, bound, verdict in cases:
            with self.subTest(values=values, op=op):
                goals = rounds.Goals()
                goals.check("figure", values, op, bound)
                self.assertEqual(goals.rows[0][3], verdict)
        goals = rounds.Goals()
        goals.check("figure", [0.9, 1.1, 3.0], "<=", 1.25)
        self.assertEqual(goals.rows[0][1], "1.10 (0.90–3.00)×")


if __name__ == "__main__":
    unittest.main()
