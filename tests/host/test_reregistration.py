"""A device offered again by the application that offered it: the restart
recipe (remove, register, description= again) and an application that
comes back after a crash keep their control points' subscriptions and
URLs, and another application cannot take the UDN meanwhile."""

import re
import subprocess
import threading
import time
import unittest

from hostlib import App, ControlPoint, GenaListener, HostTest, curl_soap, service, service_urls, subscribe
from test_hostile_app import Documents

UDN = "uuid:rereg-1"
DEVICE_TYPE = "urn:x:device:Rereg:1"
SERVICE_ID = "urn:x:serviceId:S"
SERVICE_FIELD = SERVICE_ID.replace(":", "\\:")
ROOT = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
        f"<minor>0</minor></specVersion><device><deviceType>{DEVICE_TYPE}</deviceType>"
        f"<friendlyName>{{name}}</friendlyName><UDN>{UDN}</UDN><serviceList><service>"
        f"<serviceType>urn:x:service:S:1</serviceType><serviceId>{SERVICE_ID}</serviceId>"
        "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/c</controlURL><eventSubURL>/e</eventSubURL></service>"
        "</serviceList></device></root>")
SCPD = ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>'
        "<minor>0</minor></specVersion><actionList><action><name>GetV</name><argumentList><argument>"
        "<name>V</name><direction>out</direction><relatedStateVariable>V</relatedStateVariable></argument>"
        "</argumentList></action></actionList><serviceStateTable><stateVariable sendEvents=\"yes\"><name>V</name>"
        "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>")


def gena(url, *headers):
    """(HTTP status, SID) of one GENA request made by curl."""
    out = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-X", "SUBSCRIBE", *headers, url],
                         capture_output=True, text=True, timeout=10).stdout
    status = re.match(r"HTTP/\S+ (\d+)", out)
    sid = re.search(r"(?im)^SID: *(\S+)", out)
    return int(status.group(1)) if status else 0, sid.group(1) if sid else None


class ReRegistrationTest(HostTest):
    def setUp(self):
        super().setUp()
        self.docs = Documents()
        self.addCleanup(self.docs.close)
        self.docs.bodies.update({"/d.xml": ROOT.format(name="n"), "/changed.xml": ROOT.format(name="changed"),
                                 "/scpd.xml": SCPD})
        self.seq = 0

    def app(self, name):
        app = App(name)
        self.addCleanup(lambda: app.sock.fileno() < 0 or app.close())
        return app

    def request(self, app, text):
        """The reply's code to KEYWORD:dev:SEQ:`text`."""
        self.seq += 1
        keyword, _, rest = text.partition(":")
        reply = app.request(f"{keyword}:dev:{self.seq}" + (":" + rest if rest else ""))
        m = re.match(rf"^\w+_RESP:dev:{self.seq}:(\d+)", reply or "")
        self.assertTrue(m, reply)
        return int(m.group(1))

    def offer(self, app, value="a", path="/d.xml"):
        """The guide's recipe: register, set the variables, let GetV be answered from them, send description=;
        its code."""
        self.assertEqual(self.request(app, "ADDDEV:0:" + DEVICE_TYPE + "::"), 0)
        self.assertEqual(self.request(app, f"SETVAR:{SERVICE_FIELD}:V:{value}"), 0)
        self.assertEqual(self.request(app, "SETINFOP:answer-gets=1"), 0)
        return self.request(app, f"SETINFOP:description={self.docs.base}{path}")

    def test_a_re_registration_keeps_the_subscriptions(self):
        app = self.app("rawapp")
        self.assertEqual(self.offer(app), 0)
        urls = service_urls(self.location(app="rawapp"))[SERVICE_ID]
        event_url = urls["event"]
        listener = GenaListener()
        self.addCleanup(listener.close)
        status, sid = gena(event_url, "-H", f"CALLBACK: <{listener.url}>", "-H", "NT: upnp:event")
        self.assertEqual(status, 200)
        listener.wait(r"<V>a</V>")
        cp = ControlPoint(DEVICE_TYPE)
        proxy = service(cp.device(UDN), SERVICE_ID)
        events = []
        self.assertTrue(subscribe(cp, proxy, "V", events))

        # The restart recipe, with a value that changed while the application was away.
        mark = self.host.mark()
        self.assertEqual(self.request(app, "REMOVEDEV"), 0)
        # An action between the removal and the new offer is answered once the device is back.
        answer = []
        caller = threading.Thread(target=lambda: answer.append(curl_soap(urls["control"], "urn:x:service:S:1", "GetV")))
        caller.start()
        time.sleep(0.5)
        self.assertEqual(self.offer(app, "b"), 0)
        self.host.wait_for(r"alive +rawapp dev ", start=mark)
        caller.join(10)
        self.assertEqual(answer[0][0], 200, answer)
        self.assertIn("<V>b</V>", answer[0][1])
        self.assertEqual(gena(event_url, "-H", f"SID: {sid}", "-H", "TIMEOUT: Second-300")[0], 200)
        headers, _ = listener.wait(r"<V>b</V>")
        self.assertEqual(headers.get("SID"), sid)
        self.assertEqual(self.request(app, f"SETVAR:{SERVICE_FIELD}:V:c"), 0)
        listener.wait(r"<V>c</V>")
        # GUPnP's own control point hears both, on the subscription it made before.
        self.assertTrue(cp.run_until(lambda: events[-2:] == ["b", "c"], 10), events)

        # A SID the daemon never gave still renews nothing.
        self.assertEqual(gena(event_url, "-H", "SID: uuid:forged", "-H", "TIMEOUT: Second-300")[0], 412)
        # Another description is another offer: its subscriptions start afresh.
        self.assertEqual(self.request(app, "REMOVEDEV"), 0)
        self.assertEqual(self.offer(app, "c", "/changed.xml"), 0)
        self.assertEqual(gena(event_url, "-H", f"SID: {sid}", "-H", "TIMEOUT: Second-300")[0], 412)

    def test_a_squatted_udn_is_refused_and_its_owner_returns_to_its_urls(self):
        owner = self.app("owner")
        self.assertEqual(self.offer(owner), 0)
        location = self.location(app="owner")
        urls = service_urls(location)
        # The owner crashes; another application offers its UDN, before and after the offer's hold ends.
        owner.close()
        self.host.wait_for(r"vanished +owner")
        squatter = self.app("squatter")
        for wait_for_release in (False, True):
            if wait_for_release:
                self.host.wait_for(r"byebye +owner dev +" + UDN + r" \(not offered again in time\)", timeout=20)
            mark = self.host.mark()
            self.assertEqual(self.offer(squatter), 5)
            self.host.wait_for(r"not-offered +squatter dev +the UDN " + UDN + r" belongs to the application of "
                               r"/var/tmp/me_owner\.ctl \(user \d+\)", start=mark)
            self.assertEqual(self.request(squatter, "REMOVEDEV"), 0)
        # The owner comes back to the UDN and every URL it had.
        owner = self.app("owner")
        mark = self.host.mark()
        self.assertEqual(self.offer(owner), 0)
        self.assertEqual(self.location(app="owner", host=None), location)
        self.host.wait_for(r"alive +owner dev ", start=mark)
        self.assertEqual(service_urls(location), urls)
        self.assertEqual(self.host.count(r"alive +squatter"), 0)

    def test_an_application_offering_udn_after_udn_cannot_make_the_daemon_forget_another_owner(self):
        owner = self.app("owner")
        self.assertEqual(self.offer(owner), 0)
        owner.close()
        self.host.wait_for(r"vanished +owner")
        flooder = self.app("flooder")
        # More UDNs than the daemon remembers of one application, each offered and removed again: it forgets the
        # flooder's own first ones, not the owner's.
        for n in range(70):
            self.docs.bodies[f"/f{n}.xml"] = ROOT.format(name="f").replace(UDN, f"uuid:flood-{n}")
            self.assertEqual(self.offer(flooder, path=f"/f{n}.xml"), 0, n)
            self.assertEqual(self.request(flooder, "REMOVEDEV"), 0)
        self.assertEqual(self.offer(flooder), 5)


if __name__ == "__main__":
    unittest.main()
