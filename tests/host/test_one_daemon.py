"""One daemon per control socket: a second daemon, host or simulator,
started beside a running upnpd-host leaves it serving; one started after
upnpd-host was killed takes over the socket file it left behind."""

import os
import signal
import unittest

from hostlib import BIN, DAEMON, LIGHT_TYPE, LIGHT_UDN, SWITCH_ID, ControlPoint, HostTest, Proc, call, service


class OneDaemonTest(HostTest):
    def second_daemon(self, name):
        """A daemon started beside the running one; (exit status, output)."""
        second = Proc([os.path.join(BIN, name)])
        try:
            status = second.popen.wait(10)
        finally:
            second.stop(signal.SIGKILL)  # only when it still runs
        return status, second.output()

    def test_a_second_daemon_leaves_the_running_one_serving(self):
        self.start_light()
        cp = ControlPoint(LIGHT_TYPE)
        switch = service(cp.device(LIGHT_UDN), SWITCH_ID)
        inode = os.lstat(DAEMON).st_ino
        for name in ("upnpd-host", "upnpd-sim"):
            with self.subTest(name):
                status, output = self.second_daemon(name)
                self.assertEqual(status, 1, output)
                self.assertIn("in use by a running daemon", output)
                self.assertEqual(os.lstat(DAEMON).st_ino, inode, "the second daemon replaced the socket file")
                # The application still reaches the first daemon: its action goes through it.
                call(switch, "SetTarget", [("newTargetValue", "1" if name == "upnpd-host" else "0")])
                self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]),
                                 ["1" if name == "upnpd-host" else "0"])
        self.assertEqual(self.host.count(r"byebye"), 0, self.host.output())

    def test_a_killed_daemons_socket_is_taken_over(self):
        light = self.start_light()
        self.host.popen.send_signal(signal.SIGKILL)
        self.host.popen.wait(10)
        self.procs.remove(self.host)
        self.assertTrue(os.path.exists(DAEMON), "a killed daemon leaves its socket file behind")
        mark = light.mark()
        self.host = self.start_host()
        # The application finds the new daemon at the same path and registers again.
        light.wait_for(r"the daemon does not know the device; registering again", timeout=15, start=mark)
        cp = ControlPoint(LIGHT_TYPE)
        switch = service(cp.device(LIGHT_UDN, timeout=15), SWITCH_ID)
        call(switch, "SetTarget", [("newTargetValue", "1")])
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["1"])


if __name__ == "__main__":
    unittest.main()
