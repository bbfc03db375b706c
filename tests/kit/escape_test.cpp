// XML escaping of texts and attribute values into the caller's buffer.
#include "upnpkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the two escaping functions of the kit, one for text and one for attribute values, which
// write into a buffer of the caller's. A table gives each input with both expected results, and
// one helper runs either function through a shared pointer type. The remaining tests cover short
// buffers, the query for the size alone, and refused arguments.
struct Case {
    std::string in, text, attribute;
};

// The two results differ only for newline, tab and carriage return, which attributes get as
// character references.
const std::vector<Case> kCases = {
    {"&", "&amp;", "&amp;"},
    {"<", "&lt;", "&lt;"},
    {">", "&gt;", "&gt;"},
    {"\"", "&quot;", "&quot;"},
    {"'", "&apos;", "&apos;"},
    {"\n", "\n", "&#10;"},
    {"\t", "\t", "&#9;"},
    {"\r", "\r", "&#13;"},
    {"plain text: 50%", "plain text: 50%", "plain text: 50%"},
    {"", "", ""},
    // An entity already in the text is text too: escaped again.
    {"&amp;", "&amp;amp;", "&amp;amp;"},
    {"<dc:title a=\"1\">R&B's\n\tbest</dc:title>",
     "&lt;dc:title a=&quot;1&quot;&gt;R&amp;B&apos;s\n\tbest&lt;/dc:title&gt;",
     "&lt;dc:title a=&quot;1&quot;&gt;R&amp;B&apos;s&#10;&#9;best&lt;/dc:title&gt;"},
    // Bytes of UTF-8 pass unchanged.
    {"caf\xc3\xa9 \xe2\x99\xab", "caf\xc3\xa9 \xe2\x99\xab", "caf\xc3\xa9 \xe2\x99\xab"},
};

using Escape = int (*)(const char *, char *, uint32_t, uint32_t *);

// The size reported includes the closing NUL: "&" becomes the five characters of "&amp;" and needs
// 6, and an empty input needs 1. Expected texts must fit the 256 bytes here.
void expect_escapes(Escape escape, const std::string &in, const std::string &expected) {
    char buffer[256];
    uint32_t needed = 0;
    ASSERT_EQ(escape(in.c_str(), buffer, sizeof buffer, &needed), UPNPAPI_OK) << in;
    EXPECT_EQ(std::string(buffer), expected) << in;
    EXPECT_EQ(needed, expected.size() + 1) << in;
}

TEST(KitEscape, EverySpecialCharacterInTextAndAttributes) {
    for (const Case &c : kCases) {
        expect_escapes(UpnpkitEscapeText, c.in, c.text);
        expect_escapes(UpnpkitEscapeAttribute, c.in, c.attribute);
    }
}

TEST(KitEscape, ABufferTooSmallGetsNoCutTextAndTheSizeNeeded) {
    const std::string in = "a<b";  // "a&lt;b" and a NUL: 7
    for (Escape escape : {UpnpkitEscapeText, UpnpkitEscapeAttribute}) {
        // Holds the result exactly, while the first call is told 6, one byte too few.
        char buffer[7];
        uint32_t needed = 0;
        EXPECT_EQ(escape(in.c_str(), buffer, 6, &needed), UPNPAPI_ERR_TOO_LONG);
        EXPECT_EQ(needed, 7u);
        // The buffer was never initialised, so this NUL was written by the refused call.
        EXPECT_EQ(buffer[0], '\0') << "a cut text in the buffer";
        // The size alone, without a buffer.
        needed = 0;
        EXPECT_EQ(escape(in.c_str(), nullptr, 0, &needed), UPNPAPI_ERR_TOO_LONG);
        EXPECT_EQ(needed, 7u);
        // Exactly the size needed.
        EXPECT_EQ(escape(in.c_str(), buffer, 7, nullptr), UPNPAPI_OK);
        EXPECT_EQ(std::string(buffer), "a&lt;b");
    }
}

TEST(KitEscape, UnusableArgumentsAreRefused) {
    char buffer[8];
    uint32_t needed = 0;
    for (Escape escape : {UpnpkitEscapeText, UpnpkitEscapeAttribute}) {
        EXPECT_EQ(escape(nullptr, buffer, sizeof buffer, &needed), UPNPAPI_ERR_PARAM);
        // A null buffer is refused only with a size other than 0; with size 0 it asks for the size
        // needed.
        EXPECT_EQ(escape("x", nullptr, 8, &needed), UPNPAPI_ERR_PARAM);
    }
}

}  // namespace
