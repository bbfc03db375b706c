/*
 * Writes JSON values as compact text, parses text back into values, and implements the lookups and
 * changes on a value. Writing walks the value recursively and appends to one string. Parsing is
 * recursive descent over a single position that moves only forward; the first error yields an
 * empty optional that passes up through every level, so no partial value gets out. Objects are
 * vectors of pairs, which keeps member order but makes each lookup a linear scan. Reading a value
 * as the wrong type gives an empty or zero result instead of an error.
 */
#include "json.h"

#include <cstdio>
#include <limits>

namespace mirqtools::json {

namespace {

// Returned by reference when a value has another type. They live at namespace scope because a
// reference to a local would dangle.
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // The cast matters: with a signed char, bytes from 0x80 up would be negative and miss the
    // range tests below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so these
    // ranges leave them out. A stray continuation byte (80 to BF) also falls through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    // Checked before the loop reads on: a sequence cut off by the end of the text counts as
    // invalid.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC,
        // and the length is 3.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void dump_string(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            ++i;
            continue;
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        default: break;
        }
        // Control characters are valid UTF-8 but may not stand raw in a JSON string, so they are
        // forced onto the escape path along with invalid bytes.
        std::size_t n = c < 0x20 ? 0 : utf8_length(s, i);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

// Recursion as deep as the value: parsed values are at most kMaxDepth deep.
void dump_value(std::string &out, const Value &v) {  // NOLINT(misc-no-recursion)
    switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(v.as_int()); break;
    case Value::Type::String: dump_string(out, v.as_string()); break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const Value &item : v.items()) {
            if (!first) out += ',';
            first = false;
            dump_value(out, item);
        }
        out += ']';
        break;
    }
    case Value::Type::Object: {
        out += '{';
        bool first = true;
        for (const auto &[key, item] : v.members()) {
            if (!first) out += ',';
            first = false;
            dump_string(out, key);
            out += ':';
            dump_value(out, item);
        }
        out += '}';
        break;
    }
    }
}

// Each method starts at pos_ and, on success, leaves it just past what it consumed. After a
// failure pos_ may be anywhere, so callers must give up and not try another rule. The text is only
// viewed, so it must outlive the parser, and pos_ is never reset, so one parser serves one run.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<Value> run() {
        // The outermost value has depth 0 and each container passes depth + 1, so a value at depth
        // 32 is accepted and one at 33 fails the whole parse.
        auto v = value(0);
        if (!v) return std::nullopt;
        skip_ws();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    static constexpr int kMaxDepth = 32;

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        // substr shortens at the end of the text, so a cut-off word such as "tru" just compares
        // unequal. What follows the word isn't looked at: "truex" matches here and fails in the
        // caller on the "x".
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // The parser recurses once per nesting level, at most kMaxDepth.
    std::optional<Value> value(int depth) {  // NOLINT(misc-no-recursion)
        if (depth > kMaxDepth) return std::nullopt;
        skip_ws();
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return Value(std::move(*s));
        }
        if (c == 't') return literal("true") ? std::optional<Value>(Value(true)) : std::nullopt;
        if (c == 'f') return literal("false") ? std::optional<Value>(Value(false)) : std::nullopt;
        if (c == 'n') return literal("null") ? std::optional<Value>(Value()) : std::nullopt;
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return std::nullopt;
    }

    std::optional<Value> number() {
        bool negative = false;
        if (s_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        // A lone "-" has no digit and is refused.
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return std::nullopt;
        // Accumulated as a negative number so that INT64_MIN fits.
        std::int64_t v = 0;
        constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            int d = s_[pos_++] - '0';
            // Tests for overflow before the multiplication, since signed overflow is undefined.
            // Division truncates toward zero, which gives the exact bound: with v at
            // -922337203685477580, a next digit 8 passes and reaches INT64_MIN, while 9 makes the
            // bound -922337203685477579 and is refused.
            if (v < (kMin + d) / 10) return std::nullopt;
            v = v * 10 - d;
        }
        // Fractions and exponents fail the parse instead of being rounded to an integer.
        if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return std::nullopt;
        if (!negative) {
            // 9223372036854775808 without a minus sign lands here; negating it would overflow.
            if (v == kMin) return std::nullopt;
            v = -v;
        }
        return Value(static_cast<long long>(v));
    }

    // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. U+1F600
    // takes the last branch and gives F0 9F 98 80.
    static void put_utf8(std::string &out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::optional<std::uint32_t> hex4() {
        // Checks all four digits at once, so the loop can index without further tests.
        if (pos_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    // The caller has already seen the opening quote. Bytes from 0x20 up are copied without a UTF-8
    // check; dump() deals with invalid ones when writing. Reaching the end of the text before a
    // closing quote is an error.
    std::optional<std::string> string() {
        ++pos_;  // the opening quote
        std::string out;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = hex4();
                if (!cp) return std::nullopt;
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (!literal("\\u")) return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                    return std::nullopt;
                }
                put_utf8(out, *cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<Value> array(int depth) {  // NOLINT(misc-no-recursion): bounded by kMaxDepth
        ++pos_;
        Value v = Value::array();
        skip_ws();
        // The empty array needs its own test because the loop demands an item first. For the same
        // reason "[1,]" fails: after the comma, value() meets the bracket.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return v;
        }
        for (;;) {
            auto item = value(depth + 1);
            if (!item) return std::nullopt;
            v.push(std::move(*item));
            skip_ws();
            if (pos_ >= s_.size()) return std::nullopt;
            char c = s_[pos_++];
            if (c == ']') return v;
            if (c != ',') return std::nullopt;
        }
    }

    std::optional<Value> object(int depth) {  // NOLINT(misc-no-recursion): bounded by kMaxDepth
        ++pos_;
        Value v = Value::object();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            // Also refuses a trailing comma, as a closing brace is not a key.
            if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
            auto key = string();
            if (!key) return std::nullopt;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_++] != ':') return std::nullopt;
            auto item = value(depth + 1);
            if (!item) return std::nullopt;
            // A repeated key replaces the earlier value but keeps its place: {"a":1,"b":2,"a":3}
            // becomes {"a":3,"b":2}.
            v.set(*key, std::move(*item));
            skip_ws();
            if (pos_ >= s_.size()) return std::nullopt;
            char c = s_[pos_++];
            if (c == '}') return v;
            if (c != ',') return std::nullopt;
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

const std::string &Value::as_string() const { return type_ == Type::String ? str_ : kEmptyString; }
const Value::Array &Value::items() const { return type_ == Type::Array ? arr_ : kEmptyArray; }
const Value::Object &Value::members() const { return type_ == Type::Object ? obj_ : kEmptyObject; }

// A value of another type is first turned into an empty object, dropping what it held. Returning
// *this lets calls be chained.
Value &Value::set(std::string_view key, Value v) {
    if (type_ != Type::Object) {
        *this = object();
    }
    for (auto &member : obj_) {
        if (member.first == key) {
            member.second = std::move(v);
            return *this;
        }
    }
    obj_.emplace_back(std::string(key), std::move(v));
    return *this;
}

// The pointer refers into this object's vector, so a later set() that adds a member may leave it
// dangling. Null means the member is missing or this is not an object; a member holding JSON null
// gives a valid pointer.
const Value *Value::find(std::string_view key) const {
    if (type_ != Type::Object) return nullptr;
    for (const auto &member : obj_)
        if (member.first == key) return &member.second;
    return nullptr;
}

std::string Value::str(std::string_view key, std::string_view fallback) const {
    const Value *v = find(key);
    return v && v->is_string() ? v->str_ : std::string(fallback);
}

// An empty result keeps a missing or non-integer member distinct from a stored 0.
std::optional<std::int64_t> Value::integer(std::string_view key) const {
    const Value *v = find(key);
    if (!v || !v->is_int()) return std::nullopt;
    return v->int_;
}

Value &Value::push(Value v) {
    // As in set(), a value of another type is replaced by an empty array first.
    if (type_ != Type::Array) *this = array();
    arr_.push_back(std::move(v));
    return *this;
}

// As deep as the values compared, like dump_value.
bool Value::operator==(const Value &other) const {  // NOLINT(misc-no-recursion)
    // Types must match first: true and 1 both store 1 in int_ yet are not equal.
    if (type_ != other.type_) return false;
    switch (type_) {
    case Type::Null: return true;
    case Type::Bool:
    case Type::Int: return int_ == other.int_;
    case Type::String: return str_ == other.str_;
    case Type::Array: return arr_ == other.arr_;
    // Compares the vectors, so member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
    case Type::Object: return obj_ == other.obj_;
    }
    return false;
}

std::string dump(const Value &v) {
    std::string out;
    dump_value(out, v);
    return out;
}

std::optional<Value> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace mirqtools::json
