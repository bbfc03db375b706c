"""GENA subscriptions under pressure: a full service evicts instead of
refusing, the control points of one PC all get their events, an UNSUBSCRIBE
ends a subscription for GUPnP too, and callbacks that never answer delay
nobody's events."""

import http.client
import http.server
import socket
import threading
import time
import unittest
import urllib.parse

from gi.repository import GObject

from hostlib import ControlPoint, GenaListener, measured, serve_http, service, service_urls
from test_events import ValuesTest

NOTIFY_TIMEOUT = 5  # the daemon's bound on each NOTIFY
HOSTILE = [f"127.0.0.{2 + k // 2}" for k in range(8)]  # 2 from each of 4 addresses


def gena(url, method, headers, source="127.0.0.1"):
    """(status, SID) of one GENA request made from `source`."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10, source_address=(source, 0))
    try:
        conn.request(method, parts.path, headers=headers)
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader("SID")
    finally:
        conn.close()


def subscribe(url, callback, source="127.0.0.1"):
    return gena(url, "SUBSCRIBE", {"CALLBACK": f"<{callback}>", "NT": "upnp:event", "TIMEOUT": "Second-300"},
                source)


def renew(url, sid, source="127.0.0.1"):
    return gena(url, "SUBSCRIBE", {"SID": sid, "TIMEOUT": "Second-300"}, source)[0]


def unsubscribe(url, sid, source="127.0.0.1"):
    return gena(url, "UNSUBSCRIBE", {"SID": sid}, source)[0]


def dead_callback(address):
    """A callback on a port nothing listens on: each NOTIFY is refused."""
    with socket.socket() as s:
        s.bind((address, 0))
        return f"http://{address}:{s.getsockname()[1]}/"


def silent_callback(test, address):
    """A callback that takes each connection and never answers."""
    s = socket.socket()
    s.bind((address, 0))
    s.listen(64)
    test.addCleanup(s.close)
    return f"http://{address}:{s.getsockname()[1]}/"


class HeldCallback:
    """A callback that keeps each NOTIFY unanswered until released, then
    answers it with `answer`; None: never, until the daemon gives up."""

    def __init__(self, test, answer):
        self.seqs, self.answered = [], 0
        self.cond = threading.Condition()
        self.released = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_NOTIFY(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.cond:
                    outer.seqs.append(int(self.headers["SEQ"]))
                    outer.cond.notify_all()
                outer.released.wait(30)
                if answer is None:
                    self.connection.settimeout(30)
                    self.connection.recv(1)  # until the daemon closes it
                    self.close_connection = True
                else:
                    self.send_response(answer)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                with outer.cond:
                    outer.answered += 1
                    outer.cond.notify_all()

            def log_message(self, *args):
                pass

        server = serve_http(test, Handler)
        self.url = f"http://127.0.0.1:{server.server_address[1]}/held"

    def wait(self, done, timeout=15):
        with self.cond:
            if not self.cond.wait_for(lambda: done(self), timeout):
                raise AssertionError(f"callback: NOTIFYs {self.seqs}, {self.answered} answered")


class SubscriptionsTest(ValuesTest):
    def setUp(self):
        super().setUp()
        self.cp = ControlPoint()
        self.proxies = []
        self.event = service_urls(self.location(app="values"))[self.IDS[0]]["event"]

    def proxy(self, cp=None):
        cp = cp or self.cp
        return service(cp.device("uuid:values-1"), self.IDS[0])

    def join(self, proxy, timeout):
        """Subscribes `proxy` as a control point does, again after each
        refusal; its values as they come, and the seconds until the first."""
        values, lost = [], []
        self.proxies.append(proxy)  # a proxy that goes unsubscribes
        proxy.add_notify("V", GObject.TYPE_STRING, lambda p, name, value, *data: values.append(value), None)
        proxy.connect("subscription-lost", lambda p, error: lost.append(error))
        started = time.monotonic()
        while not values and time.monotonic() - started < timeout:
            lost.clear()
            proxy.set_subscribed(True)
            self.cp.run_until(lambda: values or lost, 3)
            if not values:
                proxy.set_subscribed(False)
                self.cp.run_until(lambda: False, 0.3)
        return values, time.monotonic() - started

    def change(self, value, *subscribers, timeout=5):
        """Sets V of the service; the seconds until every subscriber (a list of values) has it (inf: not in
        `timeout`)."""
        started = time.monotonic()
        self.setvar(self.IDS[0], value)
        if not self.cp.run_until(lambda: all(value in s for s in subscribers), timeout):
            return float("inf")
        return time.monotonic() - started

    def hostile_service_then_a_newcomer(self, callback):
        hostile = [subscribe(self.event, callback(a), a)[0:2] + (a,) for a in HOSTILE]
        self.assertEqual([status for status, _, _ in hostile], [200] * 8)
        # Renewed as they are every 15 s: they keep their renewals fresh.
        self.assertEqual([renew(self.event, sid, a) for _, sid, a in hostile], [200] * 8)
        values, waited = self.join(self.proxy(), 3 * NOTIFY_TIMEOUT)
        measured(f"a new control point among 8 hostile subscriptions: in after {waited:.2f} s")
        self.assertTrue(values, "the new control point never got in")
        self.assertLessEqual(waited, NOTIFY_TIMEOUT + 1.5)
        self.assertLess(self.change("after", values), 5)
        # The hostile subscribers renew and subscribe anew: they push out
        # their own, not the newcomer.
        for _, sid, a in hostile:
            if renew(self.event, sid, a) != 200:
                subscribe(self.event, callback(a), a)
        for a in HOSTILE:
            subscribe(self.event, callback(a), a)
        self.assertLess(self.change("later", values), 5)

    def test_dead_callbacks_keep_no_control_point_out(self):
        self.hostile_service_then_a_newcomer(dead_callback)

    def test_silent_callbacks_keep_a_control_point_out_one_notify_time_out_at_most(self):
        self.hostile_service_then_a_newcomer(lambda a: silent_callback(self, a))

    def test_six_control_points_of_one_pc_all_get_events(self):
        # Six tools on one PC, or one control point restarted five times
        # without UNSUBSCRIBE: one address, six callbacks.
        cps = [self.cp] + [ControlPoint() for _ in range(5)]
        subscribers = []
        for cp in cps:
            values, _ = self.join(self.proxy(cp), 10)
            self.assertTrue(values, f"control point {len(subscribers) + 1} of 6 got no subscription")
            subscribers.append(values)
        self.assertLess(self.change("six", *subscribers), 5)

    def test_one_address_pushes_out_only_its_own(self):
        cps = [self.cp, ControlPoint()]
        subscribers = [self.join(self.proxy(cp), 10)[0] for cp in cps]
        self.assertTrue(all(subscribers))
        stranger = []
        for _ in range(20):
            listener = GenaListener("127.0.0.9")
            self.addCleanup(listener.close)
            for _ in range(10):
                status = subscribe(self.event, listener.url, "127.0.0.9")[0]
                if status != 503:  # a NOTIFY of its own still under way
                    break
                time.sleep(0.2)
            self.assertEqual(status, 200, f"subscription {len(stranger) + 1} of the stranger")
            listener.wait(r"<V>1</V>")
            stranger.append(listener)
        self.assertLess(self.change("x", *subscribers), 5)
        # The stranger holds the rest of the service: its 6 latest.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and sum(bool(s.notifies[1:]) for s in stranger) < 6:
            time.sleep(0.05)
        time.sleep(0.5)
        got = [i for i, s in enumerate(stranger) if any("<V>x</V>" in b for _, b in s.notifies)]
        self.assertEqual(got, list(range(14, 20)))

    def test_unsubscribed_before_the_first_notify_was_answered_stays_ended(self):
        live = self.subscribe(self.event)
        live.wait(r"<V>1</V>")
        for answer in (200, 500, None):
            with self.subTest(answer=answer):
                held = [HeldCallback(self, answer) for _ in range(6)]
                # Each from an address of its own: one PC or six, it makes no difference.
                sources = [f"127.0.0.{20 + k}" for k in range(6)]
                sids = []
                for callback, source in zip(held, sources):
                    status, sid = subscribe(self.event, callback.url, source)
                    self.assertEqual(status, 200)
                    sids.append(sid)
                for callback in held:
                    callback.wait(lambda c: c.seqs)
                self.assertEqual([unsubscribe(self.event, sid, a) for sid, a in zip(sids, sources)], [200] * 6)
                for callback in held:
                    callback.released.set()
                for callback in held:
                    callback.wait(lambda c: c.answered, 2 * NOTIFY_TIMEOUT)
                renewed = [renew(self.event, sid, a) for sid, a in zip(sids, sources)]
                value = f"after-{answer}"
                self.setvar(self.IDS[0], value)
                live.wait(f"<V>{value}</V>")
                time.sleep(1)  # what else was sent has arrived by now
                measured(f"unsubscribed before answering {answer}: renewals {renewed}, "
                         f"NOTIFYs {[c.seqs for c in held]}")
                self.assertEqual(renewed, [412] * 6)
                self.assertEqual([c.seqs for c in held], [[0]] * 6)

    def silent_subscribers_then_changes(self, churn):
        values, _ = self.join(self.proxy(), 10)
        self.assertTrue(values)
        addresses = [f"127.0.0.{2 + k % 4}" for k in range(20 if churn else 7)]
        statuses = []
        for a in addresses:
            status, sid = subscribe(self.event, silent_callback(self, a), a)
            statuses.append(status)
            if churn and status == 200:
                statuses.append(unsubscribe(self.event, sid, a))
        took = [self.change(f"c{i}", values, timeout=3 * NOTIFY_TIMEOUT) for i in range(10)]
        measured(f"silent subscribers (churn {churn}): answers {statuses}, the live one's 10 events after "
                 f"at most {max(took):.3f} s")
        self.assertIn(200, statuses)
        self.assertLess(max(took), 1)

    def test_silent_subscribers_delay_no_live_one(self):
        self.silent_subscribers_then_changes(churn=False)

    def test_silent_subscribers_that_unsubscribe_at_once_delay_no_live_one(self):
        self.silent_subscribers_then_changes(churn=True)


if __name__ == "__main__":
    unittest.main()
