// Socket failures of local runs and their classification into outcomes: a refused connection,
// a time-out, a name that does not resolve, the loop's own refusals, anything else.
#pragma once

#include <QAbstractSocket>
#include <stdexcept>
#include <string>

#include "core/outcome.hpp"

namespace tw::app {

// A socket operation failed. `code` is the system's error number when one is known (0 when
// not), `systemText` the system's own description.
class SocketError : public std::runtime_error {
  public:
    explicit SocketError(const std::string& message, int code = 0, std::string systemText = {})
        : std::runtime_error(message), code_(code), systemText_(std::move(systemText)) {}

    // The failure a Qt socket reported.
    static SocketError of(const QAbstractSocket& socket);

    std::string message() const { return what(); }
    int code() const { return code_; }
    const std::string& systemText() const { return systemText_; }

  private:
    int code_;
    std::string systemText_;
};

// The system's number for a refused connection on this platform.
int connectionRefusedCode();

// The outcome of a failed socket operation: error/query for the loop's own refusals (the
// message names an address family or a closed state), timeout/connect "连接超时",
// dns/connect "域名无法解析", refused/connect "连接被拒绝", else error/connect "连接失败".
core::Outcome classifySocket(const SocketError& error);

}  // namespace tw::app
