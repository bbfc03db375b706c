"""--ipv6: the devices offered over IPv6 beside IPv4, on the interface's
link-local address: SSDP search, the description, control, events and the
Host check. The namespace's lo does not loop IPv6 multicast back, so the
announcements on ff02::c are not heard here; search is unicast (UPnP 1.1)."""

import re
import socket
import subprocess
import unittest

from hostlib import LIGHT_UDN, SWITCH_ID, SWITCH_TYPE, GenaListener, HostTest, curl_soap, service_urls

ADDRESS = "fe80::1"


class Ipv6Test(HostTest):
    def start_host(self, *args):
        # lo has no link-local address of its own; the one given here is the interface's, as on any LAN.
        subprocess.run(["ip", "-6", "addr", "replace", f"{ADDRESS}/64", "dev", "lo", "nodad"], check=True)
        subprocess.run(["ip", "-6", "route", "replace", "multicast", "ff00::/8", "dev", "lo", "table", "local"],
                       check=True)
        return super().start_host("--ipv6", *args)

    def test_offered_over_ipv6_beside_ipv4(self):
        index = socket.if_nametoindex("lo")
        self.start_light()
        # A unicast search to the link-local address is answered from it.
        searcher = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        searcher.bind((ADDRESS, 0, 0, index))
        searcher.settimeout(3)
        self.addCleanup(searcher.close)
        searcher.sendto(f'M-SEARCH * HTTP/1.1\r\nHOST: [{ADDRESS}]:1900\r\nMAN: "ssdp:discover"\r\n'
                        f"ST: {LIGHT_UDN}\r\n\r\n".encode(), (ADDRESS, 1900, 0, index))
        answer = searcher.recv(65536).decode(errors="replace")
        self.assertIn("BOOTID.UPNP.ORG", answer)
        location = re.search(r"(?im)^LOCATION: *(\S+)", answer).group(1)
        self.assertRegex(location, rf"^http://\[{ADDRESS}\]:\d+/")
        # Description, control and events over IPv6 (curl wants the zone in the URL, and leaves it out of Host).
        scoped = location.replace(f"[{ADDRESS}]", f"[{ADDRESS}%25lo]")
        urls = service_urls(scoped)[SWITCH_ID]
        for value in ("1", "0"):
            status, body = curl_soap(urls["control"], SWITCH_TYPE, "SetTarget", [("newTargetValue", value)])
            self.assertEqual(status, 200, body)
            self.assertIn(f"<ResultStatus>{value}</ResultStatus>",
                          curl_soap(urls["control"], SWITCH_TYPE, "GetStatus")[1])
        # Events to a subscriber on the link; a callback off it (IPv4 here) is refused.
        for address, status in ((f"{ADDRESS}%lo", "200"), ("127.0.0.1", "412")):
            listener = GenaListener(address)
            self.addCleanup(listener.close)
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "SUBSCRIBE", "-H",
                                  f"CALLBACK: <{listener.url}>", "-H", "NT: upnp:event", urls["event"]],
                                 capture_output=True, text=True, timeout=10).stdout
            self.assertEqual(out, status, address)
            if status == "200":
                listener.wait(r"<Status>0</Status>")
                self.assertEqual(curl_soap(urls["control"], SWITCH_TYPE, "SetTarget", [("newTargetValue", "1")])[0],
                                 200)
                listener.wait(r"<Status>1</Status>")
        # IPv4 at the same time, and the IPv6 Host check: another host is refused.
        v4 = service_urls(self.location(app="binary-light"))[SWITCH_ID]
        self.assertEqual(curl_soap(v4["control"], SWITCH_TYPE, "GetStatus")[0], 200)
        status, _ = curl_soap(urls["control"], SWITCH_TYPE, "GetStatus", extra=["-H", "Host: [fe80::2]:80"])
        self.assertEqual(status, 412)


if __name__ == "__main__":
    unittest.main()
