"""SSDP on the wire: UPnP 1.1 announcements with BOOTID.UPNP.ORG and
CONFIGID.UPNP.ORG, unicast M-SEARCH, CONFIGID following the descriptions
on offer, ssdp:all floods that find no amplifier, and a search budget that
neither shuts out a control point watching many types nor one whose address
a stranger forges."""

import select
import socket
import struct
import threading
import time
import unittest

from hostlib import LIGHT_TYPE, LIGHT_UDN, GLib, GUPnP, HostTest, measured, new_context

GROUP = ("239.255.255.250", 1900)


def search(target, mx=1, host="239.255.255.250:1900"):
    lines = ["M-SEARCH * HTTP/1.1", f"HOST: {host}", 'MAN: "ssdp:discover"', f"ST: {target}"]
    if mx is not None:
        lines.append(f"MX: {mx}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def headers(datagram):
    text = datagram.decode(errors="replace")
    first, *rest = text.split("\r\n")
    return first, {k.strip().upper(): v.strip() for k, _, v in (line.partition(":") for line in rest) if k}


def collect(sock, seconds):
    """Every datagram that arrives on `sock` within `seconds`."""
    got, deadline = [], time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            got.append(sock.recv(65536))
    return got


class SsdpTest(HostTest):
    def setUp(self):
        super().setUp()
        # Joined before the light starts, to hear its first announcements.
        self.group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.group.bind(GROUP)
        self.group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                              struct.pack("4s4s", socket.inet_aton(GROUP[0]), socket.inet_aton("127.0.0.1")))
        self.addCleanup(self.group.close)
        self.searcher = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.searcher.bind(("127.0.0.1", 0))
        self.addCleanup(self.searcher.close)

    def alive(self, udn, seconds=5):
        """The headers of the first ssdp:alive of `udn` heard on the group."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for d in collect(self.group, 0.2):
                first, h = headers(d)
                if first.startswith("NOTIFY") and h.get("NTS") == "ssdp:alive" and udn in h.get("USN", ""):
                    return h
        raise AssertionError(f"no ssdp:alive of {udn}")

    def answers(self, datagram, to=GROUP, seconds=1.5):
        self.searcher.sendto(datagram, to)
        return [headers(d) for d in collect(self.searcher, seconds)]

    def test_upnp_1_1_announcements_and_unicast_search(self):
        self.start_light()
        alive = self.alive(LIGHT_UDN)
        self.assertRegex(alive["SERVER"], r"\bUPnP/1\.1\b")
        boot, config = int(alive["BOOTID.UPNP.ORG"]), int(alive["CONFIGID.UPNP.ORG"])
        self.assertTrue(0 <= config < 1 << 24, config)
        # A UPnP 1.1 unicast search: to the device's own address, without MX.
        found = [h for first, h in self.answers(search("upnp:rootdevice", mx=None, host="127.0.0.1:1900"),
                                                to=("127.0.0.1", 1900)) if first.startswith("HTTP/1.1 200")]
        self.assertTrue(any(LIGHT_UDN in h.get("USN", "") for h in found), found)
        self.assertEqual({(h["BOOTID.UPNP.ORG"], h["CONFIGID.UPNP.ORG"]) for h in found}, {(str(boot), str(config))})
        # The same for a multicast search.
        found = [h for _, h in self.answers(search("upnp:rootdevice")) if LIGHT_UDN in h.get("USN", "")]
        self.assertTrue(found)
        # A second device changes what is on offer, and with it CONFIGID; when it goes, CONFIGID goes back.
        dev = self.start_test_device()
        with_dev = int(self.alive("uuid:test-root-1")["CONFIGID.UPNP.ORG"])
        self.assertNotEqual(with_dev, config)
        dev.stop()
        self.host.wait_for(r"byebye +test-device-1")
        after = [h for _, h in self.answers(search("upnp:rootdevice")) if LIGHT_UDN in h.get("USN", "")]
        self.assertEqual(int(after[0]["CONFIGID.UPNP.ORG"]), config)
        # A new daemon run announces a BOOTID not below the last one.
        self.assertEqual(self.host.stop(), 0)
        time.sleep(1.1)
        self.host = self.start_host()
        self.assertGreater(int(self.alive(LIGHT_UDN, seconds=15)["BOOTID.UPNP.ORG"]), boot)

    def test_ssdp_all_floods_find_no_amplifier(self):
        self.start_light()
        # A control point's search still gets every answer.
        self.searcher.sendto(search("ssdp:all"), GROUP)
        raw = collect(self.searcher, 1.5)
        single = [headers(d) for d in raw]
        usns = {h.get("USN") for _, h in single}
        self.assertGreaterEqual(len(usns), 4, single)
        time.sleep(2)
        request = search("ssdp:all")
        sent = 200
        for _ in range(sent):
            self.searcher.sendto(request, GROUP)
            time.sleep(0.005)
        got = collect(self.searcher, 2.5)
        ratio = sum(len(d) for d in got) / (sent * len(request))
        one = sum(len(d) for d in raw) / len(request)
        measured(f"ssdp:all: one search gets {len(single)} answers, {one:.1f}x its bytes; {sent} searches in 1 s get "
                 f"{len(got)} answers, {ratio:.1f}x the bytes asked")
        self.assertLess(ratio, 3)

    def test_a_control_point_watching_many_types_finds_every_device(self):
        devices = {f"uuid:test-root-{i}" for i in range(1, 11)}
        for i in range(1, 11):
            self.start_test_device(str(i))
        # Found by searching, not by the devices' first announcements, which
        # GSSDP sends 20 ms apart for seconds: once the group is quiet.
        while collect(self.group, 1):
            pass
        # Eleven types nothing here offers beside the one that is, as a
        # control point of a media tool or a home server watches them; GSSDP
        # sends every search three times.
        watched = [f"urn:schemas-upnp-org:device:{t}:1" for t in (
            "MediaServer", "MediaRenderer", "InternetGatewayDevice", "WANDevice", "WANConnectionDevice",
            "Printer", "Scanner", "HVAC_System", "SensorManagement", "Basic", "DigitalSecurityCamera")]
        watched.append("urn:schemas-mirq-test:device:Dimmer:1")
        context = new_context()
        found = set()
        points = []
        for target in watched:
            cp = GUPnP.ControlPoint.new(context, target)
            cp.connect("device-proxy-available", lambda _, d: found.add(d.get_udn()))
            cp.set_active(True)
            points.append(cp)
        deadline = time.monotonic() + 10
        while not devices <= found and time.monotonic() < deadline:
            GLib.MainContext.default().iteration(False) or time.sleep(0.01)
        measured(f"{len(watched)} watched types: {len(found & devices)} of {len(devices)} devices found")
        self.assertEqual(found & devices, devices)

    def test_a_forged_source_spends_no_budget_of_the_one_it_names(self):
        self.start_light()
        # The forger names the victim's address from another port, and
        # searches for everything, ten times a second.
        forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        forger.bind(("127.0.0.1", 0))
        self.addCleanup(forger.close)
        stop = threading.Event()

        def forge():
            while not stop.wait(0.1):
                forger.sendto(search("ssdp:all"), GROUP)
        thread = threading.Thread(target=forge)
        thread.start()
        try:
            time.sleep(2)
            answered = 0
            for _ in range(10):
                got = [h for first, h in self.answers(search(LIGHT_TYPE), seconds=1.2)
                       if first.startswith("HTTP/1.1 200") and LIGHT_UDN in h.get("USN", "")]
                answered += bool(got)
        finally:
            stop.set()
            thread.join()
        # The forger's own port still gets no more than its budget.
        flooded = collect(forger, 1.5)
        got = sum(len(d) for d in flooded)
        seconds = 2 + 10 * 1.2 + 1.5
        measured(f"forged ssdp:all from the victim's address: {answered} of 10 of the victim's searches answered; "
                 f"the forged port got {got} bytes in {seconds:.0f} s")
        self.assertEqual(answered, 10)
        self.assertLess(got, 16 * 1024 + 4 * 1024 * seconds + 4096)

    def test_a_flood_from_thousands_of_sources_leaves_a_new_control_point_answered(self):
        self.start_light()
        stop = threading.Event()
        request = search(LIGHT_TYPE)
        sent = [0]

        def flood():
            # 4,200 addresses of lo's 127/8, cycled: more than the daemon
            # remembers at once, at 6,000 searches a second.
            sources = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(4200)]
            while not stop.is_set():
                for i, address in enumerate(sources):
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                        s.bind((address, 0))
                        s.sendto(request, GROUP)
                    sent[0] += 1
                    if i % 60 == 59:
                        time.sleep(max(0.0, started + sent[0] / 6000 - time.monotonic()))
                    if stop.is_set():
                        break
        thread = threading.Thread(target=flood)
        started = time.monotonic()
        thread.start()
        try:
            time.sleep(2)
            answered = 0
            for _ in range(5):
                # Sent up to three times, as GSSDP does: under the flood the
                # kernel may drop a datagram before a slow daemon (TSan) reads
                # it, which is no refusal.
                for _ in range(3):
                    got = [h for first, h in self.answers(request, seconds=1.2)
                           if first.startswith("HTTP/1.1 200") and LIGHT_UDN in h.get("USN", "")]
                    if got:
                        break
                answered += bool(got)
        finally:
            stop.set()
            thread.join()
        rate = sent[0] / (time.monotonic() - started)
        measured(f"flood from 4,200 sources at {rate:.0f} searches/s: {answered} of 5 searches of a new "
                 f"control point answered")
        self.assertGreater(sent[0], 4200)
        self.assertEqual(answered, 5)


if __name__ == "__main__":
    unittest.main()
