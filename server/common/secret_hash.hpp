// The stored form of a secret: "sha256:" and the lowercase hex digest of its bytes.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::server {

std::string sha256Hex(std::string_view data);

std::string hashSecret(std::string_view secret);

// The "-hash-secret" command: hashes the first line of `in` and prints it to `out`.
core::Status printHash(std::istream& in, std::ostream& out);

}  // namespace tw::server
