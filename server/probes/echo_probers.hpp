// Probers of the echo profiles against a reflector of this system.
#pragma once

#include <array>
#include <memory>

#include "server/probes/prober.hpp"

namespace tw::server {

// An echo request of the given probe size (clamped to 62..1400 bytes) with zero payload bytes.
std::vector<uint8_t> twPacket(uint32_t seq, int size, const core::echo::TokenField& token);

// tw-tcp: one connection kept for the job and dialled again after it breaks.
class twTCP : public prober {
  public:
    explicit twTCP(jobSpec spec);
    ~twTCP() override;
    core::Status Close() override;
    awaitable<Outcome> Probe(const Context& ctx) override;

  private:
    awaitable<core::Result<bool>> fill(const Context& ctx,
                                       std::chrono::steady_clock::time_point until, std::size_t n);
    jobSpec spec_;
    std::unique_ptr<asio::ip::tcp::socket> conn_;
    std::array<uint8_t, core::echo::maxPacketSize> buf_{};
    std::size_t start_ = 0, end_ = 0;
    uint32_t seq_ = 0;
};

// tw-udp: one datagram socket kept while the selected address stays the same.
class twUDP : public prober {
  public:
    explicit twUDP(jobSpec spec);
    ~twUDP() override;
    core::Status Close() override;
    awaitable<Outcome> Probe(const Context& ctx) override;

  private:
    jobSpec spec_;
    std::unique_ptr<asio::ip::udp::socket> sock_;
    uint32_t seq_ = 0;
};

}  // namespace tw::server
