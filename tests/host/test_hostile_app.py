"""Documents from an application that the daemon must not trust blindly: a
description that streams without end, entity expansion in a description or
an SCPD, documents at another address than the application's web server
was told, and redirects away from it. Each is refused (code 5) within the
fetch bound at a bounded cost."""

import http.server
import re
import socketserver
import threading
import time
import unittest

from hostlib import HostTest, measured, memory_kb, reset_peak
from test_bad_input import App

MEMORY_BOUND_KB = 48 * 1024
ROOT = ('<?xml version="1.0"?>{dtd}<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
        "<minor>0</minor></specVersion>{base}<device><deviceType>urn:x:device:X:1</deviceType>"
        "<friendlyName>{name}</friendlyName><UDN>uuid:hostile-{udn}</UDN><serviceList><service>"
        "<serviceType>urn:x:service:S:1</serviceType><serviceId>urn:x:serviceId:S</serviceId>"
        "<SCPDURL>{scpd}</SCPDURL><controlURL>/c</controlURL><eventSubURL>/e</eventSubURL></service>"
        "</serviceList></device></root>")
SCPD = ('<?xml version="1.0"?>{dtd}<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>'
        "<minor>0</minor></specVersion><actionList><action><name>Get{name}</name></action></actionList>"
        "<serviceStateTable><stateVariable sendEvents=\"no\"><name>V</name><dataType>string</dataType>"
        "</stateVariable></serviceStateTable></scpd>")
BOMB = '<!DOCTYPE {root} [<!ENTITY a "' + "x" * 40000 + '">]>'


def description(udn, dtd="", name="n", scpd="/scpd.xml", base=""):
    return ROOT.format(dtd=dtd, name=name, udn=udn, scpd=scpd, base=base)


class Documents:
    """The application's web server, on a chosen loopback address: path -> body, or a callable for a stream."""

    def __init__(self, address="127.0.0.1"):
        self.bodies = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = outer.bodies.get(self.path)
                try:
                    if callable(body):
                        body(self)
                        return
                    if isinstance(body, tuple):  # a redirect
                        self.send_response(302)
                        self.send_header("Location", body[1])
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    data = (body or "").encode()
                    self.send_response(200 if body else 404)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self.server = socketserver.ThreadingTCPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http\\://{address}\\:{self.server.server_address[1]}"
        self.plain_base = f"http://{address}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def endless(handler, limit=256 * 1024 * 1024):
    """A body that streams (up to `limit`, so that an unbounded reader still ends)."""
    handler.send_response(200)
    handler.end_headers()
    handler.wfile.write(b'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>')
    block, sent = b"<x>" * 21845, 0
    while sent < limit:
        handler.wfile.write(block)
        sent += len(block)


class HostileDocumentsTest(HostTest):
    def setUp(self):
        super().setUp()
        self.app = App()
        self.addCleanup(self.app.close)
        self.docs = self.documents()
        self.assertRegex(self.app.request("ADDDEV:dev:1:0:urn:x:device:X:1::"), r"^ADDDEV_RESP:dev:1:0:")
        self.seq = 10

    def documents(self, address="127.0.0.1"):
        docs = Documents(address)
        self.addCleanup(docs.close)
        return docs

    def offer(self, url):
        """The code the daemon answers description=`url` with, and how long it took."""
        self.seq += 1
        started = time.monotonic()
        reply = self.app.request(f"SETINFOP:dev:{self.seq}:description={url}")
        m = re.match(rf"^SETINFO_RESP:dev:{self.seq}:(\d+)$", reply or "")
        self.assertTrue(m, reply)
        return int(m.group(1)), time.monotonic() - started

    def test_documents_that_cost_without_bound_are_refused(self):
        self.docs.bodies.update({
            "/endless.xml": endless,
            "/bomb.xml": description("bomb", dtd=BOMB.format(root="root"), name="&a;" * 3000),
            "/scpd-bomb.xml": description("scpd-bomb", scpd="/bomb-scpd.xml"),
            "/bomb-scpd.xml": SCPD.format(dtd=BOMB.format(root="scpd"), name="&a;" * 3000),
            "/scpd-dtd.xml": description("scpd-dtd", scpd="/dtd-scpd.xml"),
            "/dtd-scpd.xml": SCPD.format(dtd='<!DOCTYPE scpd SYSTEM "scpd.dtd">', name="X"),
        })
        for path in ("/endless.xml", "/bomb.xml", "/scpd-bomb.xml", "/scpd-dtd.xml"):
            with self.subTest(path):
                reset_peak(self.host)
                before = memory_kb(self.host, "VmHWM")
                code, took = self.offer(self.docs.base + path)
                growth = memory_kb(self.host, "VmHWM") - before
                measured(f"application document {path}: code {code} after {took:.2f} s, peak RSS +{growth} kB")
                self.assertEqual(code, 5)
                self.assertLess(took, 3)
                self.assertLess(growth, MEMORY_BOUND_KB)
        self.assertEqual(self.host.count(r"^\S+ alive "), 0)

    def test_documents_only_from_the_application_web_server(self):
        elsewhere = self.documents("127.0.0.2")
        elsewhere.bodies.update({"/d.xml": description("far"), "/scpd.xml": SCPD.format(dtd="", name="X")})
        self.docs.bodies.update({
            "/redirect.xml": ("redirect", elsewhere.plain_base + "/d.xml"),
            "/far-scpd.xml": description("far-scpd", scpd=elsewhere.plain_base + "/scpd.xml"),
            "/far-base.xml": description("far-base", base=f"<URLBase>{elsewhere.plain_base}/</URLBase>"),
            "/scpd.xml": SCPD.format(dtd="", name="X"),
        })
        for url in (elsewhere.base + "/d.xml", self.docs.base + "/redirect.xml", self.docs.base + "/far-scpd.xml",
                    self.docs.base + "/far-base.xml", self.docs.base.replace("127.0.0.1", "localhost") + "/d.xml"):
            with self.subTest(url):
                self.assertEqual(self.offer(url)[0], 5)
        self.assertEqual(self.host.count(r"^\S+ alive "), 0)


if __name__ == "__main__":
    unittest.main()
