// The configuration record that URL support hands to the platform web
// server, byte by byte: each field at the offset of this build's pointer
// width (4 or 8 bytes), every other byte zero. This program's own
// websrv_init comes first in symbol lookup, looks at the record and passes
// it on to the real one.
#include "library_fixture.h"
#include "mirqwebsrv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace upnpapi_test;

// Guards both vectors below. One lock covers a whole update, so the bytes and the texts that the
// test copies out come from the same websrv_init call.
std::mutex seen_mutex;
std::vector<unsigned char> seen_bytes;  // the record as handed over
std::vector<std::string> seen_texts;    // what its pointers pointed to, by field below

enum class Kind { Text, List, Word, Byte };

// One row of the expected record. at4 and at8 are byte offsets for 4-byte and 8-byte pointers, and
// expected has the form that describe() produces.
struct Field {
    const char *name;
    size_t at4, at8;
    Kind kind;
    std::string expected;  // a text, a list joined by "|", or a number
};

constexpr size_t kPointer = sizeof(void *);
constexpr size_t kRecordSize = kPointer == 4 ? 216 : 264;

// Row order matters, because seen_texts is filled in this order and the test pairs both by index.
// Offsets drift apart with pointer size and alignment: after connection_limit at 16, nocache_names
// sits at 20 with 4-byte pointers but at 24 with 8-byte ones.
const Field kFields[] = {
    {"instance_name", 0, 0, Kind::Text, "0"},
    {"session_timeout_s", 8, 8, Kind::Word, "900"},
    {"connection_timeout_s", 12, 12, Kind::Word, "30"},
    {"connection_limit", 16, 16, Kind::Word, "300"},
    {"nocache_names", 20, 24, Kind::List, "*Update*"},
    {"listen", 28, 40, Kind::Text, "127.0.0.1:0"},
    {"cgi_dir", 32, 48, Kind::Text, "cgi-bin"},
    {"index_names", 36, 56, Kind::List, "index.var|index.htm|index.html"},
    {"http_enabled", 40, 64, Kind::Word, "1"},
    {"http_minor_version", 60, 84, Kind::Word, "2"},
    {"tls_mode", 64, 88, Kind::Text, "0"},
    {"listen_missing", 116, 164, Kind::Word, "0"},
    {"single_thread", 200, 248, Kind::Byte, "1"},
};

size_t offset_of(const Field &f) { return kPointer == 4 ? f.at4 : f.at8; }

size_t width_of(Kind kind) {
    switch (kind) {
    case Kind::Text:
    case Kind::List: return kPointer;
    case Kind::Word: return 4;
    case Kind::Byte: return 1;
    }
    return 0;
}

// Copying with memcpy lets a value be read at any offset without an aligned or correctly typed
// object there. T must be trivially copyable.
template <class T>
T read_at(const unsigned char *bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Follows the record's pointers, so it has to run while the caller's strings and lists still
// exist. A null text becomes "<null>", which keeps it distinct from an empty one, while a null
// list gives "".
std::string describe(const unsigned char *bytes, const Field &f) {
    const size_t at = offset_of(f);
    switch (f.kind) {
    case Kind::Text: {
        const char *text = read_at<const char *>(bytes, at);
        return text ? text : "<null>";
    }
    case Kind::List: {
        std::string joined;
        for (const stringlist *e = read_at<const stringlist *>(bytes, at); e; e = e->next)
            joined += (joined.empty() ? "" : "|") + std::string(e->text ? e->text : "<null>");
        return joined;
    }
    case Kind::Word: return std::to_string(read_at<uint32_t>(bytes, at));
    case Kind::Byte: return std::to_string(bytes[at]);
    }
    return "";
}

class WebsrvConfig : public LibraryTest {};

TEST_F(WebsrvConfig, TheRecordCarriesEachFieldAtItsOffsetAndZeroElsewhere) {
    daemon().set_device_strings({"127.0.0.1:0", "", "", "", "", ""});
    UpnpapiDevice *device = add_device("dev");
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    std::vector<unsigned char> bytes;
    std::vector<std::string> texts;
    {
        std::lock_guard lock(seen_mutex);
        bytes = seen_bytes;
        texts = seen_texts;
    }
    // Also stops the test when no record was captured: seen_texts would then be empty and texts[i]
    // below out of range.
    ASSERT_EQ(bytes.size(), kRecordSize);
    std::vector<bool> covered(bytes.size(), false);
    for (size_t i = 0; i < std::size(kFields); ++i) {
        const Field &f = kFields[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(texts[i], f.expected) << "at offset " << offset_of(f);
        // Marks the bytes that a row accounts for; with 8-byte pointers, listen covers 40 to 47.
        // Whatever stays unmarked must be zero, so a newly filled field needs its own row.
        for (size_t b = 0; b < width_of(f.kind); ++b) covered[offset_of(f) + b] = true;
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        if (!covered[at]) {
            EXPECT_EQ(bytes[at], 0) << "byte " << at;
        }
    }
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

}  // namespace

// C linkage keeps the symbol name unmangled, so that this definition can stand in for the
// library's.
extern "C" websrv *websrv_init(websrv_config *config, int flags, websrv_stop_cb on_stop) {
    using Real = websrv *(*)(websrv_config *, int, websrv_stop_cb);
    // RTLD_NEXT continues the search after this object; an ordinary lookup could find this
    // function again and recurse.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "websrv_init"));
    if (config) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(config);
        std::lock_guard lock(seen_mutex);
        // Each call with a record replaces the previous capture. The texts are taken before the
        // real function runs, so they show what the caller passed.
        seen_bytes.assign(bytes, bytes + sizeof *config);
        seen_texts.clear();
        for (const Field &f : kFields) seen_texts.push_back(describe(bytes, f));
    }
    return real(config, flags, on_stop);
}
