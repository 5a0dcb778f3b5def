// Name resolution of local runs, and the test for the fake addresses that local proxy tools
// hand out instead of a target's real address.
#pragma once

#include <qcoro/qcorotask.h>
#include <QHostAddress>
#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tw::app {

// The system resolver failed or found nothing; the message is the resolver's own text (for an
// empty answer "Failed host lookup").
inline constexpr core::ErrorKind errHostLookup{"Failed host lookup"};

// The addresses of `host` in the resolver's order without duplicates; an address literal is
// returned as it is without asking the resolver. With a positive `limit` a lookup that takes
// longer fails with a message containing "timed out".
QCoro::Task<core::Result<std::vector<QHostAddress>>> lookupAll(
    std::string host, std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

// The resolver's answer cleaned up: the first of equal addresses (same family and text) kept.
std::vector<QHostAddress> withoutDuplicates(const QList<QHostAddress>& addresses);

// True for IPv4 addresses in 198.18.0.0/15, the range proxy tools answer with.
bool isClashFakeIp(const QHostAddress& address);

}  // namespace tw::app
