// The daemons' shared records: the empty-service rule of the variable
// store, the byte count its limit checks trust, and the secure switches.
#include "secure_settings.h"
#include "variable_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirqtools::SecureSettings;
using mirqtools::VariableStore;

// Reads and writes treat an empty service differently: find() picks one matching variable, while
// set() writes to all of that name. Each stage below builds on the store the previous one left, so
// the order of the calls matters.
TEST(VariableStore, AnEmptyServiceNamesTheVariableOfWhicheverServiceHasIt) {
    VariableStore store;
    store.set("urn:a", "Temp", "20");
    store.set("urn:b", "Temp", "30");
    store.set("urn:a", "Other", "x");

    struct Read {
        const char *service, *name, *value;  // value null: not found
    };
    auto check = [&](const std::vector<Read> &reads) {
        for (const Read &r : reads) {
            SCOPED_TRACE(std::string(r.service) + " " + r.name);
            const mirqtools::Variable *v = store.find(r.service, r.name);
            if (!r.value) {
                EXPECT_EQ(v, nullptr);
            } else {
                // ASSERT_NE returns from the lambda only: a missing variable skips the remaining
                // reads of this call, not the rest of the test, and keeps the null pointer from
                // being dereferenced.
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(v->value, r.value);
            }
        }
    };
    check({{"urn:a", "Temp", "20"}, {"", "Temp", "20"}, {"urn:c", "Temp", nullptr}, {"", "Never", nullptr}});

    // Set without a service: every service's variable of that name, and one of the empty service.
    store.set("", "Temp", "21");
    check({{"urn:a", "Temp", "21"}, {"urn:b", "Temp", "21"}, {"urn:c", "Temp", "21"}, {"urn:a", "Other", "x"}});
    // Temp of urn:a and urn:b, Other of urn:a, and the new Temp of the empty service. Reading
    // urn:c above found the last of these and added no entry.
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.exact("urn:a", "Temp")->changes, 2u);
    // A service's own value wins over the empty service's.
    store.set("urn:b", "Temp", "31");
    check({{"urn:b", "Temp", "31"}, {"urn:a", "Temp", "21"}, {"", "Temp", "21"}});
}

TEST(VariableStore, BytesAfterASetAreWhatTheSetLeaves) {
    VariableStore store;
    struct Set {
        const char *service, *name, *value;
    };
    // The third set changes two values and adds an entry: 11 + 12 bytes become 10 + 10 + 5 = 25.
    // Later rows grow, empty and add values.
    const Set sets[] = {
        {"urn:a", "Temp", "20"},    {"urn:b", "Temp", "300"}, {"", "Temp", "4"},
        {"", "Temp", "long value"}, {"urn:a", "Temp", ""},    {"", "New", "n"},
        {"urn:a", "New", "m"},      {"", "New", "again"},     {"urn:c", "Other", "abc"},
    };
    for (const Set &s : sets) {
        SCOPED_TRACE(std::string(s.service) + " " + s.name + " = " + s.value);
        // Has to be asked before set(), as the prediction depends on which variables already
        // exist.
        std::size_t predicted = store.bytes_after(s.service, s.name, s.value);
        store.set(s.service, s.name, s.value);
        EXPECT_EQ(store.bytes(), predicted);
        std::size_t counted = 0;
        // Recounted from the entries, so a running total that drifts along with the prediction
        // still fails.
        for (const mirqtools::Variable &v : store.all()) counted += v.service.size() + v.name.size() + v.value.size();
        EXPECT_EQ(store.bytes(), counted);
    }
}

TEST(SecureSettings, AnActionTakesItsServicesSwitchBeforeTheEmptyServices) {
    SecureSettings secure;
    ASSERT_TRUE(secure.set_action("", "SetTarget", 1, 8));
    ASSERT_TRUE(secure.set_action("urn:a", "SetTarget", 0, 8));
    // A stored 0 counts as a setting: it must not fall through to the empty service's 1.
    EXPECT_EQ(secure.action("urn:a", "SetTarget"), 0);
    EXPECT_EQ(secure.action("urn:b", "SetTarget"), 1);
    EXPECT_EQ(secure.action("urn:a", "GetStatus"), 0);
    ASSERT_TRUE(secure.set_event("Status", -1, 8));
    EXPECT_EQ(secure.event("Status"), -1);
    EXPECT_EQ(secure.event("Target"), 0);
}

TEST(SecureSettings, TheLimitRefusesNewSwitchesButNotChanges) {
    SecureSettings secure;
    ASSERT_TRUE(secure.set_action("urn:a", "One", 1, 2));
    ASSERT_TRUE(secure.set_event("Status", 1, 2));
    // Actions and events share the limit: one of each already fills the 2.
    EXPECT_FALSE(secure.set_action("urn:a", "Two", 1, 2));
    EXPECT_FALSE(secure.set_event("Other", 1, 2));
    EXPECT_TRUE(secure.set_action("urn:a", "One", 0, 2));
    EXPECT_TRUE(secure.set_event("Status", 0, 2));
    EXPECT_EQ(secure.actions().size() + secure.events().size(), 2u);
    EXPECT_EQ(secure.action("urn:a", "One"), 0);
}

}  // namespace
