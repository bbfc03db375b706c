"""An application that speaks the control protocol itself, so that a test
decides when it reads its socket and which actions it answers: the
library's receiver would drain the socket at once. It serves its
description and SCPD from a loopback HTTP server of its own.

Its one service (serviceId PROBE) has actions of every shape the daemon
tells apart: Get and GetBoth (no in-arguments, out-arguments of variables
the application sets), GetNever (an out-argument of a variable never set),
Echo (an in-argument) and Touch (no arguments)."""

import http.server
import os
import select
import socket
import socketserver
import threading
import time

DAEMON = "/var/tmp/me_upnpd.ctl"
PROBE = "urn:raw-test:serviceId:Probe"
PROBE_TYPE = "urn:schemas-raw-test:service:Probe:1"
DEVICE_TYPE = "urn:schemas-raw-test:device:Raw:1"


def arg(name, direction, variable):
    return (f"<argument><name>{name}</name><direction>{direction}</direction>"
            f"<relatedStateVariable>{variable}</relatedStateVariable></argument>")


def action(name, *args):
    return f"<action><name>{name}</name><argumentList>{''.join(args)}</argumentList></action>"


SCPD = ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
        "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
        + action("Get", arg("Result", "out", "Last"))
        + action("GetBoth", arg("First", "out", "Last"), arg("Second", "out", "Other"))
        + action("GetNever", arg("Result", "out", "Never"))
        + action("Echo", arg("Value", "in", "Last"), arg("Result", "out", "Last"))
        + "<action><name>Touch</name></action></actionList><serviceStateTable>"
        + "".join(f'<stateVariable sendEvents="no"><name>{v}</name><dataType>string</dataType></stateVariable>'
                  for v in ("Last", "Other", "Never"))
        + "</serviceStateTable></scpd>")


def description(udn):
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>"
            f"<device><deviceType>{DEVICE_TYPE}</deviceType><friendlyName>Raw</friendlyName>"
            f"<manufacturer>tests</manufacturer><modelName>raw</modelName><UDN>{udn}</UDN><serviceList>"
            f"<service><serviceType>{PROBE_TYPE}</serviceType><serviceId>{PROBE}</serviceId>"
            "<SCPDURL>/probe.xml</SCPDURL><controlURL>/c</controlURL><eventSubURL>/e</eventSubURL></service>"
            "</serviceList></device></root>")


def escape(text):
    return text.replace("\\", "\\\\").replace(":", "\\:")


def split(text):
    """The fields of a message text, one level of escapes removed."""
    fields, field, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            field += text[i + 1]
            i += 2
            continue
        if c == ":":
            fields.append(field)
            field = ""
        else:
            field += c
        i += 1
    return fields + [field]


class RawApp:
    """One device `ident` of the application `name`. Nothing is read from
    its socket but inside request() and read()."""

    def __init__(self, name="raw-app", ident="raw-1"):
        self.name, self.ident = name, ident
        self.udn = f"uuid:raw-{ident}"
        self.seq = 0
        self.actions = []  # ACTION fields read while waiting for a reply
        self.path = f"/var/tmp/me_{name}.ctl"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        files = {"/description.xml": description(self.udn), "/probe.xml": SCPD}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path, "").encode()
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.http = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        """Ends the application: its socket file goes, as the library's does."""
        if self.sock.fileno() < 0:
            return
        self.http.shutdown()
        self.http.server_close()
        self.sock.close()
        os.unlink(self.path)

    def send(self, text):
        self.sock.sendto(b"\x80" + text.encode() + b"\x00", DAEMON)

    def receive(self, timeout):
        """The fields of the next message (keyword first), or None."""
        if not select.select([self.sock], [], [], timeout)[0]:
            return None
        data = self.sock.recv(8193)
        return split(data[1:].rstrip(b"\x00").decode())

    def request(self, keyword, *fields, timeout=5):
        """The reply's code; ACTIONs that come first are kept in `actions`."""
        self.seq += 1
        self.send(":".join([keyword, self.ident, str(self.seq), *fields]))
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            m = self.receive(left)
            if m and m[0] == "ACTION":
                self.actions.append(m)
            elif m and m[0].endswith("_RESP") and m[1:3] == [self.ident, str(self.seq)]:
                return int(m[3] or 0)
        raise AssertionError(f"no reply to {keyword} #{self.seq}")

    def setvar(self, variable, value):
        return self.request("SETVAR", escape(PROBE), escape(variable), escape(value))

    def info(self, text):
        return self.request("SETINFOP", escape(text))

    def offer(self, *infos, variables=(("Last", "stored"), ("Other", "other"))):
        """Registers, sets the variables, sends the info texts and then the description URL."""
        assert self.request("ADDDEV", "0", DEVICE_TYPE, "", "") == 0
        for variable, value in variables:
            assert self.setvar(variable, value) == 0
        for text in infos:
            assert self.info(text) == 0, text
        url = f"http://127.0.0.1:{self.http.server_address[1]}/description.xml"
        assert self.info("description=" + url) == 0

    def read(self, timeout):
        """The next ACTION's fields (name at [7], then argument names and values), or None."""
        if self.actions:
            return self.actions.pop(0)
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            m = self.receive(left)
            if m and m[0] == "ACTION":
                return m
        return None

    def answer(self, act, code=0):
        self.send(f"ACTION_RESP:{act[1]}:{act[2]}:{code}")
