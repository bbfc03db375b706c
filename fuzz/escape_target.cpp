// The escape form: fields escaped with QuoteSpecials and joined split back
// into the same fields with split_buf, also two levels deep as in the
// registration's list field; arbitrary text splits without harm, and a
// buffer too small is refused cleanly.
//
// Input: byte 0 picks the separator, byte 1 the size of a small output
// buffer, the rest is fields separated by 0x00 (a text cannot hold a NUL).
#include "mirqutil.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail = {}) {
    std::fprintf(stderr, "escape target: %s %s\n", what, detail.c_str());
    std::abort();
}

std::string quote(const std::string &text, const char *chars) {
    std::vector<char> buffer(2 * text.size() + 1);
    if (!QuoteSpecials(text.c_str(), chars, buffer.data(), buffer.size())) fail("no room at twice the size");
    return buffer.data();
}

std::vector<std::string> split(const std::string &text, const char *sep) {
    std::vector<std::string> fields;
    stringlist *list = split_buf(text.c_str(), sep);
    for (const stringlist *e = list; e; e = e->next) fields.emplace_back(e->text);
    stringlist_free(&list);
    return fields;
}

std::string join(const std::vector<std::string> &fields, char sep) {
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) joined += sep;
        joined += fields[i];
    }
    return joined;
}

// A backslash cannot separate: it escapes.
char separator_of(uint8_t byte) {
    static const char kChoices[] = ":#,;|/ ";
    return kChoices[byte % (sizeof kChoices - 1)];
}

void round_trip(const std::vector<std::string> &fields, char sep) {
    const char seps[2] = {sep, '\0'};
    std::vector<std::string> quoted;
    for (const std::string &f : fields) quoted.push_back(quote(f, seps));
    const std::string joined = join(quoted, sep);
    const std::vector<std::string> back = split(joined, seps);
    if (joined.empty()) {
        if (!back.empty()) fail("the empty text split into fields");
        return;
    }
    if (back != fields) fail("fields did not come back", joined);
}

// The list field: elements escaped for '#', then ':', joined with '#', and
// the whole put between other fields; a reader splits at ':' then '#'.
void list_round_trip(const std::vector<std::string> &elements) {
    std::vector<std::string> escaped;
    for (const std::string &e : elements) escaped.push_back(quote(quote(e, "#"), ":"));
    const std::string field = join(escaped, '#');
    const std::string message = "ADDDEV:id:0:0:reg::" + field;
    const std::vector<std::string> fields = split(message, ":");
    if (fields.size() != 7) fail("the list field split the message", message);
    const std::vector<std::string> back = split(fields[6], "#");
    if (fields[6].empty()) {
        if (!back.empty()) fail("the empty list split into elements");
        return;
    }
    if (back != elements) fail("list elements did not come back", message);
}

// Any text: splitting never fails for a non-empty text, and re-escaping the
// fields and splitting again gives the same fields.
void arbitrary(const std::string &text, char sep) {
    const char seps[2] = {sep, '\0'};
    const std::vector<std::string> fields = split(text, seps);
    if (text.empty() != fields.empty()) fail("split of a non-empty text gave nothing", text);
    if (!fields.empty()) round_trip(fields, sep);
}

void small_buffer(const std::string &text, const char *chars, size_t size) {
    std::vector<char> buffer(size + 1, 'Z');
    const std::string full = quote(text, chars);
    const int fits = QuoteSpecials(text.c_str(), chars, buffer.data(), size);
    if (buffer[size] != 'Z') fail("wrote past the buffer");
    if (size == 0) {
        if (fits) fail("fitted into no buffer");
        return;
    }
    if (fits != (full.size() < size)) fail("fit reported wrongly", text);
    if (fits ? full != buffer.data() : buffer[0] != '\0') fail("wrong buffer contents", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const char sep = separator_of(data[0]);
    const size_t buffer_size = data[1];
    const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);

    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '\0') {
            fields.push_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    const long blocks = slab_live_blocks();
    round_trip(fields, sep);
    list_round_trip(fields);
    const std::string text = rest.substr(0, rest.find('\0'));
    arbitrary(text, sep);
    small_buffer(text, ":", buffer_size);
    if (slab_live_blocks() != blocks) fail("allocator blocks left behind");
    return 0;
}
