"""The daemon's HTTP connections: none outlives its client, one host cannot
hold every one of them, and a burst of control points fits the listen
queue."""

import os
import queue
import re
import select
import signal
import socket
import threading
import time
import unittest

from hostlib import (SWITCH_ID, SWITCH_TYPE, GenaListener, HostTest, base_of, measured, memory_kb, service_urls,
                     soap_body)

# What 2,000 requests may leave behind in the daemon's RSS: far below what a
# kept connection costs (about 2 kB each, its descriptor's socket included).
RSS_SLACK_KB = 256
# What 2,000 SUBSCRIBE/UNSUBSCRIBE pairs may: the heap still settles by up
# to about 200 kB a round after the first 4,000; a subscription GUPnP keeps
# costs about 1.3 kB.
PAIRS_RSS_SLACK_KB = 512
# AddressSanitizer keeps freed memory aside (256 MB by default), which the
# RSS figures would count as kept: a small quarantine, filled by the first
# round, still finds a use after free.
if "ASAN_OPTIONS" in os.environ:
    os.environ["ASAN_OPTIONS"] += ":quarantine_size_mb=8"


def read_response(sock):
    """The status line, headers and body of one answer, read by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before the headers: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    while m and len(body) < int(m.group(1)):
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.decode(errors="replace"), body


class HeldNotifies:
    """A NOTIFY callback that answers only when told: each NOTIFY is handed
    over with its connection, unanswered."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}/gena"
        self.arrived = queue.Queue()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            conn.settimeout(10)
            head, _ = read_response(conn)
            self.arrived.put((re.search(r"(?im)^sid:\s*(\S+)", head).group(1), conn))

    def take(self):
        """The SID and connection of the next NOTIFY."""
        return self.arrived.get(timeout=10)

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()


class ConnectionsTest(HostTest):
    def setUp(self):
        super().setUp()
        self.light = self.start_light()
        self.location = super().location(app="binary-light")
        self.base = base_of(self.location)
        m = re.match(r"http://([^:/]+):(\d+)", self.base)
        self.addr = (m.group(1), int(m.group(2)))
        self.urls = service_urls(self.location)[SWITCH_ID]

    def path(self, url):
        return url[len(self.base):]

    def sanitized(self):
        """Whether the daemon runs with AddressSanitizer or ThreadSanitizer."""
        with open(f"/proc/{self.host.popen.pid}/maps") as f:
            return any(lib in line for line in f for lib in ("libasan", "libtsan"))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.host.popen.pid}/fd"))

    def exchange(self, request, source=None):
        """One request on a keep-alive connection that the client closes after the answer."""
        # Unbound unless a source is named: the kernel then reuses the ports
        # that the rounds' closed connections hold in TIME-WAIT.
        with socket.create_connection(self.addr, timeout=10, source_address=source and (source, 0)) as s:
            s.sendall(request)
            return read_response(s)

    def control(self, action, args=()):
        body = soap_body(SWITCH_TYPE, action, args).encode()
        return (f"POST {self.path(self.urls['control'])} HTTP/1.1\r\nHost: {self.addr[0]}:{self.addr[1]}\r\n"
                f'Content-Type: text/xml; charset="utf-8"\r\nSOAPACTION: "{SWITCH_TYPE}#{action}"\r\n'
                f"Content-Length: {len(body)}\r\n\r\n").encode() + body

    def test_connections_closed_by_their_clients_leave_nothing_behind(self):
        listener = GenaListener()
        self.addCleanup(listener.close)
        host = f"Host: {self.addr[0]}:{self.addr[1]}\r\n"
        event = self.path(self.urls["event"])

        def pair():
            head, _ = self.exchange((f"SUBSCRIBE {event} HTTP/1.1\r\n{host}CALLBACK: <{listener.url}>\r\n"
                                     "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n").encode())
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            sid = re.search(r"(?im)^sid:\s*(\S+)", head).group(1)
            # After its initial event, as a control point does that reads the
            # state it subscribed to.
            with listener.cond:
                self.assertTrue(listener.cond.wait_for(
                    lambda: any(h.get("SID") == sid for h, _ in listener.notifies[-5:]), 10), sid)
            head, _ = self.exchange(f"UNSUBSCRIBE {event} HTTP/1.1\r\n{host}SID: {sid}\r\n\r\n".encode())
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)

        held = HeldNotifies()
        self.addCleanup(held.close)

        def early_pair():
            head, _ = self.exchange((f"SUBSCRIBE {event} HTTP/1.1\r\n{host}CALLBACK: <{held.url}>\r\n"
                                     "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n").encode())
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            sid = re.search(r"(?im)^sid:\s*(\S+)", head).group(1)
            notified, conn = held.take()
            self.assertEqual(notified, sid)
            head, _ = self.exchange(f"UNSUBSCRIBE {event} HTTP/1.1\r\n{host}SID: {sid}\r\n\r\n".encode())
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            with conn:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

        def action():
            head, body = self.exchange(self.control("GetStatus"))
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertIn(b"<ResultStatus>", body)

        # GUPnP keeps a subscription whose UNSUBSCRIBE comes before the
        # answer to its initial NOTIFY until it expires, unless the daemon
        # ends it (about 1.3 kB each): the first pairs race that answer (the
        # listener answers after it records the NOTIFY), the others
        # UNSUBSCRIBE before it, every one.
        # A sanitizer's allocator moves the pairs' RSS by up to 2.5 MB a
        # round either way (one round was seen to shrink it by 472 kB): their
        # bound is asserted without one.
        pairs_slack = None if self.sanitized() else PAIRS_RSS_SLACK_KB
        for name, once, slack in (("GetStatus", action, RSS_SLACK_KB), ("SUBSCRIBE/UNSUBSCRIBE", pair, pairs_slack),
                                  ("SUBSCRIBE/UNSUBSCRIBE before the NOTIFY's answer", early_pair, pairs_slack)):
            # First rounds: what the first requests allocate for good, a
            # sanitizer's quarantine, and most of the heap's settling (the
            # pairs' RSS still grows by up to 300 kB over the second 2,000).
            for _ in range(4000):
                once()
            time.sleep(0.5)
            fds, rss = self.descriptors(), memory_kb(self.host)
            for _ in range(2000):
                once()
            time.sleep(0.5)
            after_fds, after_rss = self.descriptors(), memory_kb(self.host)
            measured(f"2,000 {name} on keep-alive connections the client closes: descriptors {fds} -> "
                     f"{after_fds}, RSS {rss} -> {after_rss} kB")
            self.assertLessEqual(after_fds, fds + 2)
            if slack is not None:
                self.assertLess(after_rss - rss, slack)

    def test_a_client_over_its_connection_budget_makes_room_with_its_oldest_idle_one(self):
        # As many connections as one address may hold, none with its headers in.
        budget = 256
        get = f"GET {self.path(self.location)} HTTP/1.1\r\nHost: {self.addr[0]}:{self.addr[1]}\r\n\r\n".encode()
        held = []
        try:
            for _ in range(budget):
                s = socket.create_connection(self.addr, timeout=10)
                s.sendall(b"GET ")
                held.append(s)
            time.sleep(0.3)
            self.assertEqual(select.select(held, [], [], 0)[0], [])
            # A new request of that address is answered: its oldest waiting
            # connection goes, and none of the others.
            head, body = self.exchange(get)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertIn(b"</root>", body)
            time.sleep(0.3)
            closed = [i for i, s in enumerate(held) if select.select([s], [], [], 0)[0] and not s.recv(1)]
            self.assertEqual(closed, [0])
            # Another host is served all the while.
            head, body = self.exchange(get, source="127.0.0.2")
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        finally:
            for s in held:
                s.close()

    def test_a_client_whose_connections_are_all_busy_is_told_to_come_back(self):
        # With the light stopped, every SetTarget waits for its answer (the
        # daemon answers no action with arguments itself): as many requests
        # under way as one address may have connections.
        get = f"GET {self.path(self.location)} HTTP/1.1\r\nHost: {self.addr[0]}:{self.addr[1]}\r\n\r\n".encode()
        os.kill(self.light.popen.pid, signal.SIGSTOP)
        held = []
        try:
            for _ in range(256):
                s = socket.create_connection(self.addr, timeout=10)
                s.sendall(self.control("SetTarget", [("newTargetValue", "1")]))
                held.append(s)
            time.sleep(0.3)
            head, _ = self.exchange(get)
            self.assertTrue(head.startswith("HTTP/1.1 503"), head)
            self.assertRegex(head, r"(?im)^retry-after:\s*1")
            head, body = self.exchange(get, source="127.0.0.2")
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        finally:
            os.kill(self.light.popen.pid, signal.SIGCONT)
        # Their actions are all answered, and then the address is served again.
        for s in held:
            head, body = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            s.close()
        time.sleep(0.3)
        head, body = self.exchange(get)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)

    def test_a_burst_of_connections_fits_the_listen_queue(self):
        # The daemon stopped, what the kernel completes is what its queue holds.
        os.kill(self.host.popen.pid, signal.SIGSTOP)
        socks = []
        try:
            for _ in range(200):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(self.addr)
                socks.append(s)
            time.sleep(1)
            _, writable, _ = select.select([], socks, [], 0)
            done = [s for s in writable if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
        finally:
            os.kill(self.host.popen.pid, signal.SIGCONT)
        # Every connection the queue took is answered once the daemon runs.
        get = f"GET {self.path(self.location)} HTTP/1.1\r\nHost: {self.addr[0]}:{self.addr[1]}\r\n\r\n".encode()
        answered = 0
        for s in done:
            s.setblocking(True)
            s.settimeout(10)
            s.sendall(get)
            head, body = read_response(s)
            answered += head.startswith("HTTP/1.1 200") and b"</root>" in body
        for s in socks:
            s.close()
        measured(f"200 connections to a stopped daemon: {len(done)} taken by the listen queue, {answered} answered")
        self.assertGreaterEqual(len(done), 128)
        self.assertEqual(answered, len(done))


if __name__ == "__main__":
    unittest.main()
