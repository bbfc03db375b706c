"""Faults: the application killed in the middle of an action, an
application that does not answer, the daemon restarted under a running
application, and many concurrent requests on two devices."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from hostlib import (LIGHT_TYPE, LIGHT_UDN, SWITCH_ID, ControlPoint, HostTest, call, curl_soap, fault_code, service,
                     service_urls, soap_body)

PROBE = "urn:mirq-test:serviceId:Probe"
PROBE_TYPE = "urn:schemas-mirq-test:service:Probe:1"


def start_soap(url, action, args=()):
    """A curl SOAP request running in the background; communicate() gives its output."""
    return subprocess.Popen(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-X", "POST",
                             "-H", 'Content-Type: text/xml; charset="utf-8"',
                             "-H", f'SOAPACTION: "{PROBE_TYPE}#{action}"', "--data-binary",
                             soap_body(PROBE_TYPE, action, args), url], stdout=subprocess.PIPE, text=True)


class FaultTest(HostTest):
    def test_application_killed_in_the_middle_of_an_action(self):
        dev = self.start_test_device()
        cp = ControlPoint("urn:schemas-mirq-test:device:Dimmer:1")
        cp.device("uuid:test-root-1")
        url = service_urls(self.location())[PROBE]["control"]
        hang = start_soap(url, "Hang")
        self.host.wait_for(r"^\S+ action +test-device-1 .* Hang")
        dev.popen.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        out, _ = hang.communicate(timeout=10)
        self.assertLess(time.monotonic() - killed, 2.5, "501 did not come at once")
        body, _, status = out.rpartition("\n")
        self.assertEqual((status, fault_code(body)), ("500", 501), out)
        self.host.wait_for(r"vanished +test-device-1 test-dev-1")
        self.assertTrue(cp.gone("uuid:test-root-1"), "no byebye for the vanished application")
        # The vanished device's URLs are gone too.
        self.assertNotEqual(curl_soap(url, PROBE_TYPE, "Echo", [("Value", "1")])[0], 200)

    def test_no_answer_in_time_is_501_and_the_late_answer_is_dropped(self):
        self.start_test_device()
        url = service_urls(self.location())[PROBE]["control"]
        started = time.monotonic()
        status, body = curl_soap(url, PROBE_TYPE, "Hang")
        waited = time.monotonic() - started
        self.assertEqual((status, fault_code(body)), (500, 501), body)
        self.assertTrue(4.5 < waited < 7, waited)
        self.host.wait_for(r"action-result +test-device-1 .*Hang -> 501 .*no answer from the application in time")
        self.host.wait_for(r"dropped +test-device-1 .*answers no waiting action", timeout=10)
        status, body = curl_soap(url, PROBE_TYPE, "Echo", [("Value", "after")])
        self.assertIn("<Result>after</Result>", body)

    def test_control_point_that_gives_up_before_the_answer(self):
        dev = self.start_test_device()
        url = service_urls(self.location())[PROBE]["control"]
        gave_up = subprocess.run(["curl", "-sS", "--max-time", "0.5", "-X", "POST",
                                  "-H", f'SOAPACTION: "{PROBE_TYPE}#Hang"', "--data-binary",
                                  soap_body(PROBE_TYPE, "Hang"), url], capture_output=True, timeout=10)
        self.assertNotEqual(gave_up.returncode, 0)
        # The daemon answers the abandoned request when its time is up, and serves on.
        self.host.wait_for(r"action-result +test-device-1 .*Hang -> 501", timeout=10)
        status, body = curl_soap(url, PROBE_TYPE, "Echo", [("Value", "still")])
        self.assertIn("<Result>still</Result>", body)
        self.assertIsNone(dev.popen.poll())

    def test_daemon_restart_under_a_running_application(self):
        light = self.start_light()
        cp = ControlPoint(LIGHT_TYPE)
        first = cp.device(LIGHT_UDN).get_location()
        self.assertEqual(self.host.stop(), 0)
        self.assertTrue(cp.gone(LIGHT_UDN))
        cp.forget()
        self.host = self.start_host()
        mark = light.mark()
        light.wait_for(r"the daemon does not know the device; registering again", timeout=10, start=mark)
        device = cp.device(LIGHT_UDN, timeout=15)
        self.assertNotEqual(device.get_location(), first, "the new daemon should serve at a new port")
        switch = service(device, SWITCH_ID)
        call(switch, "SetTarget", [("newTargetValue", "1")])
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["1"])

    def test_concurrent_requests_from_many_clients_on_two_devices(self):
        self.start_test_device("1")
        self.start_test_device("2")
        urls = [service_urls(self.location(app="test-device-" + i))[PROBE]["control"] for i in "12"]
        work = tempfile.mkdtemp()
        clients = []
        for c in range(20):
            args = ["curl", "--parallel", "--parallel-max", "10", "-sS", "--max-time", "30"]
            for r in range(10):
                value = f"c{c}r{r}"
                if r:
                    args.append("--next")
                args += ["-o", os.path.join(work, value), "-X", "POST", "-H", 'Content-Type: text/xml; charset="utf-8"',
                         "-H", f'SOAPACTION: "{PROBE_TYPE}#Echo"',
                         "--data-binary", soap_body(PROBE_TYPE, "Echo", [("Value", value)]), urls[(c + r) % 2]]
            clients.append(subprocess.Popen(args))
        for p in clients:
            self.assertEqual(p.wait(60), 0)
        wrong = {}
        for c in range(20):
            for r in range(10):
                value = f"c{c}r{r}"
                with open(os.path.join(work, value)) as f:
                    body = f.read()
                if f"<Result>{value}</Result>" not in body:
                    wrong[value] = body[-200:]
        self.assertEqual(wrong, {})
        self.assertEqual(self.host.count(r"action-result .* Echo -> 0 Result="), 200)


if __name__ == "__main__":
    unittest.main()
