// A request that cannot be built or a reply that cannot be read in a way that ends the run
// (a DNS label over 63 bytes, malformed hexadecimal text, a malformed Minecraft VarInt, a status
// text that is not JSON). The message is the short name of what was malformed.
#pragma once

#include <stdexcept>
#include <string>

namespace tw::app {

class FormatError : public std::runtime_error {
  public:
    explicit FormatError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace tw::app
