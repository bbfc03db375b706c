"""A device with two services of one type, a probe service and an embedded
device: routing by serviceId, the ACTION fields, argument order, result
codes, secure actions and withheld events."""

import subprocess
import unittest

from hostlib import ControlPoint, GenaListener, HostTest, call, curl_soap, fault_code, service, service_urls

LEVEL = "urn:schemas-mirq-test:service:Level:1"
PROBE_TYPE = "urn:schemas-mirq-test:service:Probe:1"
LEFT, RIGHT, INNER, PROBE = ("urn:mirq-test:serviceId:" + n for n in ("Left", "Right", "Inner", "Probe"))
ROOT_UDN, INNER_UDN = "uuid:test-root-1", "uuid:test-inner-1"


class ServicesTest(HostTest):
    def setUp(self):
        super().setUp()
        self.dev = self.start_test_device()
        self.urls = service_urls(self.location())

    def probe(self, action, args=(), extra=()):
        return curl_soap(self.urls[PROBE]["control"], PROBE_TYPE, action, args, extra=extra)

    def test_unfetchable_description_is_refused(self):
        self.dev.wait_for(r"unfetchable description -> 1$")
        self.host.wait_for(r"not-offered +test-device-1 test-dev-1 .*HTTP status 404")

    def test_same_action_in_two_services_and_an_embedded_device(self):
        cp = ControlPoint("urn:schemas-mirq-test:device:Dimmer:1")
        root = cp.device(ROOT_UDN)
        inner = [d for d in root.list_devices() if d.get_udn() == INNER_UDN]
        self.assertEqual(len(inner), 1, "the embedded device is not in the description")
        proxies = {sid: service(root, sid) for sid in (LEFT, RIGHT, INNER, PROBE)}
        self.assertTrue(all(proxies.values()), proxies)
        for sid, level in ((LEFT, "7"), (RIGHT, "9"), (INNER, "3")):
            call(proxies[sid], "SetLevel", [("NewLevel", level)])
        # Each service answers from its own variable: the application told them apart by field 6.
        self.assertEqual({sid: call(proxies[sid], "GetLevel", outs=["CurrentLevel"])[0] for sid in (LEFT, RIGHT, INNER)},
                         {LEFT: "7", RIGHT: "9", INNER: "3"})
        # Fields 3, 5 and 6 as the callback saw them for the last SetLevel: the control
        # point's address, the UDN of the embedded device that holds the service, its serviceId.
        call(proxies[INNER], "SetLevel", [("NewLevel", "4")])
        self.assertEqual(call(proxies[PROBE], "Who", outs=["Caller"]), [f"127.0.0.1|{INNER_UDN}|{INNER}"])
        status, body = curl_soap(self.urls[RIGHT]["control"], LEVEL, "SetLevel", [("NewLevel", "5")])
        self.assertEqual(status, 200, body)
        self.assertIn(f"<Caller>127.0.0.1|{ROOT_UDN}|{RIGHT}</Caller>", self.probe("Who")[1])
        self.assertEqual(call(proxies[LEFT], "GetLevel", outs=["CurrentLevel"]), ["7"])

    def test_in_arguments_in_scpd_order(self):
        # Sent in the other order: the application gets them as the SCPD lists them.
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:Pair xmlns:u="{PROBE_TYPE}"><Second>b:\\2</Second><First>a</First></u:Pair></s:Body></s:Envelope>')
        status, out = curl_soap(self.urls[PROBE]["control"], PROBE_TYPE, "Pair", body=body)
        self.assertEqual(status, 200, out)
        self.assertIn("<Result>a,b:\\2</Result>", out)

    def test_result_codes(self):
        for code, expected in [(0, None), (401, 401), (402, 402), (501, 501), (600, 600), (714, 714), (899, 899),
                               (1, 501), (2, 501), (400, 501), (403, 501), (599, 501), (900, 501), (4294967295, 501)]:
            status, body = self.probe("Fail", [("Code", str(code))])
            self.assertEqual((status, fault_code(body)), (200 if expected is None else 500, expected), code)

    def test_secure_action_needs_the_credentials(self):
        self.host.wait_for(r"auth +test-device-1 test-dev-1 +user \"alice\", password \*{8}$")
        self.assertNotIn("pa:ss", self.host.output())
        # Each refusal is logged with its own reason: a wrong password is not "no credentials".
        for creds, reason in [([], "no credentials"),
                              (["-u", "alice:wrong"], "wrong user name or password"),
                              (["-u", "bob:pa:ss"], "wrong user name or password"),
                              (["-u", "alice:"], "wrong user name or password"),
                              (["-H", "Authorization: Basic !!!"], "credentials not of the form user:password"),
                              (["-H", "Authorization: Bearer pa:ss"], "credentials not of the Basic scheme")]:
            mark = self.host.mark()
            status, body = self.probe("Secret", extra=creds)
            self.assertEqual((status, fault_code(body)), (500, 606), creds)
            line = self.host.wait_for(r"refused-action +test-device-1 .*Secret .*-> 606 \(secure action, (.*)\)$",
                                      start=mark)
            self.assertEqual(line.group(1), reason, creds)
        self.assertEqual(self.dev.count("secret-ok"), 0)
        status, body = self.probe("Secret", extra=["-u", "alice:pa:ss"])
        self.assertEqual(status, 200, body)
        self.assertIn("<Result>secret-ok</Result>", body)
        # Other actions of the same service stay open.
        self.assertEqual(self.probe("Echo", [("Value", "x")])[0], 200)

    def test_secure_event_variable_is_withheld(self):
        listener = GenaListener()
        self.addCleanup(listener.close)
        out = subprocess.run(["curl", "-sS", "-i", "-X", "SUBSCRIBE", "-H", f"CALLBACK: <{listener.url}>",
                              "-H", "NT: upnp:event", self.urls[LEFT]["event"], "-o", "/dev/null",
                              "-w", "%{http_code}"], capture_output=True, text=True, timeout=10).stdout
        self.assertEqual(out, "200")
        listener.wait(r"<Level>0</Level>")
        out = subprocess.run(["curl", "-sS", "-X", "SUBSCRIBE", "-H", f"CALLBACK: <{listener.url}>",
                              "-H", "NT: upnp:event", self.urls[PROBE]["event"], "-o", "/dev/null",
                              "-w", "%{http_code}"], capture_output=True, text=True, timeout=10).stdout
        self.assertEqual(out, "200")
        # The probe's only evented variable is secure: its events carry no value.
        cp = ControlPoint("urn:schemas-mirq-test:device:Dimmer:1")
        cp.run_until(lambda: False, 1)
        self.assertFalse(any("Hidden" in b or "h0" in b for _, b in listener.notifies), listener.notifies)

    def test_argument_mismatch_is_402_before_the_application(self):
        for args in ([], [("Value", "1"), ("Value2", "2")], [("Other", "1")]):
            status, body = self.probe("Echo", args)
            self.assertEqual((status, fault_code(body)), (500, 402), args)
        self.assertEqual(self.host.count(r"^\S+ action +test-device-1 .* Echo"), 0)


if __name__ == "__main__":
    unittest.main()
