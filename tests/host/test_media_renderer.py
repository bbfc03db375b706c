"""examples/media_renderer.c through upnpd-host, driven by GUPnP's control
point with GUPnP-AV's DIDL-Lite parser: discovery, a 4 kB DIDL-Lite through
SetAVTransportURI and back through LastChange byte for byte, playback that
advances, seeking, volume, the AV error codes, the moderation of LastChange,
the full state for a new subscriber, and a daemon restart."""

import html
import math
import os
import re
import time
import unittest
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GUPnPAV  # noqa: E402

from hostlib import (BIN, ControlPoint, HostTest, call, example_udn, gena_subscribe, service,  # noqa: E402
                     service_urls, subscribe, upnp_error)

UDN = example_udn("media-renderer")
AVT = "urn:upnp-org:serviceId:AVTransport"
RCS = "urn:upnp-org:serviceId:RenderingControl"
CM = "urn:upnp-org:serviceId:ConnectionManager"
TRACK = "http://127.0.0.1:9/music/track.mp3"


def didl(size=4096, mime="audio/mpeg"):
    """A DIDL-Lite item of about `size` bytes, with colons, entities, quotes, newlines and tabs."""
    head = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            '<item id="track-1" parentID="album-1" restricted="1"><dc:title>R&amp;B "live" at 10:30</dc:title>'
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class><upnp:artist>The Examples</upnp:artist>"
            f'<res protocolInfo="http-get:*:{mime}:*" duration="0:04:10.000">{TRACK}</res>')
    tail = "</item></DIDL-Lite>"
    line = "<dc:description>Line one:\n\tline two &lt;indented&gt; &amp; more</dc:description>"
    body = ""
    while len(head) + len(body) + len(line) + len(tail) <= size:
        body += line
    return head + body + tail


def parse_last_change(text):
    """{(InstanceID, variable, channel): value} of a LastChange document."""
    out = {}
    for instance in ET.fromstring(text):
        for v in instance:
            name = v.tag.split("}")[-1]
            out[(instance.get("val"), name, v.get("channel"))] = v.get("val")
    return out


def seconds(clock):
    h, m, s = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


class MediaRendererTest(HostTest):
    def setUp(self):
        super().setUp()
        self.renderer = self.start_renderer()
        self.cp = ControlPoint("urn:schemas-upnp-org:device:MediaRenderer:1")
        device = self.cp.device(UDN)
        self.avt, self.rcs, self.cm = (service(device, sid) for sid in (AVT, RCS, CM))

    def start_renderer(self):
        renderer = self.spawn([os.path.join(BIN, "media-renderer")])
        renderer.wait_for(r"^media-renderer: offered as")
        self.host.wait_for(r"alive +media-renderer")
        return renderer

    def subscribe_last_change(self, proxy):
        events = []
        self.assertTrue(subscribe(self.cp, proxy, "LastChange", events), "no initial event")
        return events

    def av(self, name, ins=(), outs=()):
        return call(self.avt, name, [("InstanceID", "0"), *ins], outs)

    def wait_event(self, events, state, key, value, timeout=5):
        """Applies the LastChange events to `state`, as a control point does, until `key` has `value`."""

        def seen():
            while events:
                state.update(parse_last_change(events.pop(0)))
            return state.get(key) == value

        self.assertTrue(self.cp.run_until(seen, timeout), f"no event with {key} = {value!r}: {state.get(key)!r}")
        return state

    def test_plays_seeks_pauses_and_stops_with_metadata_intact(self):
        events = self.subscribe_last_change(self.avt)
        state = parse_last_change(events.pop(0))
        self.assertEqual(state[("0", "TransportState", None)], "NO_MEDIA_PRESENT")
        self.assertEqual(upnp_error(lambda: self.av("Play", [("Speed", "1")])), 702)

        metadata = didl()
        self.assertGreater(len(metadata), 4000)
        self.av("SetAVTransportURI", [("CurrentURI", TRACK), ("CurrentURIMetaData", metadata)])
        changed = self.wait_event(events, state, ("0", "AVTransportURIMetaData", None), metadata)
        self.assertEqual(changed[("0", "AVTransportURI", None)], TRACK)
        self.wait_event(events, state, ("0", "TransportState", None), "STOPPED")
        self.assertEqual(changed[("0", "CurrentTrackDuration", None)], "0:04:10")
        parser = GUPnPAV.DIDLLiteParser()
        titles = []
        parser.connect("item-available", lambda p, item: titles.append(item.get_title()))
        self.assertTrue(parser.parse_didl(changed[("0", "AVTransportURIMetaData", None)]))
        self.assertEqual(titles, ['R&B "live" at 10:30'])
        uri, meta = self.av("GetMediaInfo", outs=["CurrentURI", "CurrentURIMetaData"])
        self.assertEqual((uri, meta), (TRACK, metadata))

        self.av("Play", [("Speed", "1")])
        self.wait_event(events, state, ("0", "TransportState", None), "PLAYING")
        first = seconds(self.av("GetPositionInfo", outs=["RelTime"])[0])
        time.sleep(2.2)
        rel, track_uri = self.av("GetPositionInfo", outs=["RelTime", "TrackURI"])
        self.assertGreaterEqual(seconds(rel) - first, 2)
        self.assertEqual(track_uri, TRACK)

        self.av("Seek", [("Unit", "REL_TIME"), ("Target", "0:03:00")])
        self.assertGreaterEqual(seconds(self.av("GetPositionInfo", outs=["RelTime"])[0]), 180)

        call(self.rcs, "SetVolume", [("InstanceID", "0"), ("Channel", "Master"), ("DesiredVolume", "42")])
        self.assertEqual(call(self.rcs, "GetVolume", [("InstanceID", "0"), ("Channel", "Master")], ["CurrentVolume"]),
                         ["42"])

        self.av("Pause")
        self.wait_event(events, state, ("0", "TransportState", None), "PAUSED_PLAYBACK")
        paused = self.av("GetPositionInfo", outs=["RelTime"])[0]
        time.sleep(1.2)
        self.assertEqual(self.av("GetPositionInfo", outs=["RelTime"])[0], paused)
        self.assertEqual(self.av("GetTransportInfo", outs=["CurrentTransportState"]), ["PAUSED_PLAYBACK"])

        self.av("Stop")
        self.wait_event(events, state, ("0", "TransportState", None), "STOPPED")
        self.assertEqual(upnp_error(lambda: self.av("Pause")), 701)

    def test_the_av_error_codes(self):
        self.av("SetAVTransportURI", [("CurrentURI", TRACK), ("CurrentURIMetaData", didl(600))])
        master = [("InstanceID", "0"), ("Channel", "Master")]
        cases = [
            (lambda: self.av("Play", [("Speed", "2")]), 717),
            (lambda: call(self.avt, "Play", [("InstanceID", "1"), ("Speed", "1")]), 718),
            (lambda: self.av("Seek", [("Unit", "TRACK_NR"), ("Target", "1")]), 710),
            (lambda: self.av("Seek", [("Unit", "REL_TIME"), ("Target", "9:00:00")]), 711),
            (lambda: self.av("SetAVTransportURI", [("CurrentURI", "file:///x.mp3"), ("CurrentURIMetaData", "")]),
             716),
            (lambda: self.av("SetAVTransportURI", [("CurrentURI", TRACK),
                                                   ("CurrentURIMetaData", didl(600, "video/x-unknown"))]), 714),
            (lambda: self.av("Pause"), 701),
            (lambda: call(self.rcs, "GetVolume", [("InstanceID", "1"), ("Channel", "Master")], ["CurrentVolume"]),
             702),
            (lambda: call(self.rcs, "SetVolume", [*master, ("DesiredVolume", "101")]), 402),
            (lambda: call(self.rcs, "GetVolume", [("InstanceID", "0"), ("Channel", "LF")], ["CurrentVolume"]), 402),
            (lambda: call(self.rcs, "SelectPreset", [("InstanceID", "0"), ("PresetName", "Loud")]), 701),
            (lambda: call(self.cm, "GetCurrentConnectionInfo", [("ConnectionID", "5")], ["Status"]), 706),
        ]
        for fn, code in cases:
            self.assertEqual(upnp_error(fn), code)
        # The device still answers after all of them.
        self.assertEqual(call(self.cm, "GetCurrentConnectionInfo", [("ConnectionID", "0")],
                              ["PeerConnectionID", "Direction", "Status"]), ["-1", "Input", "OK"])
        sink = call(self.cm, "GetProtocolInfo", outs=["Sink"])[0]
        self.assertIn("http-get:*:audio/mpeg:*", sink)

    def test_200_volume_changes_become_few_events_with_the_final_value(self):
        events = self.subscribe_last_change(self.rcs)
        events.clear()
        start = time.monotonic()
        for i in range(1, 201):
            call(self.rcs, "SetVolume", [("InstanceID", "0"), ("Channel", "Master"), ("DesiredVolume", str(i % 100))])
            self.cp.run_until(lambda: time.monotonic() >= start + i * 0.0095, 1)
        took = time.monotonic() - start
        self.assertLess(took, 3)
        # One event at the first change, then at most one per 200 ms: 11 when
        # the changes took less than 2 s, more on a machine too slow for that.
        most = 11 if took < 2 else math.ceil(took / 0.2) + 1
        final = ("0", "Volume", "Master")
        self.cp.run_until(lambda: events and parse_last_change(events[-1]).get(final) == "0", 3)
        self.cp.run_until(lambda: False, 0.5)  # nothing may follow
        self.assertLessEqual(len(events), most, f"{len(events)} LastChange events in {took:.2f} s")
        self.assertEqual(parse_last_change(events[-1]).get(final), "0")

        # A new subscriber's initial event carries the full state.
        listener = self.gena_subscribe(RCS)
        listener.wait("LastChange")
        state = parse_last_change(self.initial_last_change(listener))
        self.assertEqual(state[final], "0")
        self.assertEqual(state[("0", "Mute", "Master")], "0")
        self.assertEqual(state[("0", "PresetNameList", None)], "FactoryDefaults")

    def gena_subscribe(self, service_id):
        return gena_subscribe(self, service_urls(self.location(app="media-renderer"))[service_id]["event"])

    @staticmethod
    def initial_last_change(listener):
        with listener.cond:
            body = next(b for h, b in listener.notifies if h["SEQ"] == "0")
        return html.unescape(re.search(r"<LastChange>(.*?)</LastChange>", body, re.S).group(1))

    def test_a_restarted_daemon_offers_the_renderer_again_with_its_state(self):
        metadata = didl()
        self.av("SetAVTransportURI", [("CurrentURI", TRACK), ("CurrentURIMetaData", metadata)])
        self.av("Play", [("Speed", "1")])
        # Right after one of the kit's checks: a check that the stopping daemon
        # leaves unanswered would wait out its 3 s first.
        self.host.wait_for(r"getvar +media-renderer", start=self.host.mark())
        self.assertEqual(self.host.stop(), 0)
        self.cp.forget()
        self.host = self.start_host()
        up = time.monotonic()
        self.host.wait_for(r"alive +media-renderer")
        self.assertLess(time.monotonic() - up, 1.0, "the renderer came back late")
        self.renderer.wait_for(r"offered again to a restarted daemon \(result 0\)")

        self.cp.device(UDN)
        state = parse_last_change(self.initial_last_change(self.wait_initial(AVT)))
        self.assertEqual(state[("0", "TransportState", None)], "PLAYING")
        self.assertEqual(state[("0", "AVTransportURIMetaData", None)], metadata)

    def wait_initial(self, service_id):
        listener = self.gena_subscribe(service_id)
        listener.wait("LastChange")
        return listener


if __name__ == "__main__":
    unittest.main()
