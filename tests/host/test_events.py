"""GENA events follow changes: a SETVAR that leaves a service's value as it
was sends that service's subscribers nothing, also when the empty service
sets the variable in every service at once; every change that does is an
event of its own, however fast they come."""

import http.server
import re
import subprocess
import time
import unittest

from hostlib import App, GenaListener, HostTest, measured, serve_http, service_urls

SERVICE_TYPE = "urn:schemas-mirq-test:service:Value:1"
SCPD = (b'<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
        b"<specVersion><major>1</major><minor>0</minor></specVersion><actionList/><serviceStateTable>"
        b'<stateVariable sendEvents="yes"><name>V</name><dataType>string</dataType></stateVariable>'
        b"</serviceStateTable></scpd>")


def description(ids):
    services = "".join(f"<service><serviceType>{SERVICE_TYPE}</serviceType><serviceId>{sid}</serviceId>"
                       f"<SCPDURL>/scpd.xml</SCPDURL><controlURL>/c</controlURL><eventSubURL>/e</eventSubURL>"
                       "</service>" for sid in ids)
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-mirq-test:device:Values:1</deviceType><friendlyName>values</friendlyName>"
            f"<UDN>uuid:values-1</UDN><serviceList>{services}</serviceList></device></root>").encode()


class ValuesTest(HostTest):
    """A raw application's device "values" with two services of one evented variable V."""
    IDS = ("urn:mirq-test:serviceId:A", "urn:mirq-test:serviceId:B")

    def setUp(self):
        super().setUp()
        documents = {"/description.xml": description(self.IDS), "/scpd.xml": SCPD}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = documents.get(self.path, b"")
                self.send_response(200 if body else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = serve_http(self, Handler)
        self.app = App("values")
        self.addCleanup(self.app.close)
        self.seq = 0
        self.assertRegex(self.request("ADDDEV:dev:{seq}:0:urn:x:device:X:1::"), r"^ADDDEV_RESP:dev:\d+:0:")
        for sid, value in zip(self.IDS, ("1", "2")):
            self.setvar(sid, value)
        url = f"http\\://127.0.0.1\\:{server.server_address[1]}/description.xml"
        self.assertEqual(self.request("SETINFOP:dev:{seq}:description=" + url)[-2:], ":0")

    def request(self, text):
        self.seq += 1
        return self.app.request(text.format(seq=self.seq))

    def setvar(self, service, value):
        quoted = service.replace("\\", "\\\\").replace(":", "\\:")
        self.assertEqual(self.request(f"SETVAR:dev:{{seq}}:{quoted}:V:{value}"), f"SETVAR_RESP:dev:{self.seq}:0")

    def subscribe(self, event_url):
        listener = GenaListener()
        self.addCleanup(listener.close)
        out = subprocess.run(["curl", "-sS", "-X", "SUBSCRIBE", "-H", f"CALLBACK: <{listener.url}>",
                              "-H", "NT: upnp:event", event_url, "-o", "/dev/null", "-w", "%{http_code}"],
                             capture_output=True, text=True, timeout=10).stdout
        self.assertEqual(out, "200")
        return listener

    @staticmethod
    def values(listener):
        with listener.cond:
            return [v for _, v in sorted((int(h["SEQ"]), re.search(r"<V>(.*?)</V>", b).group(1))
                                         for h, b in listener.notifies)]



class EventsTest(ValuesTest):
    def test_only_the_services_whose_value_changes_send_an_event(self):
        urls = service_urls(self.location(app="values"))
        a, b = (self.subscribe(urls[sid]["event"]) for sid in self.IDS)
        a.wait(r"<V>1</V>")
        b.wait(r"<V>2</V>")
        # (service, value) in turn; "" is the empty service, every service at once.
        for service, value in [("", "1"), ("", "1"), (self.IDS[0], "1"), (self.IDS[0], "3"), (self.IDS[1], "1"),
                               ("", "9")]:
            self.setvar(service, value)
        # Each subscription's events go out in order: with the last one in, all are.
        a.wait(r"<V>9</V>")
        b.wait(r"<V>9</V>")
        self.assertEqual(self.values(a), ["1", "3", "9"])
        self.assertEqual(self.values(b), ["2", "1", "9"])

    def test_every_change_is_an_event_of_its_own(self):
        # The daemon moderates nothing: a burst of changes reaches the
        # subscriber change by change, in order, with no SEQ skipped.
        listener = self.subscribe(service_urls(self.location(app="values"))[self.IDS[0]]["event"])
        listener.wait(r"<V>1</V>")
        changes = [f"v{i}" for i in range(200)]
        started = time.monotonic()
        for value in changes:
            self.setvar(self.IDS[0], value)
        listener.wait(r"<V>v199</V>")
        measured(f"{len(changes)} changes in {time.monotonic() - started:.2f} s: {len(listener.notifies) - 1} events")
        self.assertEqual(self.values(listener), ["1"] + changes)
        with listener.cond:
            self.assertEqual(sorted(int(h["SEQ"]) for h, _ in listener.notifies), list(range(len(changes) + 1)))


if __name__ == "__main__":
    unittest.main()
