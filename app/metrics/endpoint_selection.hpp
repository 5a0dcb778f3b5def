// Endpoint selection of local datagram runs: which resolved address the next probe goes to,
// and which outcomes of addresses that were only being tried stay out of the statistics. The
// rules are the shared ones; this is their form over Qt's addresses.
#pragma once

#include <QHostAddress>
#include <cstddef>
#include <vector>

#include "core/endpoint_picker.hpp"
#include "core/result.hpp"
#include "core/selection_ledger.hpp"

namespace tw::app {

// A required argument was missing or empty; the message names it.
inline constexpr core::ErrorKind errInvalidArgument{"invalid argument"};

class EndpointPicker {
  public:
    // Misses tolerated at a candidate that has answered.
    static constexpr int sticky = core::EndpointPicker<QHostAddress>::sticky;

    // Fails for an empty list: there is nothing to pick from.
    static core::Result<EndpointPicker> create(std::vector<QHostAddress> candidates);

    const std::vector<QHostAddress>& candidates() const { return picker_.ips(); }
    std::size_t index() const { return picker_.index(); }
    int misses() const { return picker_.misses(); }
    bool locked() const { return picker_.locked(); }
    const QHostAddress& current() const { return picker_.ips()[picker_.index()]; }

    // Records whether the current candidate responded; true when the candidate changed.
    bool record(bool responded) { return picker_.record(responded); }

    core::EndpointPicker<QHostAddress>& shared() { return picker_; }

  private:
    explicit EndpointPicker(std::vector<QHostAddress> candidates)
        : picker_(std::move(candidates)) {}

    core::EndpointPicker<QHostAddress> picker_;
};

using SelectionLedger = core::SelectionLedger;
using SelectionDecision = core::SelectionDecision;
using SelectionRound = core::SelectionRound;

// One datagram round of a local run: the picker records the outcome, the ledger decides what to
// commit, and a measured candidate that was just left sends the ledger back to selecting.
inline SelectionRound selectDatagramRound(EndpointPicker& picker, SelectionLedger& ledger,
                                          core::Outcome outcome) {
    return core::selectDatagramRound(picker.shared(), ledger, std::move(outcome));
}

}  // namespace tw::app
