// A small JSON value, writer and parser for the simulator's command channel
// and the command line's --json output. Only what these two need: integers
// (no fractions), strings, arrays, objects that keep their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirqtools::json {

// Copies recurse as deep as the value (parsed ones at most 32 levels).
class Value {  // NOLINT(misc-no-recursion)
public:
    enum class Type { Null, Bool, Int, String, Array, Object };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : type_(Type::Bool), int_(b) {}
    Value(int v) : type_(Type::Int), int_(v) {}
    Value(long v) : type_(Type::Int), int_(v) {}
    Value(long long v) : type_(Type::Int), int_(v) {}
    Value(unsigned v) : type_(Type::Int), int_(v) {}
    Value(unsigned long v) : type_(Type::Int), int_(static_cast<std::int64_t>(v)) {}
    Value(unsigned long long v) : type_(Type::Int), int_(static_cast<std::int64_t>(v)) {}
    Value(const char *s) : type_(Type::String), str_(s) {}
    Value(std::string s) : type_(Type::String), str_(std::move(s)) {}
    Value(std::string_view s) : type_(Type::String), str_(s) {}
    Value(Array a) : type_(Type::Array), arr_(std::move(a)) {}

    static Value object() {
        Value v;
        v.type_ = Type::Object;
        return v;
    }
    static Value array() {
        Value v;
        v.type_ = Type::Array;
        return v;
    }

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_int() const { return type_ == Type::Int; }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }

    bool as_bool() const { return type_ == Type::Bool && int_ != 0; }
    std::int64_t as_int() const { return type_ == Type::Int ? int_ : 0; }
    const std::string &as_string() const;
    const Array &items() const;
    const Object &members() const;

    // Object access. set() replaces a member of the same name.
    Value &set(std::string_view key, Value v);
    const Value *find(std::string_view key) const;
    // The member's text, or fallback when it is missing or not a string.
    std::string str(std::string_view key, std::string_view fallback = {}) const;
    std::optional<std::int64_t> integer(std::string_view key) const;

    // Array access.
    Value &push(Value v);

    bool operator==(const Value &other) const;

private:
    Type type_ = Type::Null;
    std::int64_t int_ = 0;
    std::string str_;
    Array arr_;
    Object obj_;
};

// Compact, one line. Bytes that are not UTF-8 come out as \u00XX, so the
// result is always valid JSON.
std::string dump(const Value &v);

// Null on a syntax error, trailing garbage or nesting deeper than 32.
std::optional<Value> parse(std::string_view text);

}  // namespace mirqtools::json
