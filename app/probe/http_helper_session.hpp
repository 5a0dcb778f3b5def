// The desktop side of helper mode: tidewell-reflector started as a child process, one JSON
// request line per HTTP probe, one reply line back.
#pragma once

#include <qcoro/qcorotask.h>
#include <optional>
#include <string>

namespace tw::app {

// The helper program: TW_PROBE_HELPER when it names an existing file, else tidewell-reflector
// (or tidewell-helper) beside the application; none when there is none.
std::optional<std::string> locateProbeHelper();

// Why a local HTTP run cannot start (the helper is missing or does not start), or none.
QCoro::Task<std::optional<std::string>> localHttpBlockedReason();

// (HttpHelperSession and outcomeFromHelper are declared below by the implementation)

}  // namespace tw::app
