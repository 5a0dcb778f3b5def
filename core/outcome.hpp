// The result of one probe attempt, with the fixed vocabulary of statuses, kinds and detail keys
// that both programs produce and read.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace tw::core {

namespace status {
inline constexpr const char* ok = "ok";
inline constexpr const char* timeout = "timeout";
inline constexpr const char* refused = "refused";
inline constexpr const char* dns = "dns";
inline constexpr const char* protocol = "protocol";
inline constexpr const char* unknown = "unknown";
inline constexpr const char* error = "error";
}  // namespace status

namespace kind {
inline constexpr const char* connect = "connect";
inline constexpr const char* probe = "probe";
inline constexpr const char* query = "query";
}  // namespace kind

using Detail = std::map<std::string, std::string>;
// A detail map is never changed once it is part of an outcome; adding keys means copying.
using DetailPtr = std::shared_ptr<const Detail>;

struct Outcome {
    std::string Status;
    std::string Kind;
    std::chrono::nanoseconds Rtt{0};
    bool HasRtt = false;
    std::string Note;
    DetailPtr Detail;  // may be null
    bool Reconnect = false;
    int SelectionSkipped = 0;

    // Rtt in milliseconds as the wire carries it.
    double rttMs() const { return static_cast<double>(Rtt.count()) / 1e6; }
    // A detail value, or empty.
    std::string detail(const std::string& key) const {
        if (!Detail) return {};
        auto it = Detail->find(key);
        return it == Detail->end() ? std::string() : it->second;
    }
};

// A copy of `base` (which may be null) with the given keys set; `base` itself is untouched.
inline DetailPtr withDetail(const DetailPtr& base, std::initializer_list<std::pair<const std::string, std::string>> add) {
    auto copy = base ? std::make_shared<Detail>(*base) : std::make_shared<Detail>();
    for (const auto& [k, v] : add) (*copy)[k] = v;
    return copy;
}

}  // namespace tw::core
