"""The dimmable-light example through upnpd-host, driven by GUPnP's own
control point: both services, an action of each, their events, the sensor
thread's updates, and the protected writable configuration URL."""

import os
import re
import subprocess
import unittest

from hostlib import BIN, ControlPoint, HostTest, call, example_udn, service, subscribe, upnp_error

UDN = example_udn("dimmable-light")
DEVICE_TYPE = "urn:schemas-upnp-org:device:DimmableLight:1"
SWITCH_ID, DIMMING_ID = "urn:upnp-org:serviceId:SwitchPower", "urn:upnp-org:serviceId:Dimming"


def http_status(url, *args):
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", *args, url],
                          capture_output=True, text=True, timeout=10).stdout


class DimmableLightTest(HostTest):
    def setUp(self):
        super().setUp()
        self.light = self.spawn([os.path.join(BIN, "dimmable-light")])
        self.assertEqual(self.light.wait_for(r"^dimmable-light: UDN (\S+)$").group(1), UDN)
        self.url = self.light.wait_for(r"description at (http://\S+)$").group(1)
        self.host.wait_for(r"alive +dimmable-light ")
        self.cp = ControlPoint(DEVICE_TYPE)
        device = self.cp.device(UDN)
        self.switch, self.dimming = service(device, SWITCH_ID), service(device, DIMMING_ID)

    def test_both_services_are_controlled_and_evented(self):
        self.assertIsNotNone(self.switch)
        self.assertIsNotNone(self.dimming)
        status, level = [], []
        self.assertTrue(subscribe(self.cp, self.switch, "Status", status), "no initial Status event")
        self.assertTrue(subscribe(self.cp, self.dimming, "LoadLevelStatus", level), "no initial level event")
        self.assertEqual((status, level), (["0"], ["100"]))

        self.assertEqual(call(self.switch, "SetTarget", [("newTargetValue", "1")]), [])
        self.assertEqual(call(self.dimming, "SetLoadLevelTarget", [("newLoadlevelTarget", "40")]), [])
        self.assertTrue(self.cp.run_until(lambda: status[-1:] == ["1"] and level[-1:] == ["40"], 10),
                        (status, level, self.host.output()))
        # The Get actions are answered from the variables the callbacks set.
        self.assertEqual(call(self.switch, "GetStatus", outs=["ResultStatus"]), ["1"])
        self.assertEqual(call(self.dimming, "GetLoadLevelTarget", outs=["GetLoadlevelTarget"]), ["40"])
        self.assertEqual(call(self.dimming, "GetLoadLevelStatus", outs=["retLoadlevelStatus"]), ["40"])
        self.light.wait_for(r"light on")
        self.light.wait_for(r"level 40")

        # The application's own refusals reach the control point as they are.
        for args, code in (([("newLoadlevelTarget", "140")], 601), ([("newLoadlevelTarget", "4x")], 402)):
            self.assertEqual(upnp_error(lambda: call(self.dimming, "SetLoadLevelTarget", args)), code, args)
        # An action of the other service at this service's URL is not the application's to run.
        self.assertEqual(upnp_error(lambda: call(self.dimming, "SetTarget", [("newTargetValue", "0")])), 401)
        self.assertEqual(call(self.switch, "GetTarget", outs=["RetTargetValue"]), ["1"])

    def test_sensor_thread_updates_arrive_as_events(self):
        ambient = []
        self.assertTrue(subscribe(self.cp, self.dimming, "X_AmbientLight", ambient), "no initial sensor event")
        # The worker changes the value every third second.
        self.assertTrue(self.cp.run_until(lambda: len(set(ambient)) >= 2, 12), (ambient, self.host.output()))
        self.assertTrue(all(re.fullmatch(r"\d+", v) for v in ambient), ambient)

    def test_configuration_url_stays_protected(self):
        base = self.url.rsplit("/", 1)[0]
        config = base + "/config.txt"
        self.assertEqual(http_status(self.url), "200")
        for creds in ([], ["-u", "admin:secret"], ["-u", ":"]):
            self.assertEqual(http_status(config, *creds), "401", creds)
            self.assertEqual(http_status(config, *creds, "-X", "PUT", "--data-binary", "fade_ms=1"), "401", creds)
        # GUPnP serves the description itself: nothing there leads a control point to the configuration.
        served = subprocess.run(["curl", "-sS", "--max-time", "5", self.location()], capture_output=True, text=True,
                                timeout=10).stdout
        self.assertIn("<UDN>" + UDN + "</UDN>", served)
        self.assertNotIn("config.txt", served)
        self.assertEqual(self.light.count(r"configuration now"), 0, self.light.output())


if __name__ == "__main__":
    unittest.main()
