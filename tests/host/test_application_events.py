"""The info text event=SERVICE VARIABLE VALUE: the application's own event
of a variable, while SETVAR keeps the value a new subscriber gets (the AV
services' LastChange: the full state stored, the changes sent)."""

import html
import re
import unittest

from hostlib import App, HostTest, gena_subscribe, serve_documents, service_urls

SERVICE_TYPE = "urn:schemas-upnp-org:service:RenderingControl:1"
SID = "urn:upnp-org:serviceId:RenderingControl"
SCPD = (b'<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
        b"<specVersion><major>1</major><minor>0</minor></specVersion><actionList/><serviceStateTable>"
        b'<stateVariable sendEvents="yes"><name>LastChange</name><dataType>string</dataType></stateVariable>'
        b'<stateVariable sendEvents="yes"><name>Plain</name><dataType>string</dataType></stateVariable>'
        b"</serviceStateTable></scpd>")
DESCRIPTION = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>r</friendlyName>"
               f"<UDN>uuid:app-events-1</UDN><serviceList><service><serviceType>{SERVICE_TYPE}</serviceType>"
               f"<serviceId>{SID}</serviceId><SCPDURL>/scpd.xml</SCPDURL><controlURL>/c</controlURL>"
               "<eventSubURL>/e</eventSubURL></service></serviceList></device></root>").encode()


def quote(text):
    return text.replace("\\", "\\\\").replace(":", "\\:")


def state(volume):
    return f'<Event xmlns="urn:schemas-upnp-org:metadata-1-0/RCS/"><InstanceID val="0"><Volume channel="Master" val="{volume}"/><Mute channel="Master" val="0"/></InstanceID></Event>'


def change(volume):
    return f'<Event xmlns="urn:schemas-upnp-org:metadata-1-0/RCS/"><InstanceID val="0"><Volume channel="Master" val="{volume}"/></InstanceID></Event>'


class ApplicationEventsTest(HostTest):
    def setUp(self):
        super().setUp()
        documents = {"/description.xml": DESCRIPTION, "/scpd.xml": SCPD}
        server = serve_documents(self, documents)
        self.app = App("renderer")
        self.addCleanup(self.app.close)
        self.seq = 0
        self.assertRegex(self.request("ADDDEV:dev:{seq}:0:urn:x:device:X:1::"), r"^ADDDEV_RESP:dev:\d+:0:")
        self.setvar("LastChange", state(10))
        self.setvar("Plain", "a")
        url = f"http\\://127.0.0.1\\:{server.server_address[1]}/description.xml"
        self.assertEqual(self.request("SETINFOP:dev:{seq}:description=" + url)[-2:], ":0")
        self.event_url = service_urls(self.location(app="renderer"))[SID]["event"]

    def request(self, text):
        self.seq += 1
        return self.app.request(text.format(seq=self.seq))

    def setvar(self, variable, value):
        self.assertEqual(self.request(f"SETVAR:dev:{{seq}}:{quote(SID)}:{variable}:{quote(value)}"),
                         f"SETVAR_RESP:dev:{self.seq}:0")

    def event(self, variable, value):
        return self.request("SETINFOP:dev:{seq}:" + quote(f"event={SID} {variable} {value}"))

    @staticmethod
    def values(listener, variable):
        with listener.cond:
            found = []
            for _, body in sorted((int(h["SEQ"]), b) for h, b in listener.notifies):
                m = re.search(f"<{variable}>(.*?)</{variable}>", body, re.S)
                if m:
                    found.append(html.unescape(m.group(1)))
            return found

    def test_events_carry_the_changes_and_a_new_subscriber_the_stored_state(self):
        first = gena_subscribe(self, self.event_url)
        first.wait("Volume")
        self.assertEqual(self.event("LastChange", change(11)), f"SETINFO_RESP:dev:{self.seq}:0")
        # From now on the stored value changes without an event.
        self.setvar("LastChange", state(11))
        self.assertEqual(self.event("LastChange", change(12))[-2:], ":0")
        self.setvar("LastChange", state(12))
        first.wait("val=&quot;12&quot;|val=\"12\"")
        # A variable of the application's SETVAR still sends its events.
        self.setvar("Plain", "b")
        first.wait("<Plain>b</Plain>")
        self.assertEqual(self.values(first, "LastChange"), [state(10), change(11), change(12)])

        second = gena_subscribe(self, self.event_url)
        second.wait("Volume")
        self.assertEqual(self.values(second, "LastChange"), [state(12)])

    def test_an_event_without_service_and_variable_is_refused(self):
        for text in ("event=", f"event={SID}", f"event={SID} ", "event= LastChange x"):
            self.assertEqual(self.request("SETINFOP:dev:{seq}:" + quote(text)), f"SETINFO_RESP:dev:{self.seq}:1",
                             text)


if __name__ == "__main__":
    unittest.main()
