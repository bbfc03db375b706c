"""Bad datagrams and bad descriptions from an application: each gets its
refusal (or is dropped), and the daemon keeps serving."""

import http.server
import time
import unittest

from hostlib import App, HostTest, serve_http


class BadInputTest(HostTest):
    def setUp(self):
        super().setUp()
        self.app = App()
        self.addCleanup(self.app.close)
        reply = self.app.request("ADDDEV:dev:1:0:urn:x:device:X:1::")
        # The web server's defaults: a free loopback port, and credentials whose password is never shown.
        self.assertRegex(reply, r"^ADDDEV_RESP:dev:1:0:127\.0\.0\.1\\:0:admin:[0-9a-f]{32}:::$")
        self.assertNotIn(reply.split(":")[-4], self.host.output())

    def test_malformed_datagrams(self):
        # Bad framing of a request is refused with code 1; what has nothing to answer with is dropped.
        for data, reply in [
            (b"", None), (b"\x80", None), (b"\x80NOSUCH:dev:2\x00", None), (b"\x80SETVAR\x00", None),
            (b"\x80SET\x00VAR:dev:2\x00", None), (b"\x80" + b"A" * 9000 + b"\x00", None),
            (b"\x80ACTION_RESP:dev:77:0\x00", None), (b"\x80ACTION_RESP:0:0:0\x00", None),
            (b"\x80SETINFO_RESP:dev:1:0\x00", None),
            (b"\x81SETVAR:dev:2:s:v:1\x00", "SETVAR_RESP:dev:2:1"), (b"\x80SETVAR:dev:2:s:v:1", "SETVAR_RESP:dev:2:1"),
            (b"\x80SETVAR:dev:2:s:v:1\x00junk\x00", "SETVAR_RESP:dev:2:1"),
            (b"\x80SETVAR:dev:2:s:v:" + b"x" * 8200 + b"\x00", "SETVAR_RESP:dev:2:1"),
        ]:
            self.assertEqual(self.app.raw(data, wait=0.3 if reply is None else 5), reply, data[:40])
        # Refused requests keep the reply's layout.
        for text, reply in [
            ("SETVAR:dev:x:s:v:1", "SETVAR_RESP:dev:x:1"),
            ("SETVAR:dev:3:s", "SETVAR_RESP:dev:3:1"),
            ("SETVAR:dev:4:s::1", "SETVAR_RESP:dev:4:1"),
            ("SETVAR:other:5:s:v:1", "SETVAR_RESP:other:5:2"),
            ("GETVAR:dev:6:s:never", "GETVAR_RESP:dev:6:3:::"),
            ("ADDDEV:" + "i" * 40 + ":7:0:t::", "ADDDEV_RESP:" + "i" * 40 + ":7:1::::::"),
            ("SETINFOP:dev:8:SETSECACT:s::1", "SETINFO_RESP:dev:8:1"),
            ("SETINFOP:dev:9:SETSECACT:s:a:x", "SETINFO_RESP:dev:9:1"),
            ("SETINFOP:dev:10:SETAUTH:only", "SETINFO_RESP:dev:10:1"),
            ("SETINFOP:dev:11:description=not a url", "SETINFO_RESP:dev:11:5"),
            ("SETVAR:dev:12:s:v:" + "x" * 8100, "SETVAR_RESP:dev:12:0"),
            ("SETINFOP:dev:14:SETAUTH:bob:se\\:cret", "SETINFO_RESP:dev:14:0"),
        ]:
            self.assertEqual(self.app.request(text), reply, text)
        self.assertEqual(self.app.request("GETVAR:dev:13:s:v")[:40], "GETVAR_RESP:dev:13:0:s:v:" + "x" * 15)
        self.host.wait_for(r"dropped +rawapp .*unknown keyword")
        self.host.wait_for(r"auth +rawapp dev +user \"bob\", password \*{8}$")
        self.assertNotIn("cret", self.host.output())

    def test_descriptions_that_cannot_be_offered(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/slow":
                    time.sleep(4)
                bodies = {"/html": b"<html><body>not UPnP</body></html>",
                          "/noudn": b'<root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
                                    b"<deviceType>t</deviceType></device></root>",
                          "/badscpd": b'<root xmlns="urn:schemas-upnp-org:device-1-0"><device><deviceType>t</deviceType>'
                                      b"<UDN>uuid:bad-1</UDN><serviceList><service><serviceType>s</serviceType>"
                                      b"<serviceId>i</serviceId><SCPDURL>/html</SCPDURL></service></serviceList>"
                                      b"</device></root>",
                          "/deep": b"<root>" * 3000 + b"</root>" * 3000}
                body = bodies.get(self.path, b"")
                try:
                    self.send_response(200 if body else 404)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except BrokenPipeError:
                    pass  # /slow: the daemon gave up, as it should

            def log_message(self, *args):
                pass

        server = serve_http(self, Handler)
        base = f"http\\://127.0.0.1\\:{server.server_address[1]}"
        for seq, path in enumerate(["/html", "/noudn", "/badscpd", "/deep", "/missing", "/slow"], start=20):
            started = time.monotonic()
            reply = self.app.request(f"SETINFOP:dev:{seq}:description={base}{path}")
            self.assertEqual(reply, f"SETINFO_RESP:dev:{seq}:5", path)
            self.assertLess(time.monotonic() - started, 3, path)
        self.assertEqual(self.host.count(r"^\S+ alive "), 0)
        self.assertEqual(self.app.request("SETVAR:dev:40:s:v:after"), "SETVAR_RESP:dev:40:0")


if __name__ == "__main__":
    unittest.main()
