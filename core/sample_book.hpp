// The running tally of one probe run's outcomes and the summary it gives after each one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/latency_stats.hpp"
#include "core/outcome.hpp"
#include "core/summary_msg.hpp"

namespace tw::core {

// Smoothed variation of successive round-trip times (gain 1/16, as RTP's interarrival jitter).
struct Jitter {
    bool has = false;  // a first round-trip time has been seen
    double last = 0;   // the previous round-trip time, ms
    double value = 0;  // the smoothed jitter, ms

    // Feeds one round-trip time in milliseconds.
    void feed(double ms);
};

// Which percentages a profile's summary carries.
enum class PercentRule {
    echo,        // tw-tcp, tw-udp: probe loss over timeouts and answers
    connection,  // http, tcp-connect, minecraft-java: failures over every decided outcome
    datagram,    // every other profile: failures without timeouts and unknowns, plus unknowns
};

// The rule for a profile id; unknown ids get the datagram rule.
PercentRule percentRuleOf(std::string_view profile);

// One book per run; used by one task only. Summaries share nothing mutable with it.
class SampleBook {
  public:
    // An empty book for a run of `profile`.
    explicit SampleBook(std::string profile);

    // Books one finished outcome.
    void add(const Outcome& o);
    // The statistics as they stand; cheap on long runs (no re-sorting of the times).
    SummaryMsg summary() const;

    // The profile id the book was made for (it selects the percentages).
    const std::string& profile() const { return profile_; }
    // Outcomes booked.
    std::int64_t sent() const { return sent_; }
    // Outcomes booked whose probe finished (every booked one).
    std::int64_t completed() const { return completed_; }
    // Outcomes with status "ok".
    std::int64_t okCount() const { return ok_; }
    // Failures since the last "ok" ("unknown" neither counts nor resets).
    std::int64_t consecutiveFailures() const { return consecutive_; }
    // Round-trip time of the latest "ok" outcome that had one.
    const std::optional<double>& lastRttMs() const { return lastRttMs_; }
    // The smoothed jitter state.
    const Jitter& jitter() const { return jitter_; }
    // Every "ok" round-trip time so far, in ascending order.
    const SortedRtts& rtts() const { return rtts_; }
    // The latest non-empty note.
    const std::string& lastNote() const { return lastNote_; }
    // Union of all details so far (later values win); null until the first non-empty detail.
    const DetailPtr& detail() const { return detail_; }

  private:
    std::string profile_;
    PercentRule rule_;
    std::int64_t sent_ = 0;
    std::int64_t completed_ = 0;
    std::int64_t ok_ = 0;
    std::int64_t timeout_ = 0;
    std::int64_t unknown_ = 0;
    std::int64_t refused_ = 0;
    std::int64_t dns_ = 0;
    std::int64_t protocol_ = 0;
    std::int64_t other_ = 0;
    std::int64_t reconnect_ = 0;
    std::int64_t consecutive_ = 0;
    std::optional<double> lastRttMs_;
    Jitter jitter_;
    SortedRtts rtts_;
    std::int64_t selectionSkipped_ = 0;
    std::string lastNote_;
    // Replaced, never changed in place, so summaries can keep the map they were given.
    DetailPtr detail_;
};

}  // namespace tw::core
