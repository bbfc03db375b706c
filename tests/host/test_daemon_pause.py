"""A daemon that stops answering for a while (SIGSTOP, a busy machine) has
not forgotten the examples' devices: they wait it out and keep their
registration, so that a control point's subscriptions stay renewable and
get the next events. A restarted daemon, which refuses the devices it does
not know, is another matter (test_faults)."""

import os
import re
import signal
import subprocess
import time
import unittest

from hostlib import (BIN, LIGHT_TYPE, LIGHT_UDN, SWITCH_ID, ControlPoint, GenaListener, HostTest, call, example_udn,
                     service, service_urls, subscribe)

PAUSE = 5


def gena(url, *headers):
    """(HTTP status, SID) of a SUBSCRIBE made by curl."""
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-D", "-", "-X", "SUBSCRIBE",
                          "-H", "TIMEOUT: Second-300", *headers, url], capture_output=True, text=True, timeout=20).stdout
    status = re.match(r"HTTP/1\.[01] (\d{3})", out)
    sid = re.search(r"(?im)^SID: *(\S+)", out)
    return (int(status.group(1)) if status else None), (sid.group(1) if sid else None)


class DaemonPauseTest(HostTest):
    def check_pause(self, app, udn, device_type):
        light = self.spawn([os.path.join(BIN, app)])
        self.host.wait_for(r"alive +" + app + " ")
        cp = ControlPoint(device_type)
        switch = service(cp.device(udn), SWITCH_ID)
        events = []
        self.assertTrue(subscribe(cp, switch, "Status", events), "no initial event")
        # A second subscriber whose SID the test knows, to renew it by hand.
        listener = GenaListener()
        self.addCleanup(listener.close)
        event_url = service_urls(self.location(app=app))[SWITCH_ID]["event"]
        status, sid = gena(event_url, "-H", f"CALLBACK: <{listener.url}>", "-H", "NT: upnp:event")
        self.assertEqual(status, 200)
        listener.wait(r"<Status>0</Status>")

        mark = light.mark()
        stopped = time.monotonic()
        os.kill(self.host.popen.pid, signal.SIGSTOP)
        try:
            # The example asks during the pause and gets no answer in time.
            light.wait_for(r"no answer from the daemon in time|registering again", timeout=PAUSE + 5, start=mark)
            time.sleep(max(0.0, PAUSE - (time.monotonic() - stopped)))
        finally:
            os.kill(self.host.popen.pid, signal.SIGCONT)

        self.assertEqual(gena(event_url, "-H", f"SID: {sid}")[0], 200, "the subscription did not survive the pause")
        self.assertEqual(call(switch, "SetTarget", [("newTargetValue", "1")]), [])
        self.assertTrue(cp.run_until(lambda: events[-1:] == ["1"], 10), (events, self.host.output()))
        listener.wait(r"<Status>1</Status>")
        # One registration all along: the example only asked again.
        self.assertEqual(light.count(r"registering again"), 0, light.output())
        self.assertEqual(self.host.count(r"^\S+ register +" + app + " "), 1, self.host.output())
        self.assertEqual(self.host.count(r"^\S+ byebye +" + app + " "), 0, self.host.output())

    def test_binary_light_waits_out_a_paused_daemon(self):
        self.check_pause("binary-light", LIGHT_UDN, LIGHT_TYPE)

    def test_dimmable_light_waits_out_a_paused_daemon(self):
        self.check_pause("dimmable-light", example_udn("dimmable-light"), "urn:schemas-upnp-org:device:DimmableLight:1")


if __name__ == "__main__":
    unittest.main()
