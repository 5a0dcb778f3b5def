// The DNS query a `dns` probe sends, and the judgement of the datagrams that come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/reply_check.hpp"
#include "core/result.hpp"
#include "core/side.hpp"

namespace tw::core::dns {

// Queried when the user gives no name: the reserved documentation domain.
inline constexpr std::string_view defaultName = "example.com";

inline constexpr ErrorKind errLabelTooLong{"label too long"};

inline constexpr std::size_t headerSize = 12;
inline constexpr std::size_t maxLabel = 63;

// A standard recursive query for the A records of `name` (class IN). The name is split at dots;
// empty labels are skipped; a label over 63 bytes fails with errLabelTooLong.
Result<std::vector<uint8_t>> queryMessage(uint16_t id, std::string_view name);

// The outcome when the query cannot be built (server): error/query.
Outcome queryNotBuilt();

// Query ids of one run. Ids wrap from 65535 back to 1, so 0 is never used. The server's first
// query carries 1, the application's carries 2.
class IdCounter {
  public:
    // The server's counter starts at 0, the application's at 1.
    explicit IdCounter(Side side) : last_(side == Side::server ? 0 : 1) {}
    // The id for the next query.
    uint16_t next() {
        last_ = last_ == 65535 ? 1 : static_cast<uint16_t>(last_ + 1);
        return last_;
    }

  private:
    uint16_t last_;
};

// Judges the datagrams read while waiting for the answer to query `id`.
class ReplyWait {
  public:
    // A wait for the answer to the query carrying `id`.
    ReplyWait(uint16_t id, Side side) : id_(id), side_(side) {}

    // One datagram, `rtt` after the query was sent. Returns the outcome that ends the wait, or
    // none to keep reading: another id is ignored. The server ends the wait on a datagram under
    // 12 bytes or a matching one without the response bit; the application only remembers them.
    std::optional<Outcome> offer(std::span<const uint8_t> datagram, std::chrono::nanoseconds rtt);

    // The outcome when the wait ends without a decisive datagram.
    Outcome end(WaitEnd why) const;

    // Whether a malformed datagram was seen (the application's wait).
    bool invalidSeen() const { return invalidSeen_; }

  private:
    uint16_t id_;
    Side side_;
    bool invalidSeen_ = false;
};

}  // namespace tw::core::dns
