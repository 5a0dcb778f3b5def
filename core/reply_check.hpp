// Small vocabulary for judging probe replies, so probers only move bytes and the verdicts and
// their notes live with the codecs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/outcome.hpp"

namespace tw::core {

// Why a wait for a datagram reply ended without a decisive datagram.
enum class WaitEnd {
    stopped,  // the probe was stopped (context done)
    refused,  // the connected socket reported the port unreachable
    silent,   // the time limit passed (or any other read error)
};

// What a reply check decided: the accepted value, or else the outcome to report.
template <class T>
struct Checked {
    std::optional<T> value;
    Outcome failure;  // meaningful only without a value

    // Whether the reply passed.
    bool ok() const { return value.has_value(); }
    // A passed reply with its value.
    static Checked accept(T v) { return Checked{std::move(v), {}}; }
    // A failed reply with the outcome to report.
    static Checked reject(Outcome o) { return Checked{std::nullopt, std::move(o)}; }
};

// An outcome without a round-trip time.
inline Outcome outcomeOf(const char* st, const char* k, std::string note, DetailPtr detail = {}) {
    Outcome o;
    o.Status = st;
    o.Kind = k;
    o.Note = std::move(note);
    o.Detail = std::move(detail);
    return o;
}

// An "ok" outcome with its round-trip time.
inline Outcome okOutcome(const char* k, std::string note, std::chrono::nanoseconds rtt,
                         DetailPtr detail = {}) {
    Outcome o = outcomeOf(status::ok, k, std::move(note), std::move(detail));
    o.Rtt = rtt;
    o.HasRtt = true;
    return o;
}

}  // namespace tw::core
