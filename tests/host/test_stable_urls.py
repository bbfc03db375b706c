"""A device offered again under the same UDN keeps its URLs, so that a
control point that missed the byebye (common on Wi-Fi) goes on working with
what it knows; the URLs of a device no longer offered lead nowhere, with
the answers UPnP has for that (404 control, 412 GENA), never 501."""

import re
import signal
import subprocess
import unittest

from hostlib import (LIGHT_TYPE, LIGHT_UDN, SWITCH_ID, SWITCH_TYPE, ControlPoint, GenaListener, HostTest, call,
                     curl_soap, service, service_urls)
from test_bad_input import App
from test_hostile_app import SCPD, Documents, description


def gena(method, url, *headers):
    return subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, *headers, url],
                          capture_output=True, text=True, timeout=10).stdout


class StableUrlsTest(HostTest):
    def test_a_control_point_keeps_its_urls_across_a_re_registration(self):
        light = self.start_light()
        cp = ControlPoint(LIGHT_TYPE)
        switch = service(cp.device(LIGHT_UDN), SWITCH_ID)
        call(switch, "SetTarget", [("newTargetValue", "1")])
        first = service_urls(self.location(app="binary-light"))
        # The application goes and comes back; the control point hears nothing of it.
        light.stop(signal.SIGKILL)
        self.host.wait_for(r"vanished +binary-light")
        mark = self.host.mark()
        self.start_light()
        self.host.wait_for(r"alive +binary-light", start=mark)
        self.assertEqual(service_urls(self.location(app="binary-light")), first)
        # The proxy from before the re-registration still reaches the device.
        call(switch, "SetTarget", [("newTargetValue", "0")])
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["0"])

    def test_a_new_description_of_the_same_device_keeps_its_urls(self):
        app = App()
        self.addCleanup(app.close)
        docs = Documents()
        self.addCleanup(docs.close)
        # Two descriptions of one device that differ in its name: each is a new offer.
        docs.bodies.update({"/d1.xml": description("again", name="one"), "/d2.xml": description("again", name="two"),
                            "/scpd.xml": SCPD.format(dtd="", name="X")})
        self.assertRegex(app.request("ADDDEV:dev:1:0:urn:x:device:X:1::"), r"^ADDDEV_RESP:dev:1:0:")
        urls = []
        for seq, path in ((2, "/d1.xml"), (3, "/d2.xml"), (4, "/d1.xml")):
            mark = self.host.mark()
            # At once after the one before: the previous offer's services are taken down as the new one comes.
            reply = app.request(f"SETINFOP:dev:{seq}:description={docs.base}{path}")
            self.assertEqual(reply, f"SETINFO_RESP:dev:{seq}:0")
            urls.append(service_urls(self.host.wait_for(r"alive +rawapp .* at (http://\S+) ", start=mark).group(1)))
        self.assertEqual(urls[0], urls[1])
        self.assertEqual(urls[1], urls[2])
        self.assertEqual(self.host.count(r"byebye +rawapp"), 2)
        # The same description again keeps the offer as it is.
        reply = app.request(f"SETINFOP:dev:5:description={docs.base}/d1.xml")
        self.assertEqual(reply, "SETINFO_RESP:dev:5:0")
        self.assertEqual(self.host.count(r"byebye +rawapp"), 2)

    def test_subscriptions_live_as_long_as_the_offer_they_were_made_to(self):
        listener = GenaListener()
        self.addCleanup(listener.close)
        subscribe = ["-H", f"CALLBACK: <{listener.url}>", "-H", "NT: upnp:event"]
        light = self.start_light()
        event = service_urls(self.location(app="binary-light"))[SWITCH_ID]["event"]
        def subscribe_sid():
            out = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-X", "SUBSCRIBE", *subscribe, event],
                                 capture_output=True, text=True, timeout=10).stdout
            return re.search(r"^SID: *(\S+)", out, re.M | re.I).group(1)

        def renew(sid):
            return gena("SUBSCRIBE", event, "-H", f"SID: {sid}", "-H", "TIMEOUT: Second-300")

        sids = [subscribe_sid() for _ in range(2)]
        # The light crashes and comes back to its offer: the subscriptions live on.
        light.stop(signal.SIGKILL)
        self.host.wait_for(r"held +binary-light")
        mark = self.host.mark()
        light = self.start_light()
        self.host.wait_for(r"alive +binary-light", start=mark)
        self.assertEqual([renew(sid) for sid in sids], ["200", "200"])
        # Not back in time: the offer ends, and its subscriptions with it.
        light.stop(signal.SIGKILL)
        self.host.wait_for(r"byebye +binary-light .*not offered again in time", start=mark)
        mark = self.host.mark()
        light = self.start_light()
        self.host.wait_for(r"alive +binary-light", start=mark)
        self.assertEqual([renew(sid) for sid in sids], ["412", "412"])
        self.assertEqual(gena("SUBSCRIBE", event, *subscribe), "200")

    def test_urls_of_a_device_no_longer_offered(self):
        light = self.start_light()
        urls = service_urls(self.location(app="binary-light"))[SWITCH_ID]
        self.assertEqual(light.stop(), 0)
        self.host.wait_for(r"byebye +binary-light")
        self.assertEqual(curl_soap(urls["control"], SWITCH_TYPE, "GetStatus")[0], 404)
        self.assertEqual(gena("GET", urls["scpd"]), "404")
        self.assertEqual(gena("SUBSCRIBE", urls["event"], "-H", "CALLBACK: <http://127.0.0.1:9/>", "-H",
                              "NT: upnp:event"), "412")
        self.assertEqual(gena("SUBSCRIBE", urls["event"], "-H", "SID: uuid:gone"), "412")
        self.assertEqual(gena("UNSUBSCRIBE", urls["event"], "-H", "SID: uuid:gone"), "412")
        # Never offered at all: the same answers.
        base = urls["control"].rsplit("/", 3)[0]
        self.assertEqual(curl_soap(base + "/uuid:none/x/control", SWITCH_TYPE, "GetStatus")[0], 404)
        self.assertEqual(gena("UNSUBSCRIBE", base + "/uuid:none/x/event", "-H", "SID: uuid:gone"), "412")


if __name__ == "__main__":
    unittest.main()
