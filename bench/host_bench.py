"""The host daemon's benchmark, run inside scripts/in-netns by scripts/bench-host.

Action round trip as a control point sees it (wrk, keep-alive, 1, 8, 16,
32 and 64 connections): GetStatus through upnpd-host and the library to
binary-light, beside the same action of two lights in one process, GUPnP's
own gupnp-network-light and a pupnp one (pupnp-light, when built). Rounds
alternate the three, the order turned each round. upnpd-host runs on the
daemon core, binary-light on the application cores, each reference on both
(the same cores as the side it is compared with), wrk on the load cores
(rounds.cpu_plan). Then the wake-ups of idle upnpd-host and binary-light,
and the event latency: from UpnpapiSetVar returning in the application to
the NOTIFY at a loopback GENA listener, beside the pupnp light's from its
UpnpNotify returning. Beside GetStatus, SetTarget through upnpd-host, whose
callback in binary-light calls UpnpapiSetVar. Last, the media renderer on the
device kit: SetVolume (a LastChange change the kit moderates) beside
GetVolume through upnpd-host, the wake-ups of the idle renderer against the
kit keeper's checks, and those its LastChange moderation adds while a
SetVolume comes every 20 ms."""

import collections
import http.client
import http.server
import os
import re
import signal
import socketserver
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import rounds

BIN = sys.argv[1]
SECONDS = os.environ.get("BENCH_HOST_SECONDS", "2")
ROUNDS = int(os.environ.get("BENCH_HOST_ROUNDS", "5"))
EVENTS = int(os.environ.get("BENCH_HOST_EVENTS", "300"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "5"))
CONNECTIONS = [1, 8, 16, 32, 64]
SWITCH_TYPE = "urn:schemas-upnp-org:service:SwitchPower:1"
NS = {"d": "urn:schemas-upnp-org:device-1-0"}
DAEMON_CPU, APP_CPUS, LOAD_CPUS = rounds.cpu_plan()
REFERENCE_CPUS = [DAEMON_CPU] + APP_CPUS
started = []


def start(argv, **kw):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    started.append(p)
    return p


def wait_line(p, pattern, seconds=15):
    deadline = time.monotonic() + seconds
    for line in p.stdout:
        m = re.search(pattern, line)
        if m:
            return m
        if time.monotonic() > deadline:
            break
    sys.exit(f"host_bench: no /{pattern}/ from {p.args[0]}")


def wait_log(path, pattern, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path) as f:
            m = re.search(pattern, f.read(), re.M)
        if m:
            return m
        time.sleep(0.05)
    sys.exit(f"host_bench: no /{pattern}/ in {path}")


def drain(p):
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()


def service_url(location, service_type, tag):
    """The URL `tag` of the first service of that type (serviceIds differ between the two lights)."""
    text = subprocess.run(["curl", "-sS", "--max-time", "5", location], capture_output=True, text=True).stdout
    for s in ET.fromstring(text).iter("{urn:schemas-upnp-org:device-1-0}service"):
        if s.find("d:serviceType", NS).text == service_type:
            return urllib.parse.urljoin(location, s.find("d:" + tag, NS).text)
    sys.exit(f"host_bench: {location} has no {service_type}")


COUNTER_TYPE = "urn:schemas-mirq-bench:service:Counter:1"
# Both reach host-event-app's callback; SetCounter's calls UpnpapiSetVar.
GET_COUNTER = {"SOAP_TYPE": COUNTER_TYPE, "SOAP_ACTION": "GetCounter"}
SET_COUNTER = {"SOAP_TYPE": COUNTER_TYPE, "SOAP_ACTION": "SetCounter", "SOAP_ARGS": "<NewValue>7</NewValue>"}
# binary-light's SetTarget callback calls UpnpapiSetVar twice; upnpd-host
# answers its GetStatus from the stored variables without asking.
SET_TARGET = {"SOAP_ACTION": "SetTarget", "SOAP_ARGS": "<newTargetValue>1</newTargetValue>"}


RCS_TYPE = "urn:schemas-upnp-org:service:RenderingControl:1"
GET_VOLUME = {"SOAP_TYPE": RCS_TYPE, "SOAP_ACTION": "GetVolume",
              "SOAP_ARGS": "<InstanceID>0</InstanceID><Channel>Master</Channel>"}
# A new volume with each request (host_soap.lua), so each is a change to record.
SET_VOLUME = {**GET_VOLUME, "SOAP_ACTION": "SetVolume",
              "SOAP_ARGS": GET_VOLUME["SOAP_ARGS"] + "<DesiredVolume>{n}</DesiredVolume>"}
# The keeper's documented check rate (include/upnpkit.h: once a second) and
# what each check costs the renderer: the keeper's own wake-up and its wait
# for the daemon's answer to the GETVAR.
KEEPER_CHECKS_PER_SECOND = 1
WAKEUPS_PER_CHECK = 2
# The library's own idle allowance, whole process (its goal in scripts/bench).
LIBRARY_IDLE_WAKEUPS = 0.1
RENDERER_IDLE_SECONDS = 10
# SetVolume every 20 ms for PENDING_SECONDS, PENDING_ROUNDS times each way.
SET_VOLUME_EVERY = 0.02
PENDING_SECONDS = 3
PENDING_ROUNDS = 3
MODERATION_PERIOD = 0.2  # the kit's default, which the renderer keeps
# A LastChange send is two requests (the full state, then the changes as the
# event), each a wait for the daemon's answer.
WAKEUPS_PER_SEND = 2


def wrk(url, connections, soap=None):
    """(p50 ms, p99 ms, req/s) of GetStatus (or the action of `soap`) on `url`, wrk on the load cores."""
    script = os.path.join(os.path.dirname(__file__), "host_soap.lua")
    argv = ["wrk", "-t", str(min(connections, len(LOAD_CPUS))), "-c", str(connections), "-d", SECONDS + "s",
            "--latency", "-s", script, url]
    out = subprocess.run(rounds.pinned(LOAD_CPUS, argv), capture_output=True, text=True,
                         env={**os.environ, "SOAP_TYPE": SWITCH_TYPE, **(soap or {})}).stdout
    if "Non-2xx" in out or "Requests/sec" not in out:
        sys.exit("host_bench: failed requests:\n" + out)
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    p50, p99 = (float(v) * unit[u] for v, u in re.findall(r"^\s+(?:50|99)%\s+([\d.]+)(us|ms|s)$", out, re.M))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return p50, p99, rate


def set_beside_get(url, set_soap, get_soap):
    """{"set": [...], "get": [...]}: wrk runs of the two actions on one connection, ROUNDS each, alternated."""
    runs = {"get": [], "set": []}
    for r in range(ROUNDS):
        for side in rounds.order(list(runs), r):
            runs[side].append(wrk(url, 1, set_soap if side == "set" else get_soap))
    return runs


def p50_set_over_get(runs):
    return [s[0] / g[0] for s, g in zip(runs["set"], runs["get"])]


def event_latency(location, app):
    """ms from the application's set (printed "N T") to the NOTIFY of each of EVENTS numbers."""
    event_url = service_url(location, COUNTER_TYPE, "eventSubURL")
    arrived, cond = {}, threading.Condition()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_NOTIFY(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
            now = time.monotonic_ns()
            m = re.search(r"<Counter>(\d+)</Counter>", body)
            with cond:
                if m:
                    arrived[m.group(1)] = now
                cond.notify_all()
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    subprocess.run(["curl", "-sS", "-o", "/dev/null", "-X", "SUBSCRIBE", "-H", "NT: upnp:event",
                    "-H", f"CALLBACK: <http://127.0.0.1:{server.server_address[1]}/>", event_url], check=True)
    with cond:
        cond.wait_for(lambda: "0" in arrived, 5)
    samples = []
    for i in range(1, EVENTS + 1):
        app.stdin.write(f"{i}\n")
        app.stdin.flush()
        number, set_ns = app.stdout.readline().split()
        with cond:
            if not cond.wait_for(lambda: number in arrived, 5):
                sys.exit(f"host_bench: no NOTIFY for Counter={number}")
            samples.append((arrived[number] - int(set_ns)) / 1e6)
        time.sleep(0.005)
    server.shutdown()
    return samples


def gupnp_light():
    """The control URL of GUPnP's own light, found by SSDP on lo."""
    native = start(["xvfb-run", "-a"] + rounds.pinned(REFERENCE_CPUS, ["gupnp-network-light", "-i", "lo", "-4"]),
                   start_new_session=True)
    drain(native)
    found = ""
    for _ in range(10):
        found = subprocess.run(["gssdp-discover", "-i", "lo", "-n", "2", "-t",
                                "urn:schemas-upnp-org:device:DimmableLight:1"], capture_output=True, text=True).stdout
        if "Location:" in found:
            break
    m = re.search(r"Location:\s+(http://127\.0\.0\.1\S+)", found)
    if not m:
        sys.exit("host_bench: gupnp-network-light was not found on lo")
    return service_url(m.group(1), SWITCH_TYPE, "controlURL")


def pupnp_light():
    """(the pupnp light, its description URL), or None when it was not built. Its
    output stays unread until the event latency reads it."""
    path = os.path.join(BIN, "pupnp-light")
    if not os.path.exists(path):
        return None
    light = start(rounds.pinned(REFERENCE_CPUS, [path]), stdin=subprocess.PIPE)
    return light, wait_line(light, r"^location (\S+)").group(1)


class SoapClient:
    """SOAP actions of one service over one keep-alive connection."""

    def __init__(self, url, service_type):
        self.parts = urllib.parse.urlsplit(url)
        self.service_type = service_type
        self.connection = http.client.HTTPConnection(self.parts.hostname, self.parts.port, timeout=5)

    def call(self, action, args):
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:{action} xmlns:u="{self.service_type}">{args}</u:{action}></s:Body></s:Envelope>')
        self.connection.request("POST", self.parts.path, body, {
            "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{self.service_type}#{action}"'})
        answer = self.connection.getresponse()
        text = answer.read()
        if answer.status != 200:
            sys.exit(f"host_bench: {action} answered {answer.status}: {text[:200]!r}")


def log_since(path, offset):
    with open(path) as f:
        f.seek(offset)
        return f.read()


def established_on(port):
    """Whether a TCP connection to local `port` is open (the namespace's /proc/net/tcp)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, _, state = line.split()[1:4]
                if int(local.rsplit(":", 1)[1], 16) == port and state == "01":
                    return True
    return False


def renderer_idle(renderer, log):
    """(per-thread wake-ups/s, whole process wake-ups, keeper checks) of RENDERER_IDLE_SECONDS of
    the idle renderer. The checks are the renderer's GETVARs in upnpd-host's log."""
    # upnpd-host leaves its fetches of the description open until the
    # renderer's web server closes them: a wake-up of the start, not of idleness.
    port = int(wait_log(log, r"description +media-renderer .* fetching \"http://[^/]+:(\d+)/").group(1))
    deadline = time.monotonic() + 40
    while established_on(port) and time.monotonic() < deadline:
        time.sleep(0.5)
    offset = os.path.getsize(log)
    wakeups = rounds.idle_wakeups(renderer.pid, RENDERER_IDLE_SECONDS, preemptions=False)
    checks = len(re.findall(r"^\S+ getvar +media-renderer ", log_since(log, offset), re.M))
    return wakeups, round(sum(rate for _, rate in wakeups) * RENDERER_IDLE_SECONDS), checks


class PendingRun(collections.namedtuple("PendingRun", "wakeups sends checks seconds")):
    """One run of SetVolume calls: {thread id: wake-ups}, the LastChange sends and keeper checks
    in upnpd-host's log, and its length."""

    def beside_checks(self):
        """The whole process's wake-ups less those of the keeper's checks."""
        return sum(self.wakeups.values()) - WAKEUPS_PER_CHECK * self.checks


def set_volume_every_20_ms(renderer, log, rcs, changing):
    """A PendingRun of PENDING_SECONDS of SetVolume calls, each a new volume when `changing`, else
    the volume it has (the renderer then records no change). A wake-up is a voluntary context
    switch: each ends one sleep."""
    def set_volume(volume):
        rcs.call("SetVolume", f"<InstanceID>0</InstanceID><Channel>Master</Channel>"
                              f"<DesiredVolume>{volume}</DesiredVolume>")

    set_volume(50)
    time.sleep(2 * MODERATION_PERIOD)  # that change sent
    offset, before = os.path.getsize(log), rounds.thread_switches(renderer.pid, preemptions=False)
    start, calls = time.monotonic(), 0
    while time.monotonic() < start + PENDING_SECONDS:
        set_volume(calls % 100 if changing else 50)
        calls += 1
        time.sleep(max(0.0, start + calls * SET_VOLUME_EVERY - time.monotonic()))
    # The last send and the end of its period belong to the changes too.
    time.sleep(start + PENDING_SECONDS + 2 * MODERATION_PERIOD - time.monotonic())
    seconds = time.monotonic() - start
    after = rounds.thread_switches(renderer.pid, preemptions=False)
    logged = log_since(log, offset)
    return PendingRun(wakeups={tid: after[tid][1] - before[tid][1] for tid in after if tid in before},
                      sends=len(re.findall(r"^\S+ setvar +media-renderer .*RenderingControl LastChange = ",
                                           logged, re.M)),
                      checks=len(re.findall(r"^\S+ getvar +media-renderer ", logged, re.M)), seconds=seconds)


def moderation_wakeups(renderer, log, rcs_url):
    """(per round: the renderer's wake-ups per moderation period that pending changes add, less
    the sends' own waits for their answers; the rounds' runs; [(thread, added wake-ups/s)])."""
    rcs = SoapClient(rcs_url, RCS_TYPE)
    runs = {"unchanged": [], "changing": []}
    for r in range(PENDING_ROUNDS):
        for side in rounds.order(list(runs), r):
            runs[side].append(set_volume_every_20_ms(renderer, log, rcs, side == "changing"))
    pairs = list(zip(runs["changing"], runs["unchanged"]))
    per_period = [(changing.beside_checks() - unchanged.beside_checks() - WAKEUPS_PER_SEND * changing.sends)
                  / (changing.seconds / MODERATION_PERIOD) for changing, unchanged in pairs]
    names = rounds.thread_switches(renderer.pid, preemptions=False)
    seconds = sum(run.seconds for run in runs["changing"])
    by_thread = [(names[tid][0], sum(c.wakeups.get(tid, 0) - u.wakeups.get(tid, 0) for c, u in pairs) / seconds)
                 for tid in sorted(names, key=int)]
    return per_period, runs, by_thread


def latency_row(name, samples):
    samples = sorted(samples)
    q = lambda f: samples[min(len(samples) - 1, int(f * len(samples)))]  # noqa: E731
    return f"| {name} | {statistics.median(samples):.3f} | {q(0.9):.3f} | {q(0.99):.3f} | {samples[-1]:.3f} |"


def print_wakeups(title, wakeups, seconds=IDLE_SECONDS):
    print(f"\n## Wake-ups of idle {title} ({seconds:g} s)\n")
    print("| thread | wake-ups/s |\n| --- | --- |")
    for name, rate in wakeups:
        print(f"| {name} | {rate:.1f} |")
    return max(wakeups, key=lambda w: w[1])


def main():
    log = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"host-bench-{os.getpid()}.log")
    with open(log, "w") as out:
        daemon = subprocess.Popen(rounds.pinned([DAEMON_CPU], [os.path.join(BIN, "upnpd-host")]), stdout=out,
                                  stderr=subprocess.STDOUT)
        started.append(daemon)
    wait_log(log, r"^upnpd-host: listening")
    light = start(rounds.pinned(APP_CPUS, [os.path.join(BIN, "binary-light")]))
    drain(light)
    location = wait_log(log, r"alive +binary-light .* at (http://\S+) ").group(1)
    servers = {"upnpd-host": service_url(location, SWITCH_TYPE, "controlURL")}

    # Idle before the references start: their announcements would wake upnpd-host.
    time.sleep(2)  # past the first announcements
    daemon_idle = rounds.idle_wakeups(daemon.pid, IDLE_SECONDS)
    light_idle = rounds.idle_wakeups(light.pid, IDLE_SECONDS)

    servers["gupnp"] = gupnp_light()
    pupnp = pupnp_light()
    if pupnp:
        servers["pupnp"] = service_url(pupnp[1], SWITCH_TYPE, "controlURL")
    sides = list(servers)
    runs = {(side, c): [] for side in sides for c in CONNECTIONS}
    for r in range(ROUNDS):
        print(f"host_bench: round {r + 1} of {ROUNDS} ...", file=sys.stderr, flush=True)
        for c in CONNECTIONS:
            for side in rounds.order(sides, r):
                runs[side, c].append(wrk(servers[side], c))

    # binary-light's Set beside the Get upnpd-host answers itself, one connection.
    light_set_get = set_beside_get(servers["upnpd-host"], SET_TARGET, None)

    def figure(side, c, i):
        return statistics.median(run[i] for run in runs[side, c])

    def ratio(side, reference, c, i):
        return [a[i] / b[i] for a, b in zip(runs[side, c], runs[reference, c])]

    print(f"# Host daemon benchmarks\n\nPinned: upnpd-host on core {DAEMON_CPU}, binary-light on "
          f"{rounds.cpu_list(APP_CPUS)}, the references on {rounds.cpu_list(REFERENCE_CPUS)}, wrk on "
          f"{rounds.cpu_list(LOAD_CPUS)}; {ROUNDS} rounds of {SECONDS} s per side and connection count, order turned "
          "each round. Ratios are upnpd-host / reference per round: median (min–max). pupnp closes the connection "
          "after each answer, so its figures include a TCP connect per request.\n")
    print("## GetStatus round trip, wrk, latency in ms\n")
    head = "| conns | " + " | ".join(f"{s} p50" for s in sides) + " | " + " | ".join(f"{s} p99" for s in sides)
    head += " | p50 / gupnp" + (" | p50 / pupnp" if pupnp else "") + " |"
    print(head + "\n|" + " --- |" * (head.count("|") - 1))
    for c in CONNECTIONS:
        row = f"| {c} | " + " | ".join(f"{figure(s, c, 0):.3f}" for s in sides) + " | "
        row += " | ".join(f"{figure(s, c, 1):.3f}" for s in sides)
        row += " | " + rounds.fmt_spread(ratio("upnpd-host", "gupnp", c, 0))
        row += (" | " + rounds.fmt_spread(ratio("upnpd-host", "pupnp", c, 0))) if pupnp else ""
        print(row + " |")
    print("\n## GetStatus requests per second\n")
    head = "| conns | " + " | ".join(sides) + " | upnpd-host / gupnp" + (" | upnpd-host / pupnp" if pupnp else "")
    print(head + " |\n|" + " --- |" * (head.count("|")))
    for c in CONNECTIONS:
        row = f"| {c} | " + " | ".join(f"{figure(s, c, 2):.0f}" for s in sides)
        row += " | " + rounds.fmt_spread(ratio("upnpd-host", "gupnp", c, 2))
        row += (" | " + rounds.fmt_spread(ratio("upnpd-host", "pupnp", c, 2))) if pupnp else ""
        print(row + " |")

    busiest_daemon = print_wakeups("upnpd-host with binary-light registered", daemon_idle)
    busiest_light = print_wakeups("binary-light (one device, URL support) on upnpd-host", light_idle)

    app = start(rounds.pinned(APP_CPUS, [os.path.join(BIN, "host-event-app")]), stdin=subprocess.PIPE)
    wait_line(app, r"^ready")
    location = wait_log(log, r"alive +host-event-app .* at (http://\S+) ").group(1)
    counter_url = service_url(location, COUNTER_TYPE, "controlURL")
    set_get = set_beside_get(counter_url, SET_COUNTER, GET_COUNTER)
    print(f"\n## A Set action whose callback calls UpnpapiSetVar beside a Get action, through upnpd-host, "
          f"1 connection ({ROUNDS} rounds, ms)\n")
    print("| application | action | p50 | p99 | req/s |\n| --- | --- | --- | --- | --- |")
    rows = [("host-event-app", set_get, "get", "GetCounter (callback returns 0)"),
            ("host-event-app", set_get, "set", "SetCounter (callback: 1 UpnpapiSetVar)"),
            ("binary-light", light_set_get, "get", "GetStatus (answered by upnpd-host)"),
            ("binary-light", light_set_get, "set", "SetTarget (callback: 2 UpnpapiSetVar)")]
    for app_name, runs_of, side, name in rows:
        print(f"| {app_name} | {name} | " +
              " | ".join(f"{statistics.median(run[i] for run in runs_of[side]):{f}}"
                         for i, f in ((0, ".3f"), (1, ".3f"), (2, ".0f"))) + " |")
    set_over_get = p50_set_over_get(set_get)
    ours = event_latency(location, app)
    print(f"\n## Event latency, the set returned -> NOTIFY received ({EVENTS} events each; ms)\n")
    print("UpnpapiSetVar in host-event-app through upnpd-host; UpnpNotify in the pupnp light's own process.\n")
    print("| side | median | p90 | p99 | max |\n| --- | --- | --- | --- | --- |")
    print(latency_row("upnpd-host", ours))
    if pupnp:
        theirs = event_latency(pupnp[1], pupnp[0])
        print(latency_row("pupnp", theirs))
        print(f"\nmedian upnpd-host / pupnp: {statistics.median(ours) / statistics.median(theirs):.2f}")

    renderer = start(rounds.pinned(APP_CPUS, [os.path.join(BIN, "media-renderer")]))
    wait_line(renderer, r"^media-renderer: offered as")
    drain(renderer)
    location = wait_log(log, r"alive +media-renderer .* at (http://\S+) ").group(1)
    rcs_url = service_url(location, RCS_TYPE, "controlURL")
    volume = set_beside_get(rcs_url, SET_VOLUME, GET_VOLUME)
    set_volume_over_get = p50_set_over_get(volume)
    print(f"\n## media-renderer on the device kit: SetVolume beside GetVolume through upnpd-host, 1 connection "
          f"({ROUNDS} rounds, ms)\n")
    print("SetVolume with a new volume each request, recorded as a LastChange change that the kit sends at most "
          "every 200 ms; GetVolume answered with UpnpkitAnswer.\n")
    print("| action | p50 | p99 | req/s |\n| --- | --- | --- | --- |")
    for side, name in (("get", "GetVolume"), ("set", "SetVolume")):
        print(f"| {name} | " + " | ".join(f"{statistics.median(run[i] for run in volume[side]):{f}}"
                                          for i, f in ((0, ".3f"), (1, ".3f"), (2, ".0f"))) + " |")
    print(f"\nSetVolume / GetVolume p50 per round: {rounds.fmt_spread(set_volume_over_get)}")

    renderer_threads, renderer_wakeups, checks = renderer_idle(renderer, log)
    print_wakeups("media-renderer (kit device, URL support) on upnpd-host", renderer_threads, RENDERER_IDLE_SECONDS)
    print("\nThreads in the order they start: main, the library's dispatcher and receiver, the kit's keeper, the "
          "web server.")
    print(f"Whole process: {renderer_wakeups} wake-ups in {RENDERER_IDLE_SECONDS} s (voluntary context switches of "
          f"all its threads); the keeper checked {checks} times (its GETVARs in upnpd-host's log).")
    per_period, pending, added_by_thread = moderation_wakeups(renderer, log, rcs_url)
    os.unlink(log)
    print(f"\n## media-renderer wake-ups while LastChange changes are pending ({PENDING_ROUNDS} rounds each)\n")
    print(f"A SetVolume every {SET_VOLUME_EVERY * 1e3:.0f} ms for {PENDING_SECONDS} s (and two moderation periods "
          "after), the volume unchanged or new each time. Wake-ups are the voluntary context switches (each ends a "
          "sleep; preemptions by other load are left out) of all the renderer's threads, less "
          f"{WAKEUPS_PER_CHECK} per keeper check; sends and checks are its RenderingControl LastChange SETVARs and "
          "its GETVARs in upnpd-host's log. What the changes add per "
          f"{MODERATION_PERIOD * 1e3:.0f} ms period: (changing − unchanged − {WAKEUPS_PER_SEND} per send) / "
          "periods.\n")
    print("| round | wake-ups, unchanged | wake-ups, changing | sends | periods | added per period |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r, (unchanged, changing, added) in enumerate(zip(pending["unchanged"], pending["changing"], per_period)):
        print(f"| {r + 1} | {unchanged.beside_checks()} | {changing.beside_checks()} | {changing.sends} | "
              f"{changing.seconds / MODERATION_PERIOD:.1f} | {added:.2f} |")
    print("\n| thread | wake-ups/s added by the changes (changing − unchanged) |\n| --- | --- |")
    for name, rate in added_by_thread:
        print(f"| {name} | {rate:.1f} |")

    goals = rounds.Goals()
    for c in (1, 8):
        goals.check(f"GetStatus p50, upnpd-host / gupnp-network-light, {c} connection{'s' if c > 1 else ''}",
                    ratio("upnpd-host", "gupnp", c, 0), "<=", 1.2)
    for c in (16, 32, 64):
        goals.check(f"GetStatus req/s, upnpd-host / gupnp-network-light, {c} connections",
                    ratio("upnpd-host", "gupnp", c, 2), ">=", 0.8)
    rates = [figure("upnpd-host", c, 2) for c in (16, 32, 64)]
    goals.check_true("upnpd-host req/s grows from 16 to 32 to 64 connections", " → ".join(f"{r:.0f}" for r in rates),
                     rates[0] <= rates[1] <= rates[2], "growing")
    goals.check("Set action calling UpnpapiSetVar / Get action, p50 through upnpd-host, 1 connection",
                set_over_get, "<=", 1.3)
    goals.check_true("wake-ups per second, idle upnpd-host (busiest thread)",
                     f"{busiest_daemon[1]:.1f} ({busiest_daemon[0]})", busiest_daemon[1] <= 2, "<= 2 per thread")
    goals.check_true("wake-ups per second, idle binary-light with URL support (busiest thread)",
                     f"{busiest_light[1]:.1f} ({busiest_light[0]})", busiest_light[1] <= 2, "<= 2 per thread")
    goals.check("SetVolume / GetVolume p50 through upnpd-host, media-renderer, 1 connection", set_volume_over_get,
                "<=", 1.3)
    # A window of whole seconds may hold a check at each end.
    most_checks = KEEPER_CHECKS_PER_SECOND * RENDERER_IDLE_SECONDS + 1
    goals.check_true(f"keeper checks, idle media-renderer, {RENDERER_IDLE_SECONDS} s", str(checks),
                     checks <= most_checks, f"<= {most_checks} (documented: {KEEPER_CHECKS_PER_SECOND} a second)")
    most_wakeups = WAKEUPS_PER_CHECK * checks + round(LIBRARY_IDLE_WAKEUPS * RENDERER_IDLE_SECONDS)
    goals.check_true(f"wake-ups, idle media-renderer (whole process, {RENDERER_IDLE_SECONDS} s)",
                     str(renderer_wakeups), renderer_wakeups <= most_wakeups,
                     f"<= {most_wakeups} ({WAKEUPS_PER_CHECK} per check + {LIBRARY_IDLE_WAKEUPS}/s the library's)")
    goals.check(f"media-renderer wake-ups added per {MODERATION_PERIOD * 1e3:.0f} ms period by pending changes, "
                "beside the sends' waits", per_period, "<=", 1, "")
    goals.print(f"{len(os.sched_getaffinity(0))} usable cores; other load on the machine shows in every wall-clock "
                "figure and its spread.")


try:
    main()
finally:
    for p in reversed(started):
        if p.poll() is None:
            if p.args[0] != "xvfb-run":
                p.send_signal(signal.SIGTERM)
            else:
                os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
