// A received message split once: fields 1 and 2 (the identifier and the
// request number) stay as they travelled, to be looked up and echoed back
// unchanged; every other field comes out plain, as split_buf gives it.
#include "library_fixture.h"
#include "wire/message_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> fields_of(const char *text) {
    MessageFields fields(text);
    std::vector<std::string> out;
    for (const stringlist *f = fields.element(0); f; f = f->next) out.emplace_back(f->text);
    return out;
}

struct Case {
    const char *text;
    std::vector<std::string> fields;
};

TEST(MessageFields, TheIdentifierAndNumberStayEscapedAndTheRestComeOutPlain) {
    const Case cases[] = {
        {R"(ACTION:uuid\:light-1:7:c\:d:e\\f)", {"ACTION", R"(uuid\:light-1)", "7", "c:d", R"(e\f)"}},
        {R"(K:a\\b:n\:1:x)", {"K", R"(a\\b)", R"(n\:1)", "x"}},
        // A lone backslash at the very end is kept, in any field.
        {R"(K:id\)", {"K", R"(id\)"}},
        {R"(K:1:2:x\)", {"K", "1", "2", R"(x\)"}},
        // Empty fields keep their places, the last one too.
        {"K::", {"K", "", ""}},
        {"K:::v", {"K", "", "", "v"}},
        {"K", {"K"}},
    };
    for (const Case &c : cases) EXPECT_EQ(fields_of(c.text), c.fields) << c.text;
}

TEST(MessageFields, NothingToSplitAndNoMemoryGiveNoFields) {
    upnpapi_test::LeakCheck leaks;
    EXPECT_FALSE(MessageFields("").split());
    EXPECT_FALSE(MessageFields(static_cast<const char *>(nullptr)).split());
    // Five fields, an element and a text each: whichever of the ten
    // allocations fails, nothing half split is left.
    for (long skip = 0; skip <= 10; ++skip) {
        slab_fail_after(skip, 1);
        MessageFields fields("ACTION:dev:7:a:b");
        slab_fail_after(0, 0);
        EXPECT_EQ(fields.split(), skip == 10) << "allocation " << skip << " failed";
        EXPECT_EQ(fields.count(), fields.split() ? 5u : 0u);
    }
    leaks.expect_clean();
}

}  // namespace
