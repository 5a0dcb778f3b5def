// The application's JSON value, with the lenient readers used for stored and received records:
// a missing or wrongly typed value takes its default.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tw::app {

// Records write their keys in field order, so objects keep insertion order.
using Json = nlohmann::ordered_json;

// The member `key` of an object, or null when `object` is no object or lacks the key.
const Json& member(const Json& object, const char* key);

// The value when it is a string, else `fallback`.
std::string stringOr(const Json& value, const std::string& fallback);

// An integer unchanged, any other number truncated toward zero, a string parsed as a decimal
// integer; anything else (and an unparsable string) gives `fallback`. Values beyond int are
// clamped so they stay out of every valid range.
int asInt(const Json& value, int fallback);

// True only for the boolean true.
inline bool isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// The boolean's value, or true for anything that is not a boolean.
inline bool boolOrTrue(const Json& value) {
    return value.is_boolean() ? value.get<bool>() : true;
}

}  // namespace tw::app

namespace tw::app {

// Compact JSON text; invalid UTF-8 in a string is replaced instead of failing.
std::string dumpJson(const Json& value);

// The decoded value, or a discarded value (is_discarded()) when the text is not JSON.
Json parseJson(std::string_view text);

}  // namespace tw::app
