// The daemon user: the build's setting (this test is built with 4242), the
// environment's over it, and who is trusted with each.
#include "wire/daemon_user.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr uid_t kBuildUser = 4242;

struct Setting {
    const char *what;
    const char *environment;  // null: unset
    // With no value, daemon_user_configured must return false, and the uid it was handed is not
    // looked at.
    std::optional<uid_t> daemon_user;
};

class DaemonUserSetting : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value left by the last row, or by a
    // failed ASSERT, would reach later tests.
    void TearDown() override { unsetenv("MIRQ_UPNPD_USER"); }
};

TEST_F(DaemonUserSetting, TheEnvironmentOverridesTheBuildAndANameThatIsNoUserTrustsNoOneMore) {
    // The record may live in static storage that a later lookup overwrites, so its uid is copied
    // into the table before daemon_user_load runs.
    const passwd *nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody) << "needs the user nobody";
    const Setting settings[] = {
        {"unset: the build's", nullptr, kBuildUser},
        {"empty: the build's", "", kBuildUser},
        {"a uid", "4243", 4243},
        {"a user name", "nobody", nobody->pw_uid},
        {"no such user", "no-such-user", std::nullopt},
        {"digits and more are a name", "12abc", std::nullopt},
        {"the largest uid is no user", "4294967295", std::nullopt},
        {"beyond 32 bits", "99999999999", std::nullopt},
    };
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.what);
        if (s.environment)
            setenv("MIRQ_UPNPD_USER", s.environment, 1);
        else
            unsetenv("MIRQ_UPNPD_USER");
        // Load after changing the environment, since the checks below are about the setting just
        // made.
        daemon_user_load();
        uid_t configured = 0;
        ASSERT_EQ(daemon_user_configured(&configured), s.daemon_user.has_value());
        if (s.daemon_user) {
            EXPECT_EQ(configured, *s.daemon_user);
            EXPECT_TRUE(daemon_user_trusted(*s.daemon_user));
        }
        EXPECT_TRUE(daemon_user_trusted(0));
        EXPECT_TRUE(daemon_user_trusted(geteuid()));
        EXPECT_FALSE(daemon_user_trusted(4244)) << "a third user";
        // An empty optional compares unequal to 4242, so a bad name must also withdraw trust from
        // the build's user. This assumes the test itself does not run as 4242.
        EXPECT_EQ(daemon_user_trusted(kBuildUser), s.daemon_user == kBuildUser);
    }
}

}  // namespace
