// The one JSON writer every server answer goes through, and the lenient reader for request
// bodies, helper lines and configuration files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace tw::server::json {

// Objects built from maps: keys come out sorted.
using Map = nlohmann::json;
// Objects built from records: keys come out in the order they were set.
using Record = nlohmann::ordered_json;
// What the reader produces; document order is kept so the last of duplicate keys wins.
using Value = nlohmann::ordered_json;

inline constexpr std::string_view contentType = "application/json; charset=utf-8";
// Request bodies are read up to this size; configuration files up to fileLimit.
inline constexpr size_t bodyLimit = 65536;
inline constexpr size_t fileLimit = 1 << 20;

// Compact JSON with "<", ">" and "&" escaped as \u003c, \u003e and \u0026, invalid UTF-8
// replaced by U+FFFD, and a trailing line feed.
std::string write(const Map& value);
std::string write(const Record& value);
// The same without the line feed, for embedding (an event stream's data line).
std::string writeCompact(const Map& value);
std::string writeCompact(const Record& value);

// The first JSON value of `text`; whatever follows it is not looked at. Only the first `limit`
// bytes are read: a value that does not end within them fails as too large.
core::Result<Value> readFirst(std::string_view text, size_t limit = bodyLimit);

// The whole of `text` must be one JSON value, with nothing but white space after it.
core::Result<Value> readExactly(std::string_view text, size_t limit = bodyLimit);

// Reads the fields of one object leniently: keys match without regard to letter case (the
// last matching key in the document wins), unknown keys are ignored, missing keys and nulls
// leave the target as it was. A value of the wrong JSON type is recorded as an error, which
// nested readers share, so one status() tells whether the whole value was readable.
class Reader {
  public:
    // `value` must be an object or null (null reads as an object with every key missing);
    // anything else is an error. The reader keeps a pointer: `value` must outlive it.
    explicit Reader(const Value& value);

    // Each returns true when the key was present with a value of the right type and `out` was
    // set. Integers must be whole numbers within the target's range.
    bool get(std::string_view key, std::string& out);
    bool get(std::string_view key, bool& out);
    bool get(std::string_view key, int& out);
    bool get(std::string_view key, int64_t& out);
    bool get(std::string_view key, uint64_t& out);
    bool get(std::string_view key, double& out);

    // As above; a JSON null resets `out` to empty and counts as present.
    template <class T>
    bool get(std::string_view key, std::optional<T>& out) {
        const Value* v = find(key);
        if (!v) return false;
        if (v->is_null()) {
            out.reset();
            return true;
        }
        T tmp{};
        if (!convert(*v, key, tmp)) return false;
        out = std::move(tmp);
        return true;
    }

    // An array of scalars; null empties the list. One element of the wrong type fails it all.
    template <class T>
    bool get(std::string_view key, std::vector<T>& out) {
        const Value* v = find(key);
        if (!v) return false;
        if (v->is_null()) {
            out.clear();
            return true;
        }
        if (!v->is_array()) return fail(key, *v, "array");
        std::vector<T> tmp;
        tmp.reserve(v->size());
        for (const auto& e : *v) {
            T item{};
            if (!convert(e, key, item)) return false;
            tmp.push_back(std::move(item));
        }
        out = std::move(tmp);
        return true;
    }

    // An object of strings (a detail map); null empties it.
    bool get(std::string_view key, std::map<std::string, std::string>& out);

    // A nested object; a missing key or null gives a reader with every key missing.
    Reader object(std::string_view key);
    // An array of objects; a missing key or null gives an empty list.
    std::vector<Reader> objects(std::string_view key);

    // The raw value of a key (last case-insensitive match), or null when missing.
    const Value* find(std::string_view key) const;

    // Whether everything read so far had the right type; the first error otherwise.
    core::Status status() const;
    bool ok() const { return errors_->empty(); }

  private:
    Reader(const Value* value, std::shared_ptr<std::string> errors);

    bool convert(const Value& v, std::string_view key, std::string& out);
    bool convert(const Value& v, std::string_view key, bool& out);
    bool convert(const Value& v, std::string_view key, int& out);
    bool convert(const Value& v, std::string_view key, int64_t& out);
    bool convert(const Value& v, std::string_view key, uint64_t& out);
    bool convert(const Value& v, std::string_view key, double& out);
    bool fail(std::string_view key, const Value& v, std::string_view want);

    const Value* value_ = nullptr;  // an object, or null for "every key missing"
    std::shared_ptr<std::string> errors_;
};

// Whether a document key names a field: equal after Unicode simple case folding.
bool keyMatches(std::string_view documentKey, std::string_view field);

}  // namespace tw::server::json
