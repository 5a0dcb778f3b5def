// Address facts on local outcomes.
#include "app/probe/address_stamps.hpp"

#include <algorithm>

namespace tw::app {

// Adds address facts to an outcome by taking it by value, merging entries into its detail and
// handing it back; withUsed builds on stampAddress, which gets the family from here.
std::string familyText(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv6Protocol ? "IPv6" : "IPv4";
}

core::Outcome stampAddress(core::Outcome outcome, const QHostAddress& address) {
    outcome.Detail = core::withDetail(
        outcome.Detail,
        {{"address", address.toString().toStdString()}, {"family", familyText(address)}});
    return outcome;
}

core::Outcome withUsed(core::Outcome outcome, const std::optional<QHostAddress>& address,
                       const std::string& fallbackText, int skipped) {
    if (!address && fallbackText.empty() && skipped == 0) return outcome;
    if (address) outcome = stampAddress(std::move(outcome), *address);
    if (!fallbackText.empty())
        outcome.Detail = core::withDetail(outcome.Detail, {{"fallback", fallbackText}});
    // Written even when `skipped` is 0, once an address or a fallback text got past the early
    // return.
    outcome.SelectionSkipped = skipped;
    return outcome;
}

bool prefix(std::span<const std::uint8_t> data, std::span<const std::uint8_t> expected) {
    // The size test must come first, since std::equal would otherwise read past the end of `data`.
    return data.size() >= expected.size() &&
           std::equal(expected.begin(), expected.end(), data.begin());
}

}  // namespace tw::app
