// Byte helpers the protocol codecs share: big-endian numbers and text taken from the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tw::core {

// Appends v big-endian in `bytes` bytes (1 to 8).
void appendBE(std::vector<uint8_t>& out, uint64_t v, std::size_t bytes);

// Reads `bytes` bytes (1 to 8) at p as a big-endian number.
uint64_t readBE(const uint8_t* p, std::size_t bytes);

// Wire bytes as UTF-8 text, each malformed byte replaced by U+FFFD, so the text can always be
// shown and written as JSON.
std::string utf8Lossy(std::span<const uint8_t> bytes);

}  // namespace tw::core
