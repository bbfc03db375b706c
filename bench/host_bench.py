"""The host daemon's benchmark, run inside scripts/in-netns by scripts/bench-host.

Action round trip as a control point sees it (wrk, keep-alive, 1 and 8
connections): GetStatus through upnpd-host and the library to binary-light,
beside the same action of GUPnP's own gupnp-network-light in one process.
Then the event latency: from UpnpapiSetVar returning in the application to
the NOTIFY at a loopback GENA listener."""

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

BIN = sys.argv[1]
SECONDS = os.environ.get("BENCH_HOST_SECONDS", "5")
EVENTS = int(os.environ.get("BENCH_HOST_EVENTS", "300"))
SWITCH_TYPE = "urn:schemas-upnp-org:service:SwitchPower:1"
NS = {"d": "urn:schemas-upnp-org:device-1-0"}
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


def wrk(url, connections):
    script = os.path.join(os.path.dirname(__file__), "host_soap.lua")
    out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", SECONDS + "s",
                          "--latency", "-s", script, url], capture_output=True, text=True,
                         env=dict(os.environ, SOAP_TYPE=SWITCH_TYPE)).stdout
    if "Non-2xx" in out:
        sys.exit("host_bench: failed requests:\n" + out)
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    p50, p99 = (float(v) * unit[u] for v, u in re.findall(r"^\s+(?:50|99)%\s+([\d.]+)(us|ms|s)$", out, re.M))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return p50, p99, rate


def event_latency(location):
    event_url = service_url(location, "urn:schemas-mirq-bench:service:Counter:1", "eventSubURL")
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
    app = started[-1]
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


def main():
    log = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"host-bench-{os.getpid()}.log")
    with open(log, "w") as out:
        started.append(subprocess.Popen([os.path.join(BIN, "upnpd-host")], stdout=out, stderr=subprocess.STDOUT))
    wait_log(log, r"^upnpd-host: listening")
    light = start([os.path.join(BIN, "binary-light")])
    drain(light)
    location = wait_log(log, r"alive +binary-light .* at (http://\S+) ").group(1)
    ours = service_url(location, SWITCH_TYPE, "controlURL")

    native = start(["xvfb-run", "-a", "gupnp-network-light", "-i", "lo", "-4"], start_new_session=True)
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
    theirs = service_url(m.group(1), SWITCH_TYPE, "controlURL")

    rows = []
    for c in (1, 8):
        a, b = wrk(ours, c), wrk(theirs, c)
        rows.append((c, a, b))
    print(f"GetStatus round trip (wrk, keep-alive, {SECONDS} s each; latency in ms)")
    print("| connections | upnpd-host p50 | native p50 | ratio (goal <= 1.3) | upnpd-host p99 | native p99 |"
          " upnpd-host req/s | native req/s | ratio (goal >= 0.8) |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for c, a, b in rows:
        print(f"| {c} | {a[0]:.3f} | {b[0]:.3f} | {a[0] / b[0]:.2f} | {a[1]:.3f} | {b[1]:.3f} | {a[2]:.0f} |"
              f" {b[2]:.0f} | {a[2] / b[2]:.2f} |")

    app = start([os.path.join(BIN, "host-event-app")], stdin=subprocess.PIPE)
    wait_line(app, r"^ready")
    location = wait_log(log, r"alive +host-event-app .* at (http://\S+) ").group(1)
    os.unlink(log)
    samples = sorted(event_latency(location))
    q = lambda f: samples[min(len(samples) - 1, int(f * len(samples)))]  # noqa: E731
    print(f"\nEvent latency, UpnpapiSetVar returned -> NOTIFY received ({len(samples)} events; ms)")
    print("| median | p90 | p99 | max |\n| --- | --- | --- | --- |")
    print(f"| {statistics.median(samples):.3f} | {q(0.9):.3f} | {q(0.99):.3f} | {samples[-1]:.3f} |")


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
