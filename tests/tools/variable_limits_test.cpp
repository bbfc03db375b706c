// The longest value UpnpapiSetVar sends and the longest UpnpapiGetVar reads
// back, as UpnpapiSetVar(3) gives them, at the edge and one beyond it,
// through the real library and upnpd-sim.
#include "devkit_fixture.h"
#include "json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace devkit_test {
namespace {

using mirqtools::json::Value;

// The length a text travels with: every ':' and '\' counts twice.
size_t escaped_length(const char *text) {
    size_t n = 0;
    for (const char *p = text ? text : ""; *p; ++p) n += (*p == ':' || *p == '\\') ? 2 : 1;
    return n;
}

size_t digits(uint32_t n) { return std::to_string(n).size(); }

// A value of this escaped length, with one of each character that counts twice.
std::string value_of_length(size_t length) { return ":\\" + std::string(length - 4, 'x'); }

// The value the simulator holds for this device and variable.
std::string held_value(const std::string &id, const char *variable) {
    auto answer = upnpctl_json({"list"});
    if (!answer) return "(no list)";
    for (const Value &d : answer->find("devices")->items())
        if (d.str("id") == id)
            for (const Value &v : d.find("variables")->items())
                if (v.str("name") == variable) return v.str("value");
    return "(none)";
}

// The sequence number of the last request the simulator saw (a refusal
// carries it as text).
uint32_t last_sequence() {
    auto answer = upnpctl_json({"events"});
    EXPECT_TRUE(answer);
    if (!answer) return 0;
    const Value &last = answer->find("events")->items().back();
    const Value *seq = last.find("seq");
    return static_cast<uint32_t>(seq->is_int() ? seq->as_int() : std::stoll(seq->as_string()));
}

struct Limits {
    size_t set, get;
};

// The documented limits for a request numbered `seq`.
Limits limits(size_t identifier, const char *service, const char *variable, uint32_t seq) {
    const size_t fields = identifier + escaped_length(service) + escaped_length(variable) + digits(seq);
    return {8179 - fields, 8172 - fields};
}

// The number of the next request, after one that the simulator logs: a
// request refused by the library itself uses a number unseen.
uint32_t next_sequence(UpnpapiDevice *device) {
    EXPECT_EQ(UpnpapiSetVar(device, "probe", "Probe", "1"), UPNPAPI_OK);
    return last_sequence() + 1;
}

using VariableLimits = DevkitTest;

TEST_F(VariableLimits, TheFormulasHoldAtTheEdgeAndOneBeyond) {
    const struct {
        const char *id;
        size_t identifier;  // its length as sent: escaped, cut to 31
        const char *service, *variable;
    } cases[] = {
        {"limits-1", 8, "urn:upnp-org:serviceId:SwitchPower", "Status"},
        {"uuid:limits-2", 14, "back\\slash", "Var:2"},
        {"identifier-of-forty-characters-limits-3", 31, "svc", "V"},
        {"limits-4", 8, nullptr, "NoService"},
        {"limits-5", 8, "", "EmptyService"},
    };
    std::vector<char> buffer(8192);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        UpnpapiDevice *device = add_device(c.id);
        ASSERT_NE(device, nullptr);

        // The longest value sent, set in the daemon as it was given.
        uint32_t seq = next_sequence(device);
        std::string value = value_of_length(limits(c.identifier, c.service, c.variable, seq).set);
        EXPECT_EQ(UpnpapiSetVar(device, c.service, c.variable, value.c_str()), UPNPAPI_OK);
        EXPECT_EQ(last_sequence(), seq);
        // The list names the device by its identifier as sent, here without escapes.
        const std::string held = held_value(std::string(c.id).substr(0, 31), c.variable);
        EXPECT_TRUE(held == value) << held.size() << " characters held of " << value.size();
        // One more is not sent.
        seq = next_sequence(device);
        value = value_of_length(limits(c.identifier, c.service, c.variable, seq).set + 1);
        EXPECT_EQ(UpnpapiSetVar(device, c.service, c.variable, value.c_str()), UPNPAPI_ERR_TOO_LONG);
        EXPECT_EQ(last_sequence(), seq - 1) << "the daemon saw the refused value";

        // The longest value read back: set, then read by the next request.
        seq = next_sequence(device);
        value = value_of_length(limits(c.identifier, c.service, c.variable, seq + 1).get);
        ASSERT_EQ(UpnpapiSetVar(device, c.service, c.variable, value.c_str()), UPNPAPI_OK);
        std::snprintf(buffer.data(), buffer.size(), "untouched");
        EXPECT_EQ(UpnpapiGetVar(device, c.service, c.variable, buffer.data(), buffer.size()), UPNPAPI_OK);
        EXPECT_TRUE(buffer.data() == value) << std::strlen(buffer.data()) << " characters read of " << value.size();
        // One more is set, but its answer would not fit: the daemon refuses it.
        seq = next_sequence(device);
        value = value_of_length(limits(c.identifier, c.service, c.variable, seq + 1).get + 1);
        ASSERT_EQ(UpnpapiSetVar(device, c.service, c.variable, value.c_str()), UPNPAPI_OK);
        std::snprintf(buffer.data(), buffer.size(), "untouched");
        EXPECT_EQ(UpnpapiGetVar(device, c.service, c.variable, buffer.data(), buffer.size()), UPNPAPI_ERR_FAILED);
        EXPECT_STREQ(buffer.data(), "untouched");

        // Beside it, the short check of the restart recipe still answers.
        char status[2];
        EXPECT_EQ(UpnpapiGetVar(device, "probe", "Probe", status, sizeof status), UPNPAPI_OK);
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    }
}

}  // namespace
}  // namespace devkit_test
