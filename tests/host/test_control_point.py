"""The example light driven by GUPnP's own control point and seen by
gssdp-discover: discovery, description, control, events, byebye."""

import subprocess
import unittest

from hostlib import (LIGHT_TYPE, LIGHT_UDN, SWITCH_ID, SWITCH_TYPE, ControlPoint, HostTest, call, service, subscribe,
                     upnp_error)


class ControlPointTest(HostTest):
    def test_discovered_controlled_evented_and_gone(self):
        light = self.start_light()
        # Its own UDN, which it prints first.
        self.assertEqual(light.wait_for(r"^binary-light: UDN (\S+)$").group(1), LIGHT_UDN)
        cp = ControlPoint(LIGHT_TYPE)
        device = cp.device(LIGHT_UDN)
        self.assertEqual(device.get_device_type(), LIGHT_TYPE)
        self.assertEqual(device.get_friendly_name(), "Example binary light")
        # GUPnP serves the description itself: its own LOCATION, not the application's web server.
        self.assertEqual(device.get_location(), self.location())
        switch = service(device, SWITCH_ID)
        self.assertIsNotNone(switch)
        self.assertEqual(switch.get_service_type(), SWITCH_TYPE)

        events = []
        self.assertTrue(subscribe(cp, switch, "Status", events), "no initial event")
        # The initial event carries the current value.
        self.assertEqual(events, ["0"])

        # The SCPD as GUPnP's introspection reads it from the daemon.
        got = []
        switch.introspect_async(None, lambda proxy, result, *data: got.append(proxy.introspect_finish(result)), None)
        self.assertTrue(cp.run_until(lambda: got, 10), "no introspection")
        introspection = got[0]
        self.assertEqual(sorted(introspection.list_action_names()), ["GetStatus", "GetTarget", "SetTarget"])
        self.assertTrue(introspection.get_state_variable("Status").send_events)

        self.assertEqual(call(switch, "SetTarget", [("newTargetValue", "1")]), [])
        self.assertTrue(cp.run_until(lambda: events[-1:] == ["1"], 10), (events, self.host.output()))
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["1"])
        self.assertEqual(call(switch, "GetTarget", outs=["RetTargetValue"]), ["1"])
        light.wait_for(r"light on")

        self.assertEqual(upnp_error(lambda: call(switch, "Explode")), 401)
        self.assertEqual(upnp_error(lambda: call(switch, "SetTarget", [("newTargetValue", "maybe")])), 402)
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["1"])

        self.assertEqual(light.stop(), 0)
        self.assertTrue(cp.gone(LIGHT_UDN), "no byebye after the application removed the device")
        self.host.wait_for(r"byebye +binary-light")

    def test_gssdp_discover_sees_alive_and_byebye(self):
        discover = self.spawn(["gssdp-discover", "-i", "lo", "-m", "all", "-t", "upnp:rootdevice"])
        light = self.start_light()
        discover.wait_for(r"USN: +" + LIGHT_UDN + "::upnp:rootdevice")
        location = self.location()
        discover.wait_for(r"Location: +" + location)
        # M-SEARCH answers for the UDN, the device type and the service type.
        searches = {target: subprocess.Popen(["gssdp-discover", "-i", "lo", "-n", "5", "-t", target],
                                             stdout=subprocess.PIPE, text=True)
                    for target in (LIGHT_UDN, LIGHT_TYPE, SWITCH_TYPE)}
        for target, search in searches.items():
            out, _ = search.communicate(timeout=15)
            self.assertIn(location, out, target)
        mark = discover.mark()
        self.assertEqual(light.stop(), 0)
        discover.wait_for(r"resource unavailable", start=mark)
        discover.wait_for(r"USN: +" + LIGHT_UDN, start=mark)

    def test_shutdown_sends_byebye_and_keeps_the_application(self):
        light = self.start_light()
        cp = ControlPoint(LIGHT_TYPE)
        cp.device(LIGHT_UDN)
        self.assertEqual(self.host.stop(), 0)
        self.assertTrue(cp.gone(LIGHT_UDN), "no byebye on SIGTERM")
        self.assertIsNone(light.popen.poll(), "the application ended with the daemon")


if __name__ == "__main__":
    unittest.main()
