"""Attacks on the daemon's HTTP server from one host of the LAN: entity
expansion, endless bodies, slow headers, silent and unusable GENA
callbacks, subscription floods and foreign Host headers. Each is refused
or bounded, the daemon's memory stays bounded, and the examples' actions
still work, in time and intact."""

import os
import select
import socket
import subprocess
import time
import unittest

from hostlib import (SWITCH_ID, SWITCH_TYPE, GenaListener, HostTest, base_of, curl_soap, http_exchange, measured,
                     memory_kb, reset_peak, service_urls, soap_body, status_of)

PROBE = "urn:mirq-test:serviceId:Probe"
PROBE_TYPE = "urn:schemas-mirq-test:service:Probe:1"
# Far below the hundreds of megabytes the attacks cost when unbounded, far
# above what serving them costs (also under a sanitizer).
MEMORY_BOUND_KB = 48 * 1024
# AddressSanitizer keeps freed memory aside (256 MB by default), which the
# RSS figures would count as kept: a small quarantine still finds a use after free.
if "ASAN_OPTIONS" in os.environ:
    os.environ["ASAN_OPTIONS"] += ":quarantine_size_mb=8"


class HostileHttpTest(HostTest):
    def setUp(self):
        super().setUp()
        self.light = self.start_light()
        self.base = base_of(self.location(app="binary-light"))
        self.urls = service_urls(self.location(app="binary-light"))[SWITCH_ID]
        self.hostport = self.base[len("http://"):]

    def assert_serving(self, within=3):
        """The light's actions still answer in time, and the value set comes back."""
        started = time.monotonic()
        for value in ("1", "0"):
            status, body = curl_soap(self.urls["control"], SWITCH_TYPE, "SetTarget", [("newTargetValue", value)])
            self.assertEqual(status, 200, body)
            status, body = curl_soap(self.urls["control"], SWITCH_TYPE, "GetStatus")
            self.assertIn(f"<ResultStatus>{value}</ResultStatus>", body)
        self.assertLess(time.monotonic() - started, within)

    def peak_from_now(self):
        reset_peak(self.host)
        return memory_kb(self.host, "VmHWM")

    def peak_growth_kb(self, before):
        return memory_kb(self.host, "VmHWM") - before

    def post(self, body, path=None, extra_headers=""):
        head = (f"POST {path or self.urls['control'][len(self.base):]} HTTP/1.1\r\nHost: {self.hostport}\r\n"
                f'Content-Type: text/xml; charset="utf-8"\r\nSOAPACTION: "{SWITCH_TYPE}#SetTarget"\r\n'
                f"{extra_headers}")
        return head.encode(), body

    def test_entity_expansion_in_a_soap_body(self):
        entity = "x" * 40000
        body = soap_body(SWITCH_TYPE, "SetTarget", [("newTargetValue", "&a;" * 3000)])
        dtd = f'<!DOCTYPE s:Envelope [<!ENTITY a "{entity}">]>'
        body = body.replace('<?xml version="1.0"?>', '<?xml version="1.0"?>' + dtd)
        before = self.peak_from_now()
        started = time.monotonic()
        status, _ = curl_soap(self.urls["control"], SWITCH_TYPE, "SetTarget", body=body)
        took = time.monotonic() - started
        growth = self.peak_growth_kb(before)
        measured(f"entity expansion ({len(body)} B POST): HTTP {status} after {took:.2f} s, peak RSS +{growth} kB")
        self.assertEqual(status, 400)
        self.assertLess(growth, MEMORY_BOUND_KB)
        self.assertEqual(self.light.count(r"action SetTarget"), 0)
        self.assert_serving()

    def test_bodies_over_the_bound(self):
        sent_cap = 32 * 1024 * 1024
        for name, headers, framing in [
            ("Content-Length", "Content-Length: 536870912\r\n", lambda block: block),
            ("chunked", "Transfer-Encoding: chunked\r\n", lambda block: b"%x\r\n%s\r\n" % (len(block), block)),
        ]:
            with self.subTest(name):
                head, _ = self.post("", extra_headers=headers)
                before = self.peak_from_now()
                started = time.monotonic()
                with socket.create_connection(self.base[len("http://"):].split(":"), timeout=10) as s:
                    s.sendall(head + b"\r\n")
                    block, sent, answer = framing(b"<" * 65536), 0, b""
                    s.settimeout(0.5)
                    try:
                        while sent < sent_cap:
                            if select.select([s], [], [], 0)[0]:
                                break
                            s.sendall(block)
                            sent += len(block)
                    except (BrokenPipeError, ConnectionResetError, socket.timeout):
                        pass
                    try:
                        s.settimeout(3)
                        answer = s.recv(4096)
                    except (ConnectionResetError, socket.timeout):
                        pass
                took = time.monotonic() - started
                growth = self.peak_growth_kb(before)
                measured(f"body over the bound ({name}): {sent // 1024} kB sent before the daemon stopped reading, "
                         f"answer {answer[:12]!r}, {took:.2f} s, peak RSS +{growth} kB")
                self.assertLess(sent, 8 * 1024 * 1024, name)
                self.assertLess(growth, MEMORY_BOUND_KB, name)
                self.assertEqual(status_of(answer), 413, name)
        # With Expect: 100-continue (curl's way for a large body), 413 comes before any body byte.
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect: 100-continue",
                              "-H", f'SOAPACTION: "{SWITCH_TYPE}#SetTarget"', "--data-binary", "@-",
                              self.urls["control"]], input=b"<" * (2 * 1024 * 1024), capture_output=True, timeout=20)
        self.assertEqual(out.stdout, b"413")
        self.assert_serving()

    def test_bodies_within_the_bound_reach_the_application_intact(self):
        dev = self.start_test_device()
        control = service_urls(self.location(app="test-device-1"))[PROBE]["control"]
        value = "".join(chr(0x41 + i % 26) for i in range(6000))
        # Padded with white space to just under the bound, sent plainly and chunked.
        body = soap_body(PROBE_TYPE, "Echo", [("Value", value)]).replace("<s:Body>", "<s:Body>" + " " * 56000)
        for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
            status, answer = curl_soap(control, PROBE_TYPE, "Echo", body=body, extra=extra)
            self.assertEqual(status, 200, extra)
            self.assertIn(f"<Result>{value}</Result>", answer)
        self.assertIsNone(dev.popen.poll())

    def test_slow_headers(self):
        conns = []
        for _ in range(300):
            s = socket.create_connection(self.base[len("http://"):].split(":"), timeout=5)
            s.sendall(b"G")
            conns.append(s)
        started = time.monotonic()
        open_ones = list(conns)
        serving_checked = False
        while open_ones and time.monotonic() - started < 15:
            time.sleep(1)
            still = []
            for s in open_ones:
                try:
                    if select.select([s], [], [], 0)[0] and not s.recv(1):
                        continue
                    s.sendall(b"E")
                    still.append(s)
                except OSError:
                    continue
            open_ones = still
            if not serving_checked:
                self.assert_serving()
                serving_checked = True
        took = time.monotonic() - started
        measured(f"slow headers: {len(open_ones)} of 300 connections still open after {took:.1f} s")
        for s in conns:
            s.close()
        self.assertEqual(len(open_ones), 0)
        self.assertLess(took, 10)
        self.assert_serving()

    def test_slow_body(self):
        head, _ = self.post("", extra_headers="Content-Length: 1000\r\n")
        started = time.monotonic()
        with socket.create_connection(self.hostport.split(":"), timeout=5) as s:
            s.sendall(head + b"\r\n")
            closed = False
            while not closed and time.monotonic() - started < 25:
                time.sleep(1)
                try:
                    closed = bool(select.select([s], [], [], 0)[0]) and not s.recv(1)
                    s.sendall(b" ")
                except OSError:
                    closed = True
        took = time.monotonic() - started
        measured(f"slow body: the connection closed after {took:.1f} s")
        self.assertTrue(closed)
        self.assertLess(took, 18)
        self.assert_serving()

    def subscribe(self, callback, source="127.0.0.1", sid=None):
        """(status, SID) of a SUBSCRIBE (a renewal with `sid`) made by curl from `source`."""
        headers = ["-H", f"SID: {sid}"] if sid else ["-H", f"CALLBACK: <{callback}>", "-H", "NT: upnp:event"]
        out = subprocess.run(["curl", "-sS", "-i", "--interface", source, "-X", "SUBSCRIBE", *headers,
                              "-H", "TIMEOUT: Second-300", self.urls["event"]], capture_output=True, text=True,
                             timeout=10).stdout
        sids = [line.split(":", 1)[1].strip() for line in out.splitlines() if line.lower().startswith("sid:")]
        return status_of(out.encode()), sids[0] if sids else None

    def gena_flood(self, callbacks, count, source="127.0.0.1"):
        """Status -> how often, of `count` SUBSCRIBEs on one kept-alive connection, cycling through the CALLBACK
        header values `callbacks`."""
        path = self.urls["event"][len(self.base):]
        statuses = {}
        with socket.create_connection(self.hostport.split(":"), timeout=10, source_address=(source, 0)) as s:
            reader = s.makefile("rb")
            for i in range(count):
                s.sendall((f"SUBSCRIBE {path} HTTP/1.1\r\nHost: {self.hostport}\r\n"
                           f"CALLBACK: {callbacks[i % len(callbacks)]}\r\nNT: upnp:event\r\n"
                           "TIMEOUT: Second-300\r\n\r\n").encode())
                status = status_of(reader.readline())
                statuses[status] = statuses.get(status, 0) + 1
                length = 0
                while True:
                    line = reader.readline()
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                    if line in (b"\r\n", b""):
                        break
                reader.read(length)
        return statuses

    def test_silent_subscribers_delay_no_other(self):
        listener = GenaListener()
        self.addCleanup(listener.close)
        self.assertEqual(self.subscribe(listener.url)[0], 200)
        listener.wait(r"<Status>0</Status>")
        # Then callbacks on ten other addresses of lo that accept and never answer.
        statuses = []
        for k in range(10):
            server = socket.socket()
            server.bind((f"127.0.0.{10 + k}", 0))
            server.listen(16)
            self.addCleanup(server.close)
            address = f"127.0.0.{10 + k}"
            statuses.append(self.subscribe(f"http://{address}:{server.getsockname()[1]}/", address)[0])
        started = time.monotonic()
        for value in ("1", "0", "1"):
            self.assertEqual(curl_soap(self.urls["control"], SWITCH_TYPE, "SetTarget", [("newTargetValue", value)])[0],
                             200)
            listener.wait(rf"<Status>{value}</Status>", timeout=70)
            listener.notifies.clear()
        took = time.monotonic() - started
        measured(f"silent subscribers: SUBSCRIBE answers {statuses}, the real subscriber's 3 events after {took:.2f} s")
        self.assertLess(took, 3)
        self.assertIn(200, statuses)

    def test_subscription_caps(self):
        listener = GenaListener()
        self.addCleanup(listener.close)
        flood = self.gena_flood([f"<{listener.url}>"], 3000)
        # The flooder evicts its own, and is held off while their first NOTIFYs are under way: what it leaves
        # behind stays bounded, so that a second flood (once the allocators' caches and a sanitizer's quarantine
        # are full) adds next to nothing.
        self.assertEqual(set(flood), {200, 503})
        self.assertLessEqual(flood[200], 8 + 64)  # the places, and the ended subscriptions GUPnP still holds
        before = memory_kb(self.host)
        again = self.gena_flood([f"<{listener.url}>"], 3000)
        growth = memory_kb(self.host) - before
        measured(f"3000 subscriptions from one address: {flood}, then 3000 more: {again}, RSS +{growth} kB")
        self.assertLess(growth, 1024)
        # Other addresses take the service from the address that holds the most, and then from each other.
        others = []
        for k in range(10):
            # 503 while a first NOTIFY (the flooder's, or the previous one's) is still under way.
            for _ in range(10):
                answer = self.subscribe(listener.url, f"127.0.0.{20 + k // 2}")
                if answer[0] != 503:
                    break
                time.sleep(0.2)
            others.append(answer)
            with listener.cond:
                listener.cond.wait_for(lambda: any(h.get("SID") == answer[1] for h, _ in listener.notifies), 10)
        self.assertEqual([s for s, _ in others], [200] * 10)
        # A renewal keeps a place; that of an evicted subscription is refused: once the flooder held no more than
        # the others, the least recently renewed of the addresses holding two gave way (of 127.0.0.20, .21, .22).
        self.assertEqual([self.subscribe(None, f"127.0.0.{20 + k // 2}", sid=sid)[0] for k, (_, sid) in
                          enumerate(others)], [412, 200, 412, 200, 412, 200, 200, 200, 200, 200])
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "UNSUBSCRIBE", "-H",
                              f"SID: {others[3][1]}", self.urls["event"]], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.stdout, "200")
        self.assert_serving()

    def test_unusable_callbacks_cost_nothing(self):
        # Every form GUPnP would not use is refused; one usable callback among others is enough, as GUPnP has it.
        for header, status in [("<https://127.0.0.1/e>", 412), ("<ftp://127.0.0.1/e>", 412),
                               ("<http://example.invalid/e>", 412), ("<http://127.0.0.1/" + "x" * 300 + ">", 412),
                               ("<>", 412), ("http://127.0.0.1:1/e", 412),
                               ("<http://10.0.0.1/><http://127.0.0.1:1/e>", 200)]:
            with self.subTest(header):
                self.assertEqual(self.gena_flood([header], 1), {status: 1})
        off_segment = ["<http://10.1.2.3/e>", "<http://192.168.77.1:8080/x>", "<http://[::1]/e>"]
        requests = 20000
        # A first round, so that the allocators' caches (and a sanitizer's quarantine) are full before measuring.
        self.assertEqual(self.gena_flood(off_segment, 2000), {412: 2000})
        before = memory_kb(self.host)
        statuses = self.gena_flood(off_segment, requests)
        growth = memory_kb(self.host) - before
        measured(f"off-segment callbacks: {requests} SUBSCRIBEs answered {statuses}, RSS +{growth} kB "
                 f"({growth * 1024 // requests} B each)")
        self.assertEqual(statuses, {412: requests})
        self.assertLess(growth * 1024 // requests, 64)
        self.assert_serving()

    def test_host_header(self):
        paths = {"description": self.location(app="binary-light")[len(self.base):],
                 "scpd": self.urls["scpd"][len(self.base):]}
        port = self.hostport.split(":")[1]
        for host, expected in [
            (f"evil.example:{port}", 412), ("evil.example", 412), (f"127.0.0.2:{port}", 412), ("127.0.0.1:1", 412),
            (f"evil@{self.hostport}", 400), (f"{self.hostport}@evil", 400), (f"user:pw@{self.hostport}", 400),
            (None, 400), ("", 400), (f"{self.hostport}/x", 400), (f"{self.hostport}, {self.hostport}", 400),
        ]:
            header = "" if host is None else f"Host: {host}\r\n"
            for name, path in paths.items():
                answer = http_exchange(self.base, f"GET {path} HTTP/1.1\r\n{header}Connection: close\r\n\r\n".encode())
                self.assertEqual(status_of(answer), expected, f"{name} with Host {host!r}")
            control = http_exchange(self.base, (f"POST {self.urls['control'][len(self.base):]} HTTP/1.1\r\n{header}"
                                                f'SOAPACTION: "{SWITCH_TYPE}#GetStatus"\r\nContent-Length: 0\r\n'
                                                "Connection: close\r\n\r\n").encode())
            self.assertEqual(status_of(control), expected, f"control with Host {host!r}")
            subscribe = http_exchange(self.base, (f"SUBSCRIBE {self.urls['event'][len(self.base):]} HTTP/1.1\r\n"
                                                  f"{header}CALLBACK: <http://127.0.0.1:9/>\r\nNT: upnp:event\r\n"
                                                  "Connection: close\r\n\r\n").encode())
            self.assertEqual(status_of(subscribe), expected, f"subscribe with Host {host!r}")
        # The daemon's own address:port gets through on every path.
        for path in paths.values():
            request = f"GET {path} HTTP/1.1\r\nHost: {self.hostport}\r\nConnection: close\r\n\r\n"
            answer = http_exchange(self.base, request.encode())
            self.assertEqual(status_of(answer), 200, path)
        self.assertEqual(self.light.count(r"action SetTarget"), 0)
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
