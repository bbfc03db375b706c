"""What both benchmark runners share: the cores each side is pinned to, the
order of the sides in each round, the spread of the per-round ratios, the
goals marked met or missed, and the wake-ups of idle threads."""

import os
import statistics
import time


def cpu_plan():
    """(daemon core, application cores, load cores).

    BENCH_CPUS="D,A1,A2,...": D for the daemon and the benchmark's peers, the
    next BENCH_APP_CPUS (3) for the application and the reference servers,
    the rest for the load generators. By default the last 8 usable cores;
    on a machine with too few to keep them apart, the daemon on the first,
    the application on the others and the load on all."""
    usable = sorted(os.sched_getaffinity(0))
    setting = os.environ.get("BENCH_CPUS")
    cores = [int(c) for c in setting.split(",")] if setting else usable[-8:]
    apps = int(os.environ.get("BENCH_APP_CPUS", "3"))
    if not setting and len(cores) < apps + 2:
        return cores[0], cores[1:] or cores, cores
    if len(cores) < apps + 2 or not set(cores) <= set(usable):
        raise SystemExit(f"bench: need {apps + 2} usable cores in BENCH_CPUS, have {cores} of {usable}")
    return cores[0], cores[1:1 + apps], cores[1 + apps:]


def cpu_list(cores):
    return ",".join(str(c) for c in cores)


def pinned(cores, argv):
    return ["taskset", "-c", cpu_list(cores)] + list(argv)


def order(sides, round_number):
    """The sides of one round, turned by one each round, so that each goes first and last as often."""
    shift = round_number % len(sides)
    return sides[shift:] + sides[:shift]


def spread(values):
    """min, median, max."""
    return min(values), statistics.median(values), max(values)


def fmt_spread(values, digits=2):
    lo, med, hi = spread(values)
    return f"{med:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"


class Goals:
    """Each goal judged on the median of its per-round values, printed with their spread."""

    def __init__(self):
        self.rows = []

    def check(self, figure, values, op, bound, unit="×"):
        if not values:
            self.rows.append((figure, "not measured", f"{op} {bound}{unit}", "MISSED"))
            return
        _, median, _ = spread(values)
        met = median <= bound if op == "<=" else median >= bound
        self.rows.append((figure, fmt_spread(values) + unit, f"{op} {bound}{unit}", "met" if met else "MISSED"))

    def check_true(self, figure, shown, met, goal):
        self.rows.append((figure, shown, goal, "met" if met else "MISSED"))

    def print(self, note):
        print("\n## Goals (median of the per-round values, min–max in brackets)\n")
        print("| figure | measured | goal | |\n| --- | --- | --- | --- |")
        for row in self.rows:
            print("| " + " | ".join(row) + " |")
        met = sum(1 for r in self.rows if r[3] == "met")
        print(f"\n{met} of {len(self.rows)} goals met. {note}")


def thread_switches(pid, preemptions=True):
    """{tid: (name, voluntary + involuntary context switches)} of a live process,
    the voluntary ones alone (the thread slept and was woken) without `preemptions`.

    The name is the thread's and, in brackets, the kernel function it sleeps
    in, which tells the threads of one process apart."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                where = f.read().strip()
            name += f" [{where if where not in ('', '0') else 'running'}]"
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f
                              if line.startswith("voluntary_ctxt_switches") or
                              (preemptions and line.startswith("nonvoluntary_ctxt_switches")))
        except OSError:
            continue  # the thread ended meanwhile
        result[tid] = (name, sum(int(v) for v in fields.values()))
    return result


def idle_wakeups(pid, seconds, preemptions=True):
    """[(thread name, wake-ups per second)] of the threads alive over `seconds` of idleness."""
    before = thread_switches(pid, preemptions)
    time.sleep(seconds)
    after = thread_switches(pid, preemptions)
    alive = sorted((int(tid), tid) for tid in after if tid in before)
    return [(after[tid][0], (after[tid][1] - before[tid][1]) / seconds) for _, tid in alive]
