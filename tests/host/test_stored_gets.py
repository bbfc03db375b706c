"""Get actions answered by the daemon from the stored variables once the
application sent answer-gets=1, and every other action (and every action
without that consent) still asked of the application."""

import re
import threading
import unittest

from hostlib import HostTest, curl_soap, fault_code, service_urls
from raw_app import PROBE, PROBE_TYPE, RawApp, escape


class StoredGetTest(HostTest):
    def start_app(self, *infos, name="raw-app"):
        app = RawApp(name, name)
        self.addCleanup(app.close)
        app.offer(*infos)
        app.url = service_urls(self.location(app=name))[PROBE]["control"]
        return app

    def call(self, app, action, args=(), extra=()):
        """(status, body, the action's name as the application got it or None).
        The application answers what reaches it with 0, leaving the variables."""
        got, done = [], threading.Event()

        def serve():
            while not done.is_set():
                act = app.read(0.1)
                if act:
                    got.append(act[7])
                    app.answer(act)

        server = threading.Thread(target=serve)
        server.start()
        try:
            status, body = curl_soap(app.url, PROBE_TYPE, action, args, extra=extra)
        finally:
            done.set()
            server.join()
        self.assertLessEqual(len(got), 1, got)
        return status, body, got[0] if got else None

    def results(self, body):
        return dict(re.findall(r"<(First|Second|Result)>([^<]*)</", body))

    def test_who_answers_each_action(self):
        cases = [
            # consent, action, in-arguments, answered by the application, results
            (True, "Get", [], False, {"Result": "stored"}),
            (True, "GetBoth", [], False, {"First": "stored", "Second": "other"}),
            (True, "Echo", [("Value", "x")], True, {"Result": "stored"}),
            (True, "GetNever", [], True, {"Result": ""}),
            (True, "Touch", [], True, {}),
            (False, "Get", [], True, {"Result": "stored"}),
            (False, "GetBoth", [], True, {"First": "stored", "Second": "other"}),
        ]
        apps = {True: self.start_app("answer-gets=1"), False: self.start_app(name="raw-plain")}
        for consent, action, args, by_app, results in cases:
            with self.subTest(consent=consent, action=action):
                status, body, got = self.call(apps[consent], action, args)
                self.assertEqual(status, 200, body)
                self.assertEqual(got, action if by_app else None)
                self.assertEqual(self.results(body), results)

    def test_the_answer_follows_the_variable_and_the_consent(self):
        app = self.start_app("answer-gets=1")
        self.assertEqual(app.setvar("Last", "changed"), 0)
        status, body, got = self.call(app, "Get")
        self.assertEqual((got, self.results(body)), (None, {"Result": "changed"}))
        self.host.wait_for(r'stored-answer +raw-app raw-app .*Probe Get from 127\.0\.0\.1:\d+ -> 0 Result="changed"')
        # Taken back: the application is asked again.
        self.assertEqual(app.info("answer-gets=0"), 0)
        self.assertEqual(self.call(app, "Get")[2], "Get")
        # Anything but 1 or 0 is refused and changes nothing.
        self.assertEqual(app.info("answer-gets=yes"), 1)
        self.assertEqual(self.call(app, "Get")[2], "Get")

    def test_a_secure_get_still_needs_the_credentials(self):
        app = self.start_app("answer-gets=1")
        self.assertEqual(app.request("SETINFOP", "SETSECACT", escape(PROBE), "Get", "1"), 0)
        self.assertEqual(app.request("SETINFOP", "SETAUTH", "alice", escape("pa:ss")), 0)
        status, body, got = self.call(app, "Get")
        self.assertEqual((status, fault_code(body), got), (500, 606, None), body)
        status, body, got = self.call(app, "Get", extra=["-u", "alice:pa:ss"])
        self.assertEqual((status, got, self.results(body)), (200, None, {"Result": "stored"}), body)


if __name__ == "__main__":
    unittest.main()
