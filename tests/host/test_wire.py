"""The example light seen through a second client stack: raw SOAP with curl
and GENA with a small loopback listener; malformed requests stay harmless."""

import subprocess
import unittest

from hostlib import SWITCH_ID, SWITCH_TYPE, GenaListener, HostTest, base_of, curl_soap, fault_code, service_urls


class WireTest(HostTest):
    def setUp(self):
        super().setUp()
        self.light = self.start_light()
        self.base = base_of(self.location())
        self.urls = service_urls(self.location())[SWITCH_ID]
        self.control = self.urls["control"]

    def soap(self, action, args=(), **kw):
        return curl_soap(self.control, SWITCH_TYPE, action, args, **kw)

    def test_soap_envelope_and_faults(self):
        status, body = self.soap("SetTarget", [("newTargetValue", "1")])
        self.assertEqual(status, 200, body)
        self.assertRegex(body, r"<s:Envelope[^>]*><s:Body><u:SetTargetResponse xmlns:u=\"" + SWITCH_TYPE)
        status, body = self.soap("GetStatus")
        self.assertEqual(status, 200)
        self.assertIn("<ResultStatus>1</ResultStatus>", body)
        # Faults: HTTP 500 with a UPnPError body, the code from the application or GUPnP.
        for action, args, code in [("Explode", [], 401), ("SetTarget", [("newTargetValue", "maybe")], 402),
                                   ("SetTarget", [], 402), ("SetTarget", [("wrongName", "1")], 402),
                                   ("SetTarget", [("newTargetValue", "1"), ("extra", "2")], 402)]:
            status, body = self.soap(action, args)
            self.assertEqual((status, fault_code(body)), (500, code), f"{action} {args}: {body}")
            self.assertIn("<faultstring>UPnPError</faultstring>", body)

    def test_gena_subscribe_initial_event_and_change(self):
        listener = GenaListener()
        self.addCleanup(listener.close)
        out = subprocess.run(["curl", "-sS", "-i", "-X", "SUBSCRIBE", "-H", f"CALLBACK: <{listener.url}>",
                              "-H", "NT: upnp:event", "-H", "TIMEOUT: Second-300", self.urls["event"]],
                             capture_output=True, text=True, timeout=10).stdout
        self.assertRegex(out, r"^HTTP/1.1 200")
        sid = next(line.split(":", 1)[1].strip() for line in out.splitlines() if line.lower().startswith("sid:"))
        headers, body = listener.wait(r"<Status>0</Status>")
        self.assertEqual((headers["SID"], headers["SEQ"], headers["NT"]), (sid, "0", "upnp:event"))
        # Target is not evented: it never appears in an event.
        self.assertNotIn("Target", body)
        self.assertEqual(self.soap("SetTarget", [("newTargetValue", "1")])[0], 200)
        headers, body = listener.wait(r"<Status>1</Status>")
        self.assertEqual(headers["SEQ"], "1")
        self.assertFalse(any("Target" in b for _, b in listener.notifies))

    def test_malformed_requests_reach_no_application(self):
        bad = [
            ("garbage body", dict(body="\x00\xff not xml at all <<<")),
            ("no body element", dict(body='<?xml version="1.0"?><s:Envelope xmlns:s="x"></s:Envelope>')),
            ("truncated envelope", dict(body='<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/'
                                             'soap/envelope/"><s:Body><u:SetTarget')),
            ("no SOAPACTION", dict(extra=["-H", "SOAPACTION:"])),
            ("SOAPACTION without action", dict(extra=["-H", f'SOAPACTION: "{SWITCH_TYPE}"'])),
            ("huge argument", dict(args=[("newTargetValue", "1" * 200000)])),
            ("deep nesting", dict(body="<a>" * 5000 + "</a>" * 5000)),
        ]
        for name, kw in bad:
            args = kw.pop("args", [])
            status, body = self.soap("SetTarget", args, **kw)
            self.assertNotEqual(status, 200, name)
            self.assertIsNone(self.light.popen.poll(), name)
        # None of them became an ACTION to the application; the daemon still answers.
        self.assertEqual(self.light.count(r"action SetTarget"), 0)
        status, body = self.soap("GetStatus")
        self.assertEqual(status, 200)
        self.assertIn("<ResultStatus>0</ResultStatus>", body)
        self.assertEqual(self.host.count(r"^\S+ action +binary-light .*SetTarget"), 0, self.host.output())

    def test_other_http_methods_and_paths(self):
        for args in (["-X", "DELETE", self.control], ["-X", "GET", self.control], [self.base + "/d1/../../etc/passwd"],
                     [self.base + "/d9/s0/scpd.xml"], ["-X", "UNSUBSCRIBE", "-H", "SID: uuid:nothing",
                                                        self.urls["event"]]):
            status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is", *args],
                                    capture_output=True, text=True, timeout=10).stdout
            self.assertNotEqual(status, "200", args)
        status, _ = self.soap("GetStatus")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
