// Holds back the outcomes of datagram candidates that were only being tried, until some candidate
// answers; both programs run their datagram rounds through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint_picker.hpp"
#include "core/outcome.hpp"

namespace tw::core {

// What one call of SelectionLedger::take decided.
struct SelectionDecision {
    std::vector<Outcome> outcomes;  // to commit now, in order; may be empty
    int dropped = 0;                // held outcomes left out of the statistics for this commit
};

class SelectionLedger {
  public:
    // `candidates`: the picker's address count (1 for a single address without a picker, 0 for
    // none).
    explicit SelectionLedger(int candidates) : candidates_(candidates) {}

    // Number of candidates the ledger was created for.
    int candidates() const { return candidates_; }
    // True once a candidate has answered and outcomes are committed as they come.
    bool measuring() const { return measuring_; }
    // Outcomes held back while selecting, oldest first.
    const std::vector<Outcome>& held() const { return held_; }
    // Goes back to selecting (the picker moved away from the candidate being measured).
    void restartSelection() { measuring_ = false; }

    // Books one outcome and returns the outcomes to commit now.
    SelectionDecision take(Outcome outcome, bool responded);

  private:
    int candidates_;
    bool measuring_ = false;
    std::vector<Outcome> held_;
};

// The "fallback" sentence for a success that follows the held failures of other candidates.
std::string fallbackFromHeld(const std::vector<Outcome>& held, const Outcome& success);

// True for the profiles that try one candidate per probe and hold outcomes while selecting.
bool isDatagramProfile(std::string_view profile);

// The result of one datagram round: what to commit and whether the picker moved on.
struct SelectionRound {
    SelectionDecision decision;
    bool changed = false;  // the picker's current candidate changed; reopen the socket
};

// One datagram round: records the outcome at the picker, passes it through the ledger, and
// returns to selecting when a measured candidate was just left.
template <class Address>
SelectionRound selectDatagramRound(EndpointPicker<Address>& picker, SelectionLedger& ledger,
                                   Outcome outcome) {
    const bool responded = selectionResponded(outcome.Status);
    const bool wasMeasuring = ledger.measuring();
    SelectionRound round;
    round.changed = picker.record(responded);
    round.decision = ledger.take(std::move(outcome), responded);
    if (wasMeasuring && round.changed) ledger.restartSelection();
    return round;
}

}  // namespace tw::core
