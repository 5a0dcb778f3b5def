// Lenient readers for stored and received JSON records.
#include "app/models/json.hpp"

#include <cmath>
#include <limits>

#include "app/models/number_text.hpp"

namespace tw::app {

// Reads JSON without throwing on missing keys, other types or malformed text. A lookup that fails
// gives null, which can go straight into stringOr or asInt and comes out as the fallback.
const Json& member(const Json& object, const char* key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

std::string stringOr(const Json& value, const std::string& fallback) {
    return value.is_string() ? value.get<std::string>() : fallback;
}

int asInt(const Json& value, int fallback) {
    // Must come before the integer test, which is also true for unsigned values: one above the
    // signed 64-bit range would turn negative there and clamp to the wrong end.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                   ? std::numeric_limits<int>::max()
                   : static_cast<int>(v);
    }
    if (value.is_number_integer()) return clampToInt(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double t = std::trunc(value.get<double>());
        if (std::isnan(t)) return fallback;
        // The limits are tested before the cast, since casting a double outside int's range is
        // undefined; 1e20 gives the highest int.
        if (t >= static_cast<double>(std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::max();
        if (t <= static_cast<double>(std::numeric_limits<int>::min()))
            return std::numeric_limits<int>::min();
        return static_cast<int>(t);
    }
    if (value.is_string()) {
        const auto parsed = parseInteger(value.get<std::string>());
        return parsed ? clampToInt(*parsed) : fallback;
    }
    return fallback;
}

}  // namespace tw::app

namespace tw::app {

std::string dumpJson(const Json& value) {
    // Indent -1 writes a single line; invalid UTF-8 is replaced, where the default handler would
    // throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parseJson(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which member treats like any
    // other non-object.
    return Json::parse(text, nullptr, false);
}

}  // namespace tw::app
