// The update check: the latest release of the preferred source (else the other one), whether it
// is newer than this version, and which of its packages fits this machine.
#pragma once

#include <qcoro/qcorotask.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/update/release_offer.hpp"
#include "app/update/update_source.hpp"

namespace tw::app {

class CancelToken;

enum class SourceFailure { down, rate };
using LatestOutcome = std::variant<UpdateCheck, SourceFailure>;

// What the screens get: a message for the user and, when there is something to install, the
// offer.
struct UpdateResult {
    std::string message;
    std::optional<UpdateOffer> offer;
};

// Which source answered, and why the preferred one did not when the other had to.
std::string sourceClause(bool fellBack, SourceFailure preferredFailure, UpdateSource answering);
// The check's message with the source clause in full-width brackets.
std::string withSource(const UpdateCheck& check, std::string_view clause);

QCoro::Task<LatestOutcome> readLatest(std::string arch, std::string os, std::string endpoint,
                                      std::shared_ptr<CancelToken> cancel);
QCoro::Task<UpdateCheck> findUpdate(std::string arch, std::string os, UpdateEndpoints endpoints,
                                    UpdateSource preferred, std::shared_ptr<CancelToken> cancel);

}  // namespace tw::app
