"""What the host daemon's tests share: child processes with their output,
a GUPnP control point on lo, raw SOAP through curl and a GENA listener.

Every test runs inside its own mount and network namespace (scripts/in-netns),
so the fixed socket paths and the multicast traffic stay private."""

import http.server
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest
import uuid

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

BIN = os.environ["MIRQ_BIN"]


def example_udn(app):
    """The UDN an example offers on this host, made here as Python makes name-based
    UUIDs: version 5 of "HOST/APP" in the examples' namespace, HOST the machine id
    or, without one, the host name."""
    try:
        with open("/etc/machine-id") as f:
            host = f.readline().rstrip("\r\n")
    except OSError:
        host = ""
    name = f"{host or socket.gethostname()}/{app}"
    return "uuid:" + str(uuid.uuid5(uuid.UUID("842a70c7-65d6-472d-9575-b961b931c14e"), name))


LIGHT_UDN = example_udn("binary-light")
LIGHT_TYPE = "urn:schemas-upnp-org:device:BinaryLight:1"
SWITCH_ID = "urn:upnp-org:serviceId:SwitchPower"
SWITCH_TYPE = "urn:schemas-upnp-org:service:SwitchPower:1"
DAEMON = "/var/tmp/me_upnpd.ctl"


class Proc:
    """A child process whose output lines are collected; stopped by its pid."""

    def __init__(self, argv, preexec=None, env=None):
        self.argv = argv
        self.popen = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      errors="replace", preexec_fn=preexec, env=env)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.popen.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=10, start=0):
        """The first match of `pattern` in the lines from `start` on."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.popen.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"{self.argv[0]}: no line matches /{pattern}/ in:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 0.1))

    def count(self, pattern):
        regex = re.compile(pattern)
        with self.cond:
            return sum(1 for line in self.lines if regex.search(line))

    def mark(self):
        with self.cond:
            return len(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Exit status; the process is killed when it does not end in time."""
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
                self.reader.join(5)
                return None
        self.reader.join(5)
        return self.popen.returncode


class App:
    """A raw application socket speaking the control protocol by hand."""

    def __init__(self, name="rawapp"):
        self.path = f"/var/tmp/me_{name}.ctl"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(5)

    def send_bytes(self, data):
        self.sock.sendto(data, DAEMON)

    def request(self, text, wait=5):
        return self.raw(b"\x80" + text.encode() + b"\x00", wait)

    def raw(self, data, wait=5):
        """The reply text, or None when the daemon drops the datagram."""
        self.sock.settimeout(wait)
        self.send_bytes(data)
        try:
            return self.sock.recv(9000)[1:-1].decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()
        os.unlink(self.path)


class HostTest(unittest.TestCase):
    """Starts upnpd-host per test and checks that it ends cleanly."""

    def setUp(self):
        self.procs = []
        # A cleanup, not tearDown: it also runs when a subclass's setUp
        # fails after this, which would otherwise leave the daemon running.
        self.addCleanup(self.stop_all)
        self.host = self.start_host()

    def start_host(self, *args):
        host = self.spawn([os.path.join(BIN, "upnpd-host"), *args])
        host.wait_for(r"^upnpd-host: listening on")
        return host

    def spawn(self, argv):
        p = Proc(argv)
        self.procs.append(p)
        return p

    def start_light(self):
        light = self.spawn([os.path.join(BIN, "binary-light")])
        light.wait_for(r"description at http")
        self.host.wait_for(r"alive +binary-light")
        return light

    def start_test_device(self, instance="1"):
        dev = self.spawn([os.path.join(BIN, "test-device"), instance])
        dev.wait_for(r"^test-device: offered")
        return dev

    def stop_all(self):
        statuses = {}
        for p in reversed(self.procs):
            statuses[p] = p.stop()
        for p, status in statuses.items():
            if p is self.host or os.path.basename(p.argv[0]) == "upnpd-host":
                self.assertEqual(status, 0, "upnpd-host did not end cleanly:\n" + p.output())
                self.assertNotIn("runtime error", p.output())

    def location(self, host=None, app=r"\S+"):
        m = (host or self.host).wait_for(r"alive +" + app + r" .* at (http://\S+) ")
        return m.group(1)


def serve_http(test, handler):
    """A threaded HTTP server on a free loopback port, stopped when `test` ends."""
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return server


def base_of(location):
    return re.match(r"(http://[^/]+)", location).group(1)


def new_context(attempts=10):
    """A GUPnP context on lo. With port 0 GUPnP binds its HTTP server to the
    number its SSDP socket got, which a TCP socket may hold already: then
    another try gets another number."""
    for attempt in range(attempts):
        try:
            return GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
        except GLib.GError:
            if attempt == attempts - 1:
                raise


class ControlPoint:
    """GUPnP's control point on lo, run by iterating the default main context."""

    def __init__(self, target="ssdp:all"):
        self.context = new_context()
        self.cp = GUPnP.ControlPoint.new(self.context, target)
        self.available, self.unavailable = {}, []
        self.cp.connect("device-proxy-available", lambda cp, d: self.available.__setitem__(d.get_udn(), d))
        self.cp.connect("device-proxy-unavailable", lambda cp, d: self.unavailable.append(d.get_udn()))
        self.cp.set_active(True)

    def run_until(self, done, timeout=10):
        # Blocking iterations, so that each answer is handled as it comes:
        # GUPnP's proxy drops a NOTIFY handled before its SUBSCRIBE answer.
        ctx = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        tick = GLib.timeout_add(20, lambda: True)
        try:
            while not done():
                if time.monotonic() > deadline:
                    return False
                ctx.iteration(True)
            return True
        finally:
            GLib.source_remove(tick)

    def device(self, udn, timeout=10):
        if not self.run_until(lambda: udn in self.available, timeout):
            raise AssertionError(f"{udn} was not discovered; seen: {list(self.available)}")
        return self.available[udn]

    def gone(self, udn, timeout=10):
        return self.run_until(lambda: udn in self.unavailable, timeout)

    def forget(self):
        self.available.clear()
        self.unavailable.clear()


def service(device, service_id):
    """The service proxy of this serviceId in the device or its embedded devices."""
    for s in device.list_services():
        if s.get_id() == service_id:
            return s
    for d in device.list_devices():
        s = service(d, service_id)
        if s:
            return s
    return None


def call(proxy, name, ins=(), outs=()):
    """Invokes an action; the out-arguments' values as texts. GLib.Error on a fault."""
    values = []
    for _, v in ins:
        gv = GObject.Value(GObject.TYPE_STRING)
        gv.set_string(v)
        values.append(gv)
    action = GUPnP.ServiceProxyAction.new_from_list(name, [n for n, _ in ins], values)
    proxy.call_action(action, None)
    ok, result = action.get_result_list(list(outs), [GObject.TYPE_STRING] * len(outs))
    assert ok
    return result


def upnp_error(fn):
    """The UPnP error code of a call that must fail."""
    try:
        fn()
    except GLib.Error as e:
        return e.code
    raise AssertionError("the action succeeded")


def soap_body(service_type, action, args=()):
    inner = "".join(f"<{n}>{v}</{n}>" for n, v in args)
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service_type}">{inner}</u:{action}></s:Body></s:Envelope>')


def curl_soap(url, service_type, action, args=(), body=None, extra=()):
    """(HTTP status, body) of one SOAP request made by curl."""
    data = soap_body(service_type, action, args) if body is None else body
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                          "-H", 'Content-Type: text/xml; charset="utf-8"',
                          "-H", f'SOAPACTION: "{service_type}#{action}"', *extra, "--data-binary", "@-", url],
                         input=data, capture_output=True, text=True, timeout=20)
    text, _, status = out.stdout.rpartition("\n")
    return int(status or 0), text


def fault_code(body):
    m = re.search(r"<errorCode>(\d+)</errorCode>", body)
    return int(m.group(1)) if m else None


class GenaListener:
    """A loopback HTTP server that keeps the NOTIFY requests it gets."""

    def __init__(self, address="127.0.0.1"):
        self.notifies = []
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_NOTIFY(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                with outer.cond:
                    outer.notifies.append((dict(self.headers), body))
                    outer.cond.notify_all()
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        v6 = ":" in address
        server = type("Server", (socketserver.ThreadingTCPServer,),
                      {"address_family": socket.AF_INET6 if v6 else socket.AF_INET})
        plain, _, zone = address.partition("%")
        self.server = server((plain, 0, 0, socket.if_nametoindex(zone)) if zone else (address, 0), Handler)
        self.server.daemon_threads = True
        host = f"[{plain}]" if v6 else address
        self.url = f"http://{host}:{self.server.server_address[1]}/gena"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for headers, body in self.notifies:
                    if re.search(pattern, body):
                        return headers, body
                if time.monotonic() > deadline:
                    raise AssertionError(f"no NOTIFY matches /{pattern}/: {self.notifies}")
                self.cond.wait(0.1)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def service_urls(location):
    """serviceId -> {"control": URL, "event": URL, "scpd": URL}, read from the served description."""
    import urllib.parse
    import xml.etree.ElementTree as ET
    text = subprocess.run(["curl", "-sS", "--max-time", "10", location], capture_output=True, text=True,
                          timeout=20).stdout
    ns = {"d": "urn:schemas-upnp-org:device-1-0"}
    urls = {}
    for s in ET.fromstring(text).iter("{urn:schemas-upnp-org:device-1-0}service"):
        get = lambda tag: urllib.parse.urljoin(location, s.find("d:" + tag, ns).text)  # noqa: E731
        urls[s.find("d:serviceId", ns).text] = {"control": get("controlURL"), "event": get("eventSubURL"),
                                                "scpd": get("SCPDURL")}
    return urls


def subscribe(cp, proxy, variable, events, tries=3):
    """Subscribes and waits for the initial event, whose values go to `events`.
    GUPnP's proxy drops a NOTIFY that it handles before the answer to its
    SUBSCRIBE, which can hit the initial event; then it subscribes again."""
    proxy.add_notify(variable, GObject.TYPE_STRING, lambda p, name, value, *data: events.append(value), None)
    for _ in range(tries):
        proxy.set_subscribed(True)
        if cp.run_until(lambda: events, 3):
            return True
        proxy.set_subscribed(False)
    return False


def memory_kb(proc, field="VmRSS"):
    """A memory figure of a running child from /proc (VmRSS now, VmHWM its peak), in kB."""
    with open(f"/proc/{proc.popen.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {proc.argv[0]}")


def reset_peak(proc):
    """Starts VmHWM afresh at the current RSS, so that an earlier peak cannot hide the next."""
    with open(f"/proc/{proc.popen.pid}/clear_refs", "w") as f:
        f.write("5")


def measured(text):
    """A figure for the record, beside the test's verdict."""
    print("measured: " + text, file=sys.stderr, flush=True)


def http_exchange(base, request, timeout=10):
    """Sends raw bytes to the server of `base` (http://IP:PORT) and returns what it answers until it closes."""
    m = re.match(r"http://([^:/]+):(\d+)", base)
    with socket.create_connection((m.group(1), int(m.group(2))), timeout=timeout) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        except (ConnectionResetError, socket.timeout):
            pass
        return b"".join(chunks)


def status_of(response):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", response)
    return int(m.group(1)) if m else None
