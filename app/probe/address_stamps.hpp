// The facts a local outcome carries about the address it used: the address and its family,
// and the sentence about candidates that failed before it.
#pragma once

#include <QHostAddress>
#include <optional>
#include <span>
#include <string>

#include "core/outcome.hpp"

namespace tw::app {

// "IPv6" for an IPv6 address, "IPv4" otherwise.
std::string familyText(const QHostAddress& address);

// A copy whose detail gains "address" and "family".
core::Outcome stampAddress(core::Outcome outcome, const QHostAddress& address);

// The outcome unchanged when there is nothing to add; otherwise a copy with "address" and
// "family" (given an address), "fallback" (given a text) and `skipped` as its count of
// candidates left out of the statistics.
core::Outcome withUsed(core::Outcome outcome, const std::optional<QHostAddress>& address,
                       const std::string& fallbackText, int skipped);

// Whether `data` begins with every byte of `expected` (the caller checks the length first).
bool prefix(std::span<const std::uint8_t> data, std::span<const std::uint8_t> expected);

}  // namespace tw::app
