// The examples' UDNs: SHA-1 and version 5 UUIDs against published vectors,
// and the host identity they are made of.
extern "C" {
#include "example_udn.h"
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Gives two lowercase digits per byte, so n bytes become 2n characters, the form of the expected
// digests below.
std::string hex(const unsigned char *bytes, size_t n) {
    std::string out;
    // Room for two digits and the terminating null that snprintf writes. The zero padding in the
    // format matters: without it 0x09 would come out as "9" and shift all the digits after it.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string sha1_of(const std::string &message) {
    unsigned char digest[20];
    example_sha1(message.data(), message.size(), digest);
    return hex(digest, sizeof digest);
}

TEST(ExampleUdn, Sha1MatchesThePublishedDigests) {
    // The padding's edges: 55 bytes leave room for the length in the
    // block, 56 and 64 need one more; a million bytes make many blocks.
    const struct {
        // SHA-1 appends one marker byte and an eight-byte length to the message: 55 + 1 + 8 fills
        // a 64-byte block exactly, while 56 + 1 + 8 is 65 and spills into a second.
        std::string message, digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // A failure names the case by its length, which differs in each row.
    for (const auto &c : cases) EXPECT_EQ(sha1_of(c.message), c.digest) << c.message.size() << " bytes";
}

TEST(ExampleUdn, VersionFiveUuidsMatchThePublishedOnes) {
    // The DNS namespace of RFC 9562; its example and Python's documented one.
    const unsigned char dns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const struct {
        const char *name, *uuid;
    } cases[] = {
        {"www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
    };
    for (const auto &c : cases) {
        // 32 hex digits, 4 hyphens and the terminating null.
        char uuid[37];
        example_uuid_v5(dns, c.name, uuid);
        EXPECT_STREQ(uuid, c.uuid) << c.name;
    }
}

TEST(ExampleUdn, TheUdnIsTheUuidOfIdentityAndApplication) {
    // As Python's uuid.uuid5 makes them in the examples' namespace.
    const struct {
        // The rows change one input at a time: the first two share the identity, the first and
        // third the application, so a UDN that ignored either input would fail.
        const char *identity, *application, *udn;
    } cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "binary-light", "uuid:6d1024de-d468-53b0-9aa5-146c452334e7"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "dimmable-light", "uuid:d10d882d-8a51-5a2f-8045-d5f268bd3602"},
        {"router", "binary-light", "uuid:02bfcccd-8d2a-577d-a54b-aba2057c1b1a"},
    };
    for (const auto &c : cases) {
        char udn[EXAMPLE_UDN_SIZE];
        example_udn_of(c.identity, c.application, udn);
        EXPECT_STREQ(udn, c.udn) << c.identity << "/" << c.application;
    }
}

std::string identity(const std::string &path) {
    // The preset text exposes a call that reports success without writing: the result would then
    // be "untouched" and match no expected identity.
    char out[256] = "untouched";
    EXPECT_EQ(example_host_identity(path.c_str(), out, sizeof out), 0);
    return out;
}

class HostIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the X's in place. It also creates the file,
        // so the descriptor can be closed at once and only the name kept.
        char name[] = "/tmp/machine-id-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        ASSERT_EQ(gethostname(hostname_, sizeof hostname_), 0);
    }
    void TearDown() override { std::remove(path_.c_str()); }

    void write(const char *text) {
        // Mode "w" truncates, so nothing of the previous case's content is left behind a shorter
        // one.
        FILE *f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }

    std::string path_;
    char hostname_[256] = "";
};

TEST_F(HostIdentity, IsTheMachineIdsFirstLineElseTheHostName) {
    const struct {
        const char *content;  // null: no file
        // Copies hostname_ when the table is built in the test body, which runs after SetUp has
        // filled it.
        std::string expected;
    } cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"0123\r\nsecond line\n", "0123"},
        {"no newline", "no newline"},
        {"", hostname_},
        {"\n", hostname_},
        {nullptr, hostname_},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        if (c.content) {
            write(c.content);
            EXPECT_EQ(identity(path_), c.expected);
        } else {
            // A name beside the temporary file that the test never creates, so the file itself can
            // stay until TearDown removes it.
            EXPECT_EQ(identity(path_ + ".missing"), c.expected);
        }
    }
}

}  // namespace
