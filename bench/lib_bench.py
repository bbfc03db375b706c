"""The library's benchmarks, run by scripts/bench inside scripts/in-netns.

Each figure beside its reference from the same rounds, both pinned to the
same cores (rounds.cpu_plan): the cross-process requests (library, raw
datagram ping-pong with a socket per thread and, for 16-byte requests, the
shared-socket floor on the application cores, the daemon and the echo peer
on the daemon core), the system calls per request in a separate counted
run, an action's dispatch latency while threads make requests, requests and
actions under a flood from another user (its processes on the load cores),
the registry's operations, the resident size, the web server beside a
minimal libmicrohttpd one (wrk on the load cores), and the wake-ups of an
idle application with one device and URL support. Prints the tables and
the goals, and plots the requests.

Usage: lib_bench.py BENCH_DIR OUT_DIR PLOT_FILE"""

import collections
import csv
import os
import re
import statistics
import subprocess
import sys

import rounds

BIN, OUT, PLOT = sys.argv[1:4]
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
SECONDS = os.environ.get("BENCH_SECONDS", "0.5")
WEB_ROUNDS = int(os.environ.get("BENCH_WEB_ROUNDS", "5"))
WRK_SECONDS = os.environ.get("BENCH_WRK_SECONDS", "3")
MIN_TIME = os.environ.get("BENCH_MIN_TIME", "0.3")
REPS = os.environ.get("BENCH_REPETITIONS", "3")
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "10"))
FLOODERS = int(os.environ.get("BENCH_FLOODERS", "8"))
DAEMON_CPU, APP_CPUS, LOAD_CPUS = rounds.cpu_plan()
PEER_ENV = dict(os.environ, BENCH_PEER_CPU=str(DAEMON_CPU))
CASES = ["setvar/16", "getvar/16", "getvar/4096", "action/4096"]
THREADS = [1, 4, 16, 64]
ONE_THREAD_GOAL_CASES = ["setvar/16", "getvar/16"]
SHARED_KINDS = ("shared-lf", "shared-reader")
LOADS = ["0", "every20ms", "random12ms", "8", "32", "64"]
LOAD_NAMES = {"0": "0", "every20ms": "1, every 20 ms", "random12ms": "1, random 0–12 ms", "8": "8", "32": "32",
              "64": "64"}

Run = collections.namedtuple("Run", "rt rate cpu csw syscalls req_bytes resp_bytes")


def log(text):
    print(text, file=sys.stderr, flush=True)


def cross_process(args):
    """{(kind, case, threads): [Run, ...]} in the order run."""
    out = subprocess.run(rounds.pinned(APP_CPUS, [os.path.join(BIN, "cross_process_bench")] + args),
                         env=PEER_ENV, stdout=subprocess.PIPE, text=True, check=True).stdout
    runs = collections.defaultdict(list)
    for line in out.splitlines():
        f = line.split()
        if len(f) != 12 or f[0] not in ("timed", "counted"):
            continue  # the library's own console lines
        kind, case, threads, requests, seconds = f[1], f"{f[2]}/{f[3]}", int(f[4]), int(f[5]), float(f[6])
        runs[kind, case, threads].append(Run(threads * seconds / requests * 1e6, requests / seconds,
                                             float(f[7]) / requests * 1e6, int(f[8]) / requests,
                                             int(f[11]) / requests if int(f[11]) >= 0 else None, f[9], f[10]))
    return runs


def ratios(runs, case, threads, field, ref="ref"):
    """lib / ref of one figure, one per round."""
    lib, ref = runs["lib", case, threads], runs[ref, case, threads]
    return [getattr(a, field) / getattr(b, field) for a, b in zip(lib, ref)]


def add_floor(runs):
    """runs["floor", ...]: per round the better of the two shared-socket hand-offs."""
    for (kind, case, threads) in list(runs):
        if kind == SHARED_KINDS[0]:
            pairs = zip(runs[SHARED_KINDS[0], case, threads], runs[SHARED_KINDS[1], case, threads])
            runs["floor", case, threads] = [min(a, b, key=lambda r: r.rt) for a, b in pairs]


def latency():
    """{load: [(p50, p90, p99, max µs), ...]} one per round."""
    out = subprocess.run(rounds.pinned(APP_CPUS, [os.path.join(BIN, "dispatch_latency_bench"), str(RUNS), SECONDS]),
                         env=PEER_ENV, stdout=subprocess.PIPE, text=True, check=True).stdout
    result = collections.defaultdict(list)
    for line in out.splitlines():
        f = line.split()
        if len(f) == 10 and f[0] == "latency":
            result[f[1]].append(tuple(float(v) for v in f[5:9]))
    return result


def flood():
    """{side: [(rt1 µs, rt8 µs, p99 µs), ...]} one per round, or None when no other user can be taken."""
    env = dict(PEER_ENV, BENCH_FLOOD_CPUS=rounds.cpu_list(LOAD_CPUS))
    out = subprocess.run(rounds.pinned(APP_CPUS, [os.path.join(BIN, "dispatch_latency_bench"), "--flood", str(RUNS),
                                                  SECONDS, str(FLOODERS)]),
                         env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
    if "flood unavailable" in out:
        log(out.strip())
        return None
    result = collections.defaultdict(list)
    for line in out.splitlines():
        f = line.split()
        if len(f) == 9 and f[0] == "flood":
            rt1, rt8, p99 = float(f[3]), float(f[4]), float(f[7])
            # A failed request stands as an endless round trip.
            result[f[1]].append(tuple(v if v >= 0 else float("inf") for v in (rt1, rt8, p99)))
    return result


def median_of(runs, kind, case, threads, field):
    return statistics.median(getattr(r, field) for r in runs[kind, case, threads])


def registry():
    csv_path = os.path.join(OUT, "registry.csv")
    subprocess.run(rounds.pinned(APP_CPUS, [os.path.join(BIN, "registry_bench"), f"--benchmark_min_time={MIN_TIME}",
                                            f"--benchmark_repetitions={REPS}",
                                            "--benchmark_report_aggregates_only=true",
                                            "--benchmark_out_format=csv", f"--benchmark_out={csv_path}"]),
                   stdout=subprocess.DEVNULL, check=True)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    with open(csv_path) as f:
        lines = [line for line in f if line.startswith(("name,", '"'))]
    return {row["name"][:-len("_median")]: float(row["real_time"]) * scale[row["time_unit"]]
            for row in csv.DictReader(lines) if row["name"].endswith("_median")}


def memory():
    rows = []
    for n in (1, 1000):
        out = subprocess.run([os.path.join(BIN, "memory_bench"), str(n)], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
        m = re.search(r"devices=(\d+) base_kib=(\d+) rss_kib=(\d+)", out)
        rows.append(tuple(int(v) for v in m.groups()))
    return rows


class Server:
    """A server that prints its URL and serves until its stdin closes."""

    def __init__(self, argv):
        self.process = subprocess.Popen(rounds.pinned(APP_CPUS, argv), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=PEER_ENV)
        self.url = ""
        for line in self.process.stdout:
            if line.startswith("http"):
                self.url = line.strip()
                break
        if not self.url:
            raise SystemExit(f"bench: {argv[0]} did not start")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)


def web(document):
    """[(lib req/s, ref req/s)] per round."""
    with open(document, "rb") as f:
        expected = f.read()
    servers = {"lib": [os.path.join(BIN, "web_app"), document], "ref": [os.path.join(BIN, "minimal_httpd"), document]}
    results = []
    for r in range(WEB_ROUNDS):
        rate = {}
        for side in rounds.order(["lib", "ref"], r):
            server = Server(servers[side])
            try:
                got = subprocess.run(["curl", "-sf", server.url], stdout=subprocess.PIPE, check=True).stdout
                if got != expected:
                    raise SystemExit(f"bench: the {side} web server serves other bytes")
                out = subprocess.run(rounds.pinned(LOAD_CPUS, ["wrk", "-t2", "-c16", f"-d{WRK_SECONDS}s",
                                                               server.url]),
                                     stdout=subprocess.PIPE, text=True, check=True).stdout
                rate[side] = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
            finally:
                server.stop()
        results.append((rate["lib"], rate["ref"]))
    return results


def idle(document):
    """Wake-ups per second of each thread of web_app (one device, URL support) doing nothing."""
    server = Server([os.path.join(BIN, "web_app"), document])
    try:
        rounds.idle_wakeups(server.process.pid, 1)  # settle after the start
        return rounds.idle_wakeups(server.process.pid, IDLE_SECONDS)
    finally:
        server.stop()


def write_document(path):
    """A description-sized document (about 3 KB), the same bytes for both servers."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
                '<minor>0</minor></specVersion>\n')
        for i in range(1, 41):
            f.write(f"<device><friendlyName>Bench {i}</friendlyName><UDN>uuid:bench-{i}</UDN></device>\n")
        f.write("</root>\n")


def plot(runs):
    data = os.path.join(OUT, "plot.dat")
    with open(data, "w") as f:
        for case in CASES:
            for th in THREADS:
                figures = [median_of(runs, kind, case, th, field)
                           for field in ("rt", "rate") for kind in ("ref", "lib")]
                f.write(f"{th} {figures[0]:.2f} {figures[1]:.2f} {figures[2]:.0f} {figures[3]:.0f}\n")
            f.write("\n\n")
    titles = " ".join(c.replace("setvar", "SetVar").replace("getvar", "GetVar").replace("action", "Action")
                      for c in CASES)
    script = f"""
set terminal pngcairo size 1200,500 font ",10"
set output "{PLOT}"
set multiplot layout 1,2 title "Cross-process requests: library (solid) beside the raw datagram ping-pong (dashed)"
set logscale x 2
set xtics (1, 4, 16, 64)
set xrange [0.8:80]
set xlabel "threads (requests outstanding)"
set key top left
set grid
cases = "{titles}"
n = words(cases)
set ylabel "round trip, us"
set yrange [0:*]
plot for [i=0:n-1] "{data}" index i using 1:2 with linespoints dt 2 lc i+1 title word(cases, i+1)." ref", \\
     for [i=0:n-1] "{data}" index i using 1:3 with linespoints dt 1 lc i+1 lw 2 title word(cases, i+1)." lib"
set ylabel "requests/s"
plot for [i=0:n-1] "{data}" index i using 1:4 with linespoints dt 2 lc i+1 title word(cases, i+1)." ref", \\
     for [i=0:n-1] "{data}" index i using 1:5 with linespoints dt 1 lc i+1 lw 2 title word(cases, i+1)." lib"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    log(f"cores: daemon {DAEMON_CPU}, application {rounds.cpu_list(APP_CPUS)}, load {rounds.cpu_list(LOAD_CPUS)}")
    log(f"running the cross-process requests ({RUNS} alternated rounds of {SECONDS} s per case, a few minutes) ...")
    runs = cross_process([str(RUNS), SECONDS])
    log("counting the system calls per request ...")
    counted = {}
    for case in ONE_THREAD_GOAL_CASES:
        counted.update(cross_process(["--count", "1", case, "1"]))
    log("running the registry benchmarks ...")
    ops = registry()
    log("measuring resident sizes ...")
    mems = memory()
    document = os.path.join(OUT, "bench.xml")
    write_document(document)
    log("loading the web servers with wrk ...")
    webs = web(document)
    log(f"counting the wake-ups of an idle application for {IDLE_SECONDS:g} s ...")
    wakeups = idle(document)
    log(f"timing the actions' dispatch ({RUNS} rounds of {SECONDS} s per load) ...")
    latencies = latency()
    log(f"flooding the application from {FLOODERS} processes of another user ({RUNS} rounds) ...")
    floods = flood()
    add_floor(runs)

    goals = rounds.Goals()
    print(f"# Library benchmarks\n\nPinned: daemon and echo peer on core {DAEMON_CPU}, application and reference on "
          f"{rounds.cpu_list(APP_CPUS)}, wrk on {rounds.cpu_list(LOAD_CPUS)}; {RUNS} rounds of {SECONDS} s, "
          "order turned each round. Ratios are lib / ref per round: median (min–max).\n")
    print("## Cross-process requests\n")
    print("N threads keep N requests outstanding (Action: the daemon keeps N actions outstanding); "
          "round trip = N / rate; CPU and context switches of the application process per request. "
          "ref: a socket per thread; floor: the N threads on one socket, per round the better of a "
          "leader/follower and a reader thread (both recvmmsg), for the 16-byte requests.\n")
    print("| case | thr | bytes | ref µs | floor µs | lib µs | round trip lib/ref | lib/floor | ref req/s | lib req/s "
          "| CPU lib/ref | ref cs/req | lib cs/req |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for case in CASES:
        for th in THREADS:
            if not runs["lib", case, th]:
                continue
            first = runs["lib", case, th][0]
            floor = runs["floor", case, th]
            print(f"| {case} | {th} | {first.req_bytes}/{first.resp_bytes} "
                  f"| {median_of(runs, 'ref', case, th, 'rt'):.1f} "
                  f"| {median_of(runs, 'floor', case, th, 'rt') if floor else float('nan'):.1f} "
                  f"| {median_of(runs, 'lib', case, th, 'rt'):.1f} "
                  f"| {rounds.fmt_spread(ratios(runs, case, th, 'rt'))} "
                  f"| {rounds.fmt_spread(ratios(runs, case, th, 'rt', 'floor')) if floor else '–'} "
                  f"| {median_of(runs, 'ref', case, th, 'rate'):.0f} | {median_of(runs, 'lib', case, th, 'rate'):.0f} "
                  f"| {rounds.fmt_spread(ratios(runs, case, th, 'cpu'))} "
                  f"| {median_of(runs, 'ref', case, th, 'csw'):.2f} | {median_of(runs, 'lib', case, th, 'csw'):.2f} |")

    print("\n## The shared-socket floor: the two hand-offs (round trip µs, median of the rounds)\n")
    print("| case | thr | leader/follower | reader thread | floor / ref (socket per thread) |\n"
          "| --- | --- | --- | --- | --- |")
    for case in ONE_THREAD_GOAL_CASES:
        for th in THREADS:
            floor_over_ref = [f.rt / r.rt for f, r in zip(runs["floor", case, th], runs["ref", case, th])]
            print(f"| {case} | {th} | {median_of(runs, SHARED_KINDS[0], case, th, 'rt'):.1f} "
                  f"| {median_of(runs, SHARED_KINDS[1], case, th, 'rt'):.1f} | {rounds.fmt_spread(floor_over_ref)} |")

    print(f"\n## Action dispatch latency, the daemon's send -> the callback (µs; median of the {RUNS} rounds, "
          "min–max in brackets)\n")
    print("Actions one at a time at random gaps of 0.2–2 ms while the requesting threads make SetVar requests.\n")
    print("| requesting threads | p50 | p90 | p99 | max |\n| --- | --- | --- | --- | --- |")
    for load in LOADS:
        cols = [rounds.fmt_spread([r[i] for r in latencies[load]], 0) if latencies[load] else "–" for i in range(4)]
        print(f"| {LOAD_NAMES[load]} | " + " | ".join(cols) + " |")

    if floods:
        print(f"\n## Under a flood from another user ({FLOODERS} processes of nobody on {rounds.cpu_list(LOAD_CPUS)} "
              "sending at the application's socket, open to all with a daemon user set)\n")
        print("| figure | quiet | flooded | flooded / quiet |\n| --- | --- | --- | --- |")
        for i, figure in enumerate(("SetVar round trip, 1 thread, µs", "SetVar round trip, 8 threads, µs",
                                    "action dispatch p99, no requests, µs")):
            quiet, flooded = [r[i] for r in floods["quiet"]], [r[i] for r in floods["flooded"]]
            print(f"| {figure} | {statistics.median(quiet):.1f} | {statistics.median(flooded):.1f} "
                  f"| {rounds.fmt_spread([f / q for f, q in zip(flooded, quiet)])} |")

    print("\n## System calls per request, 1 thread (a separate counted run of 1 s each)\n")
    print("| case | ref syscalls/req | lib syscalls/req | ref cs/req | lib cs/req |\n| --- | --- | --- | --- | --- |")
    for case in ONE_THREAD_GOAL_CASES:
        ref, lib = counted["ref", case, 1][0], counted["lib", case, 1][0]
        shown = [f"{v:.2f}" if v is not None else "n/a (perf events refused)" for v in (ref.syscalls, lib.syscalls)]
        print(f"| {case} | {shown[0]} | {shown[1]} | {ref.csw:.2f} | {lib.csw:.2f} |")

    print(f"\n## Registry operations (ns each; the device looked for is the oldest of N; median of {REPS})\n")
    print("| operation | N=1 | N=100 | N=1000 |\n| --- | --- | --- | --- |")
    for op in ("FindDevice", "LockDevice", "PendingCycle", "HandleReply", "CreateDestroy"):
        print(f"| {op} | " + " | ".join(f"{ops.get(f'BM_{op}/{n}', float('nan')):.0f}" for n in (1, 100, 1000)) + " |")

    web_ratios = [lib / ref for lib, ref in webs]
    print(f"\n## Web server, one published document, wrk -t2 -c16 ({WEB_ROUNDS} rounds)\n")
    print(f"| library req/s | minimal libmicrohttpd req/s | lib / minimal |\n| --- | --- | --- |\n"
          f"| {statistics.median(w[0] for w in webs):.0f} | {statistics.median(w[1] for w in webs):.0f} "
          f"| {rounds.fmt_spread(web_ratios)} |")

    print("\n## Resident size of the application\n")
    print("| devices | rss KiB | before init | growth KiB |\n| --- | --- | --- | --- |")
    for n, base, rss in mems:
        print(f"| {n} | {rss} | {base} | {rss - base} |")
    per_device = ((mems[1][2] - mems[1][1]) - (mems[0][2] - mems[0][1])) / (mems[1][0] - mems[0][0])

    print(f"\n## Wake-ups of an idle application with one device and URL support ({IDLE_SECONDS:g} s)\n")
    print("| thread | wake-ups/s |\n| --- | --- |")
    for name, rate in wakeups:
        print(f"| {name} | {rate:.1f} |")

    for case in ONE_THREAD_GOAL_CASES:
        for th in THREADS:
            goals.check(f"{case} round trip, {th} thread{'s' if th > 1 else ''}, lib / shared-socket floor",
                        ratios(runs, case, th, "rt", "floor"), "<=", 1.1)
        for th in (16, 64):
            goals.check(f"{case} round trip, {th} threads, lib / socket-per-thread ping-pong",
                        ratios(runs, case, th, "rt"), "<=", 1.0)
        goals.check(f"{case} application CPU per request, 1 thread, lib / raw", ratios(runs, case, 1, "cpu"), "<=",
                    1.25)
    for case in ONE_THREAD_GOAL_CASES:
        lib = counted["lib", case, 1][0]
        if lib.syscalls is None:
            goals.check_true(f"{case} syscalls per request, 1 thread", "n/a (perf events refused)", False, "<= 2.5")
        else:
            goals.check_true(f"{case} syscalls per request, 1 thread", f"{lib.syscalls:.2f}", lib.syscalls <= 2.5,
                             "<= 2.5")
        goals.check(f"{case} context switches per request, 1 thread", [r.csw for r in runs["lib", case, 1]], "<=",
                    1.2, "")
    for load in LOADS:
        p99s, maxes = [r[2] / 1e3 for r in latencies[load]], [r[3] / 1e3 for r in latencies[load]]
        goals.check(f"action dispatch p99, {LOAD_NAMES[load]} requesting, ms", p99s, "<=", 1, " ms")
        # The maximum is judged on the worst round.
        goals.check_true(f"action dispatch max, {LOAD_NAMES[load]} requesting, ms (worst round)",
                         f"{max(maxes):.2f} ms (rounds: {rounds.fmt_spread(maxes)})" if maxes else "not measured",
                         bool(maxes) and max(maxes) <= 5, "<= 5 ms")
    for i, figure in enumerate(("SetVar round trip, 1 thread", "SetVar round trip, 8 threads",
                                "action dispatch p99, no requests")):
        values = [f[i] / q[i] for f, q in zip(floods["flooded"], floods["quiet"])] if floods else []
        goals.check(f"{figure}, flooded / quiet", values, "<=", 1.2)
    total = sum(rate for _, rate in wakeups)
    goals.check_true(f"wake-ups per second, idle application with URL support (whole process, {IDLE_SECONDS:g} s)",
                     f"{total:.2f}", total <= 0.1, "<= 0.1")
    goals.check("web server req/s, lib / minimal libmicrohttpd", web_ratios, ">=", 0.95)
    goals.check_true("resident growth per device", f"{per_device:.2f} KiB", per_device <= 1, "<= 1 KiB")
    goals.print(f"{len(os.sched_getaffinity(0))} usable cores; other load on the machine shows in every wall-clock "
                "figure and its spread.")

    plot(runs)
    print(f"\nplot: {PLOT}")


main()
