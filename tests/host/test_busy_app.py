"""An application that reads its socket late or answers late: the daemon
holds back what its full queue refused and delivers all of it, in order,
once there is room; an action it never answers fails at its own time."""

import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

from hostlib import HostTest, curl_soap, fault_code, service_urls, soap_body
from raw_app import PROBE, PROBE_TYPE, RawApp, escape


def queue_length():
    with open("/proc/sys/net/unix/max_dgram_qlen") as f:
        return int(f.read())


class BusyAppTest(HostTest):
    def setUp(self):
        super().setUp()
        self.app = RawApp()
        self.addCleanup(self.app.close)
        self.app.offer()
        self.url = service_urls(self.location(app="raw-app"))[PROBE]["control"]

    def test_a_full_queue_delivers_every_action_in_order(self):
        # Four times what the application's queue holds, while it reads nothing.
        count = 4 * queue_length()
        work = tempfile.mkdtemp()
        args = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", str(count), "-s", "-S", "--max-time", "30"]
        for i in range(count):
            if i:
                args.append("--next")
            args += ["-o", os.path.join(work, str(i)), "-X", "POST", "-H", 'Content-Type: text/xml; charset="utf-8"',
                     "-H", f'SOAPACTION: "{PROBE_TYPE}#Echo"',
                     "--data-binary", soap_body(PROBE_TYPE, "Echo", [("Value", f"v{i}")]), self.url]
        clients = subprocess.Popen(args)
        self.addCleanup(lambda: clients.poll() is None and clients.kill())
        deadline = time.monotonic() + 20
        while self.host.count(r"^\S+ action +raw-app .* Echo") < count and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.host.count(r"^\S+ action +raw-app .* Echo"), count)
        # Now read: each action's result is the value it brought.
        seen = []
        while len(seen) < count:
            act = self.app.read(5)
            self.assertIsNotNone(act, f"only {len(seen)} of {count} actions arrived")
            value = act[9]
            seen.append((int(act[2]), value))
            self.app.send(f"SETVAR:{self.app.ident}:0:{escape(PROBE)}:Last:{escape(value)}")
            self.app.answer(act)
        self.assertEqual(clients.wait(30), 0)
        self.assertEqual(sorted(v for _, v in seen), sorted(f"v{i}" for i in range(count)))
        self.assertEqual([r for r, _ in seen], sorted(r for r, _ in seen), "delivered out of order")
        wrong = {}
        for i in range(count):
            with open(os.path.join(work, str(i))) as f:
                body = f.read()
            if f"<Result>v{i}</Result>" not in body:
                wrong[i] = body[-200:]
        self.assertEqual(wrong, {})
        self.assertIsNone(self.app.read(0.5), "an action arrived twice")

    def test_each_unanswered_action_fails_at_its_own_time(self):
        """Touch is never answered; Echo is, in between: every Touch gets 501
        about five seconds after it began, whichever came before it."""
        results = {}

        def touch(key):
            started = time.monotonic()
            status, body = curl_soap(self.url, PROBE_TYPE, "Touch")
            results[key] = (status, fault_code(body), time.monotonic() - started)

        first = threading.Thread(target=touch, args=("first",))
        first.start()
        self.assertEqual(self.app.read(5)[7], "Touch")
        time.sleep(1.5)
        second = threading.Thread(target=touch, args=("second",))
        second.start()
        self.assertEqual(self.app.read(5)[7], "Touch")

        def echo_once():
            act = self.app.read(5)
            self.app.answer(act)
            return act[7]

        answering = threading.Thread(target=echo_once)
        answering.start()
        status, body = curl_soap(self.url, PROBE_TYPE, "Echo", [("Value", "x")])
        answering.join()
        self.assertEqual(status, 200, body)
        first.join(15)
        second.join(15)
        for key in ("first", "second"):
            status, code, waited = results[key]
            self.assertEqual((status, code), (500, 501), key)
            self.assertTrue(4.5 < waited < 7, f"{key} waited {waited:.2f} s")
        self.assertEqual(self.host.count(r"action-result +raw-app .*Touch -> 501 .*no answer from the application"), 2)
        # A late answer is dropped, and the daemon serves on.
        touches = [m for m in re.findall(r"action +raw-app raw-1  #(\d+) \S+ Touch", self.host.output())]
        self.app.send(f"ACTION_RESP:{self.app.ident}:{touches[0]}:0")
        self.host.wait_for(r"dropped +raw-app .*#" + touches[0] + " answers no waiting action")


if __name__ == "__main__":
    unittest.main()
