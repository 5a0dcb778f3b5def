// JSON writing with HTML-safe escaping, and lenient reading of requests and files.
#include "server/common/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/text.hpp"

namespace tw::server::json {

namespace {

const char hexDigits[] = "0123456789abcdef";

// Appends s as a quoted JSON string. ASCII is handled byte by byte, and anything from 0x80 up goes
// through the UTF-8 decoder, so the output is valid UTF-8 even when s is not.
void writeString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    // Safe to embed in HTML and script: these never appear literally.
                    out += "\\u00";
                    out += hexDigits[c >> 4];
                    out += hexDigits[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hexDigits[c >> 4];
                        out += hexDigits[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const size_t start = i;
        bool valid = true;
        // Moves i past what it read, so start to i spans exactly the bytes of this character,
        // which are copied unchanged.
        core::decodeUtf8(s, i, valid);
        if (valid) {
            out.append(s.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
        }
    }
    out += '"';
}

void writeDouble(std::string& out, double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Written as "-0" it would read back as the integer 0 and write differently the next time.
    if (v == 0) {
        out += '0';
        return;
    }
    char buf[64];
    const double a = std::fabs(v);
    // Plain decimals in the usual range, exponent form for the very small and very large, each
    // the shortest text that reads back as the same number.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    // Given no precision, to_chars writes the shortest digits that round-trip. Fixed form is used
    // only below 1e21, so it has at most 21 digits before the point and the text fits in buf. No
    // terminator is written; r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (exponent) {
        // "1e-07" -> "1e-7"
        const size_t e = text.find('e');
        // e + 1 is the sign and e + 2 the first exponent digit. to_chars pads the exponent to two
        // digits at least, so there is at most one zero to remove; "1e+21" and "1e-100" stay as
        // they are.
        if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' &&
            e + 3 < text.size()) {
            text.erase(e + 2, 1);
        }
    }
    out += text;
}

// Shared by Map and Record, which differ only in how their objects iterate: key order in the
// output is simply the container's own. Calls itself for each element of an array or object.
template <class J>
void writeValue(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            writeDouble(out, v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            // A reference to the stored string, so long texts are not copied before being escaped.
            writeString(out, v.template get_ref<const typename J::string_t&>());
            break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                writeValue(out, e);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                writeString(out, it.key());
                out += ':';
                writeValue(out, it.value());
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::binary:
            // Binary values have no JSON form.
            out += "null";
            break;
    }
}

// Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole document.
std::string repairUtf8(std::string_view text) {
    // Valid text, the usual case, is copied whole; the loop below runs only when something has to
    // be replaced.
    if (core::isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        bool valid = true;
        const char32_t c = core::decodeUtf8(text, i, valid);
        if (valid) {
            out.append(text.substr(start, i - start));
        } else {
            // For an invalid byte the decoder returns the replacement character, which takes three
            // bytes here, so the result can be longer than the input.
            core::appendUtf8(out, c);
        }
    }
    return out;
}

// Type words for the error messages. The three number kinds share one word because a document's
// author sees no difference between them.
const char* typeName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            return "number";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "value";
    }
}

// Folds A to Z and the two characters outside ASCII that fold to an ASCII letter. Any other
// character is returned as it is, so accented letters match only in the same case.
char32_t foldRune(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x212A) return 'k';  // Kelvin sign
    if (c == 0x017F) return 's';  // long s
    return c;
}

// Whether the cut at the read limit may have fallen inside a number that is the whole of what
// was kept: "12" kept of "123" reads as a complete, but different, value.
bool numberCut(std::string_view kept, char next) {
    constexpr std::string_view numberChars = "0123456789+-.eE";
    kept = core::trimSpace(kept);
    // With "1234" kept, a following '5' means the number was cut and a following ',' means it was
    // whole. A kept "1234 5" is not a cut first value, because the space inside it shows that 1234
    // had ended.
    return !kept.empty() && kept.find_first_not_of(numberChars) == std::string_view::npos &&
           numberChars.find(next) != std::string_view::npos;
}

// Common path of readFirst and readExactly: cut the text to the limit, repair its UTF-8, parse,
// and turn the parser's exceptions into errors. The limit counts bytes of the original text,
// before the repair can lengthen it.
core::Result<Value> parse(std::string_view text, size_t limit, bool exact) {
    const bool truncated = text.size() > limit;
    // Taken before the text is shortened; numberCut needs the first byte beyond the limit.
    const char next = truncated ? text[limit] : '\0';
    if (truncated) text = text.substr(0, limit);
    // Has to come before parsing: an unfinished string, array or object makes the parser fail, but
    // a shortened number parses without complaint.
    if (truncated && numberCut(text, next)) return core::Error("request body too large");
    const std::string clean = repairUtf8(text);
    Value v;
    try {
        if (exact) {
            // Value::parse refuses anything but white space after the value, while the stream
            // operator below stops once the first value is complete.
            v = Value::parse(clean);
        } else {
            std::istringstream in(clean);
            in >> v;
        }
    } catch (const nlohmann::json::parse_error& e) {
        // In cut text the syntax error may come from the cut itself, so the size is reported
        // rather than a misleading position.
        if (truncated) return core::Error("request body too large");
        if (core::trimSpace(clean).empty()) return core::Error("unexpected end of JSON input");
        return core::Error(std::string("invalid JSON: ") + e.what());
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the double range (1e999): no field could hold it, so the document is
        // as unreadable as one with a syntax error. Its text is not repeated here.
        return core::Error("invalid JSON: number out of range");
    }
    // The kept part parsed, but the bytes after it were never looked at, so it cannot be said that
    // the text holds one value only. Even white space beyond the limit fails here.
    if (exact && truncated) return core::Error("request body too large");
    return v;
}

}  // namespace

std::string writeCompact(const Map& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

std::string writeCompact(const Record& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

std::string write(const Map& value) {
    return writeCompact(value) + '\n';
}

std::string write(const Record& value) {
    return writeCompact(value) + '\n';
}

core::Result<Value> readFirst(std::string_view text, size_t limit) {
    return parse(text, limit, false);
}

core::Result<Value> readExactly(std::string_view text, size_t limit) {
    return parse(text, limit, true);
}

// Compares character by character after folding, not by byte length: the Kelvin sign takes three
// bytes and still equals "k". Invalid UTF-8 on either side never matches.
bool keyMatches(std::string_view documentKey, std::string_view field) {
    size_t i = 0, j = 0;
    while (i < documentKey.size() && j < field.size()) {
        bool v1 = true, v2 = true;
        const char32_t a = foldRune(core::decodeUtf8(documentKey, i, v1));
        const char32_t b = foldRune(core::decodeUtf8(field, j, v2));
        if (a != b || !v1 || !v2) return false;
    }
    // Both must be used up, otherwise "key" would match "keys".
    return i == documentKey.size() && j == field.size();
}

// Creates the error text that each reader derived from this one will share. With null or a wrong
// type value_ stays null, so later lookups find nothing; only the wrong type is recorded as an
// error.
Reader::Reader(const Value& value) : errors_(std::make_shared<std::string>()) {
    if (value.is_object()) {
        value_ = &value;
    } else if (!value.is_null()) {
        *errors_ = std::string("json: cannot read ") + typeName(value) + " as an object";
    }
}

// Used for nested readers. Passing the parent's errors on is what lets the parent's status()
// report a failure deep inside.
Reader::Reader(const Value* value, std::shared_ptr<std::string> errors)
    : value_(value), errors_(std::move(errors)) {}

const Value* Reader::find(std::string_view key) const {
    if (!value_) return nullptr;
    const Value* found = nullptr;
    for (auto it = value_->begin(); it != value_->end(); ++it) {
        // No early exit, so the last match stays: {"TARGET":"first","target":"second"} gives
        // "second" for "target". Each lookup walks the whole object.
        if (keyMatches(it.key(), key)) found = &it.value();
    }
    return found;
}

core::Status Reader::status() const {
    if (errors_->empty()) return {};
    return core::Error(*errors_);
}

// Keeps the first error and ignores later ones. The result is false in either case so that callers
// can return it directly.
bool Reader::fail(std::string_view key, const Value& v, std::string_view want) {
    if (errors_->empty()) {
        *errors_ = "json: cannot read " + std::string(typeName(v)) + " into field " +
                   std::string(key) + " of type " + std::string(want);
    }
    return false;
}

bool Reader::convert(const Value& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return fail(key, v, "string");
    out = v.get<std::string>();
    return true;
}

bool Reader::convert(const Value& v, std::string_view key, bool& out) {
    if (!v.is_boolean()) return fail(key, v, "bool");
    out = v.get<bool>();
    return true;
}

bool Reader::convert(const Value& v, std::string_view key, int64_t& out) {
    // Must be tested first: is_number_integer() is also true for unsigned values, and reading one
    // above the int64_t maximum as signed would wrap to a negative number.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return fail(key, v, "int");
        }
        out = static_cast<int64_t>(u);
        return true;
    }
    // The check goes by how the number is stored, not by its value: 1e3 is held as a double and
    // refused like 1.5.
    if (!v.is_number_integer()) return fail(key, v, "int");
    out = v.get<int64_t>();
    return true;
}

bool Reader::convert(const Value& v, std::string_view key, int& out) {
    int64_t wide = 0;
    // A failure here has already been recorded by the wider overload. 99999999999 passes it and is
    // refused by the range check below.
    if (!convert(v, key, wide)) return false;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        return fail(key, v, "int");
    }
    out = static_cast<int>(wide);
    return true;
}

bool Reader::convert(const Value& v, std::string_view key, uint64_t& out) {
    // The parser stores whole numbers without a minus sign as unsigned, so a negative one fails
    // here instead of wrapping.
    if (!v.is_number_unsigned()) return fail(key, v, "uint");
    out = v.get<uint64_t>();
    return true;
}

bool Reader::convert(const Value& v, std::string_view key, double& out) {
    // Whole numbers are accepted too and converted, so 3 reads as 3.0.
    if (!v.is_number()) return fail(key, v, "float");
    out = v.get<double>();
    return true;
}

// For plain scalars, null counts as missing: the result is false, no error is recorded and out
// keeps its default. The optional, vector and map overloads instead treat null as a present value
// that empties the target.
#define TW_JSON_SCALAR_GET(T)                        \
    bool Reader::get(std::string_view key, T& out) { \
        const Value* v = find(key);                  \
        if (!v || v->is_null()) return false;        \
        return convert(*v, key, out);                \
    }
TW_JSON_SCALAR_GET(std::string)
TW_JSON_SCALAR_GET(bool)
TW_JSON_SCALAR_GET(int)
TW_JSON_SCALAR_GET(int64_t)
TW_JSON_SCALAR_GET(uint64_t)
TW_JSON_SCALAR_GET(double)
#undef TW_JSON_SCALAR_GET

bool Reader::get(std::string_view key, std::map<std::string, std::string>& out) {
    const Value* v = find(key);
    if (!v) return false;
    if (v->is_null()) {
        out.clear();
        return true;
    }
    if (!v->is_object()) return fail(key, *v, "object");
    // Filled on the side and moved to out only when every member was readable, so a failure leaves
    // out as it was.
    std::map<std::string, std::string> tmp;
    for (auto it = v->begin(); it != v->end(); ++it) {
        // The entry is created before the null check, so {"b":null} gives "b" with an empty string
        // rather than no entry. Member names are kept exactly as written; only the field's own key
        // ignores case.
        std::string& slot = tmp[it.key()];
        if (!it.value().is_null() && !convert(it.value(), key, slot)) return false;
    }
    out = std::move(tmp);
    return true;
}

// Always returns a usable reader, so callers can chain get() without checking. A wrong type shows
// up in the shared status() instead.
Reader Reader::object(std::string_view key) {
    const Value* v = find(key);
    if (!v || v->is_null()) return Reader(nullptr, errors_);
    if (!v->is_object()) {
        fail(key, *v, "object");
        return Reader(nullptr, errors_);
    }
    return Reader(v, errors_);
}

std::vector<Reader> Reader::objects(std::string_view key) {
    std::vector<Reader> out;
    const Value* v = find(key);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
        fail(key, *v, "array");
        return out;
    }
    for (const auto& e : *v) {
        if (e.is_null()) {
            // A null element keeps its place as a reader without keys, so positions in the list
            // still match the array.
            out.push_back(Reader(nullptr, errors_));
        } else if (!e.is_object()) {
            fail(key, e, "object");
            // One element of the wrong type discards the readers already collected; the caller
            // never gets part of a list.
            return {};
        } else {
            // Points into the document itself, so the value given to the first reader must outlive
            // these too.
            out.push_back(Reader(&e, errors_));
        }
    }
    return out;
}

}  // namespace tw::server::json
