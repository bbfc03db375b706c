"""--user: the daemon binds its socket and a privileged port as root, then
runs as the user it was given, and still serves an application of that
user; an unknown user stops it before it serves anything."""

import os
import pwd
import subprocess
import unittest

from hostlib import BIN, LIGHT_TYPE, LIGHT_UDN, SWITCH_ID, ControlPoint, HostTest, Proc, call, service


def can_switch_users():
    """Real root: a user namespace of one mapped uid cannot become another user."""
    with open("/proc/self/uid_map") as f:
        return os.getuid() == 0 and any(int(line.split()[2]) > 1 for line in f)


@unittest.skipUnless(can_switch_users(), "needs root with every uid mapped")
class PrivilegeTest(HostTest):
    def setUp(self):
        self.user = pwd.getpwnam("nobody")
        super().setUp()

    def start_host(self, *args):
        return super().start_host("--user", "nobody", "--port", "80", *args)

    def test_runs_as_the_user_after_binding(self):
        with open(f"/proc/{self.host.popen.pid}/status") as f:
            ids = {k: v.split() for k, _, v in (line.partition(":") for line in f) if k in ("Uid", "Gid", "Groups")}
        self.assertEqual(ids["Uid"], [str(self.user.pw_uid)] * 4)
        self.assertEqual(ids["Gid"], [str(self.user.pw_gid)] * 4)
        self.assertNotIn("0", ids["Groups"])
        # An application of the same user gets its device offered on port 80.
        light = Proc([os.path.join(BIN, "binary-light")],
                     preexec=lambda: (os.setgid(self.user.pw_gid), os.setgroups([]), os.setuid(self.user.pw_uid)))
        self.procs.append(light)
        light.wait_for(r"description at http")
        self.assertRegex(self.location(app="binary-light"), r"^http://127\.0\.0\.1(:80)?/")
        switch = service(ControlPoint(LIGHT_TYPE).device(LIGHT_UDN), SWITCH_ID)
        call(switch, "SetTarget", [("newTargetValue", "1")])
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["1"])

    def test_an_application_of_root_hears_it_once_the_daemon_user_is_set(self):
        # The usual device: applications as root, the daemon dropped to its
        # service user, which owns the control socket from then on.
        light = Proc([os.path.join(BIN, "binary-light")], env={**os.environ, "MIRQ_UPNPD_USER": "nobody"})
        self.procs.append(light)
        light.wait_for(r"description at http")
        switch = service(ControlPoint(LIGHT_TYPE).device(LIGHT_UDN), SWITCH_ID)
        call(switch, "SetTarget", [("newTargetValue", "1")])
        self.assertEqual(call(switch, "GetStatus", outs=["ResultStatus"]), ["1"])

    def test_without_the_setting_an_application_of_root_sends_nothing(self):
        env = {k: v for k, v in os.environ.items() if k != "MIRQ_UPNPD_USER"}
        light = Proc([os.path.join(BIN, "binary-light")], env=env)
        self.procs.append(light)
        light.wait_for(r"UpnpapiAddDevice .* failed with result code 6")
        self.assertEqual(light.popen.wait(timeout=10), 1)

    def test_an_unknown_user_is_refused(self):
        self.assertEqual(self.host.stop(), 0)
        out = subprocess.run([os.path.join(BIN, "upnpd-host"), "--user", "no-such-user-here"], capture_output=True,
                             text=True, timeout=20)
        self.assertEqual(out.returncode, 1, out)
        self.assertIn("--user no-such-user-here", out.stderr)


if __name__ == "__main__":
    unittest.main()
