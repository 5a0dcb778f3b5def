// The recently probed targets, newest first, as the target history dialog lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json.hpp"

namespace tw::app {

struct TargetEntry {
    std::string host;  // the host, or for `http` the normalised URL
    int port = 0;
    std::string profileId;
    std::string httpUrl;  // `http` only
    std::string method;   // `http` only
    std::int64_t savedAtMs = 0;

    bool operator==(const TargetEntry&) const = default;

    // Identity: entries with equal keys are the same target.
    std::string key() const;
    // Display text, for example "10.0.0.1:19091 · tw-udp" or "https://x/ · HTTP POST".
    std::string label() const;

    Json toJson() const;
    static TargetEntry fromJson(const Json& object);
};

class TargetHistory {
  public:
    static constexpr std::size_t maxEntries = 40;

    TargetHistory() = default;
    explicit TargetHistory(std::vector<TargetEntry> entries);

    const std::vector<TargetEntry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // Blank or broken text gives the empty history; elements that are not objects are skipped.
    static TargetHistory decode(std::string_view text);
    std::string encode() const;

    // The entry first, without older entries of the same key, at most maxEntries.
    TargetHistory add(const TargetEntry& entry) const;
    // Without the entry at `index`; an index outside the list changes nothing.
    TargetHistory removeAt(std::size_t index) const;

    bool operator==(const TargetHistory&) const = default;

  private:
    std::vector<TargetEntry> entries_;
};

}  // namespace tw::app
