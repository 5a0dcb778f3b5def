// The failures that end a run with a message of their own: each carries one Chinese sentence
// that the screens show unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace tw::app {

// A failure whose message is meant for the user as it stands (UTF-8).
class MessageError : public std::runtime_error {
  public:
    explicit MessageError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A remote run failed: the node or center refused, broke off, or could not be reached.
class RemoteException : public MessageError {
    using MessageError::MessageError;
};

// The HTTP helper program is missing or could not be started: the local HTTP run cannot start.
class LocalHttpHelperException : public MessageError {
    using MessageError::MessageError;
};

}  // namespace tw::app
