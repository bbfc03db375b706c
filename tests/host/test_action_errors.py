"""What a control point is told when an action fails: the UPnP error code
with the errorDescription UPnP names it by (for the AV services by their
own tables), a generic text for an application's own code, and 605 for an
action whose message cannot reach the application in one datagram."""

import threading
import unittest

from hostlib import App, ControlPoint, HostTest, call, service
from test_hostile_app import Documents

AV_UDN = "uuid:errors-av-1"
SERVICES = {  # serviceId -> service type
    "urn:upnp-org:serviceId:AVTransport": "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:upnp-org:serviceId:RenderingControl": "urn:schemas-upnp-org:service:RenderingControl:1",
    "urn:upnp-org:serviceId:ConnectionManager": "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:x:serviceId:Own": "urn:x:service:Own:1",
}
DEVICE_TYPE = "urn:schemas-upnp-org:device:MediaRenderer:1"
ROOT = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
        f"<minor>0</minor></specVersion><device><deviceType>{DEVICE_TYPE}</deviceType>"
        f"<friendlyName>errors</friendlyName><UDN>{AV_UDN}</UDN><serviceList>{{services}}</serviceList>"
        "</device></root>")
SERVICE = ("<service><serviceType>{type}</serviceType><serviceId>{id}</serviceId><SCPDURL>/scpd.xml</SCPDURL>"
           "<controlURL>/c</controlURL><eventSubURL>/e</eventSubURL></service>")
SCPD = ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>'
        "<minor>0</minor></specVersion><actionList>"
        "<action><name>Fail</name><argumentList><argument><name>Code</name><direction>in</direction>"
        "<relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument></argumentList></action>"
        "<action><name>Echo</name><argumentList><argument><name>Text</name><direction>in</direction>"
        "<relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument></argumentList></action>"
        "</actionList><serviceStateTable><stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_Text</name>"
        "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>")


def split_fields(text):
    """The fields of a message text, one level of escapes removed."""
    fields, current, escaped = [], "", False
    for c in text:
        if escaped:
            current, escaped = current + c, False
        elif c == "\\":
            escaped = True
        elif c == ":":
            fields.append(current)
            current = ""
        else:
            current += c
    return fields + [current]


class Answering(App):
    """An application that answers Fail with the code it is given and Echo with 0."""

    def __init__(self, name="rawapp"):
        super().__init__(name)
        self.actions = []
        self.running = True
        self.thread = threading.Thread(target=self.answer, daemon=True)

    def answer(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                text = self.sock.recv(9000)[1:-1].decode()
            except OSError:
                continue
            fields = split_fields(text)
            if fields[0] != "ACTION":
                continue
            self.actions.append(fields)
            code = fields[9] if fields[7] == "Fail" else "0"
            raw = text.split(":")
            self.send_bytes(b"\x80" + f"ACTION_RESP:{raw[1]}:{raw[2]}:{code}".encode() + b"\x00")

    def close(self):
        self.running = False
        self.thread.join(2)
        super().close()


class ActionErrorsTest(HostTest):
    def setUp(self):
        super().setUp()
        self.docs = Documents()
        self.addCleanup(self.docs.close)
        self.docs.bodies.update({
            "/d.xml": ROOT.format(services="".join(SERVICE.format(type=t, id=i) for i, t in SERVICES.items())),
            "/scpd.xml": SCPD})
        self.app = Answering()
        self.addCleanup(self.app.close)
        self.assertRegex(self.app.request("ADDDEV:av:1:0:" + DEVICE_TYPE + "::"), r"^ADDDEV_RESP:av:1:0:")
        self.assertEqual(self.app.request(f"SETINFOP:av:2:description={self.docs.base}/d.xml"), "SETINFO_RESP:av:2:0")
        self.app.thread.start()
        self.cp = ControlPoint(DEVICE_TYPE)
        self.device = self.cp.device(AV_UDN)

    def failure(self, service_id, action, args):
        try:
            call(service(self.device, service_id), action, args)
        except Exception as e:  # GLib.Error: the UPnP code and the errorDescription
            return e.code, e.message
        return None

    def test_error_names_reach_a_gupnp_control_point(self):
        avt, rc, cm, own = SERVICES
        for service_id, code, name in [
            (avt, 718, "Invalid InstanceID"), (avt, 701, "Transition not available"),
            (avt, 714, "Illegal MIME-type"), (rc, 701, "Invalid Name"), (rc, 702, "Invalid InstanceID"),
            (cm, 701, "Incompatible protocol info"), (cm, 706, "Invalid connection reference"),
            # The architecture's names, in every service.
            (own, 401, "Invalid Action"), (own, 402, "Invalid Args"), (avt, 501, "Action Failed"),
            (own, 600, "Argument Value Invalid"), (cm, 603, "Out of Memory"), (rc, 605, "String Argument Too Long"),
            # An application's own code, also one that a standard service does not define.
            (own, 718, "Application error"), (avt, 750, "Application error"), (rc, 703, "Application error"),
            # Not a UPnP code: the action failed.
            (own, 42, "Action Failed"),
        ]:
            self.assertEqual(self.failure(service_id, "Fail", [("Code", str(code))]),
                             (code if code >= 400 else 501, name), (service_id, code))

    def test_an_action_too_long_for_one_datagram_is_605(self):
        avt = next(iter(SERVICES))
        # Every ":" travels escaped: 4,100 of them take 8,200 characters.
        self.assertEqual(self.failure(avt, "Echo", [("Text", ":" * 4100)]), (605, "String Argument Too Long"))
        self.host.wait_for(r"refused-action +rawapp av .*Echo .*-> 605 \(the ACTION message of \d+ characters "
                           r"does not fit into one datagram")
        # One that fits, however many escapes it needs, reaches the application.
        self.assertIsNone(self.failure(avt, "Echo", [("Text", ":" * 3900)]))
        self.assertEqual([a[9] for a in self.app.actions if a[7] == "Echo"], [":" * 3900])


if __name__ == "__main__":
    unittest.main()
