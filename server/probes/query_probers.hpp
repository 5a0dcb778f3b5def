// Probers that need nothing but the target service: TCP connect, UDP datagrams, DNS queries,
// and the game-server status exchanges of Minecraft Java and Bedrock.
#pragma once

#include <memory>

#include "core/dns_codec.hpp"
#include "server/probes/prober.hpp"

namespace tw::server {

// tcp-connect: a new connection per probe, closed at once.
class tcpConnect : public prober {
  public:
    explicit tcpConnect(jobSpec spec) : spec_(std::move(spec)) {}
    core::Status Close() override { return {}; }
    awaitable<Outcome> Probe(const Context& ctx) override;

  private:
    jobSpec spec_;
};

// udp-generic (zero bytes of the probe size) and custom-udp (the given payload).
class udpQuery : public prober {
  public:
    udpQuery(jobSpec spec, bool generic) : spec_(std::move(spec)), generic_(generic) {}
    ~udpQuery() override { (void)Close(); }
    core::Status Close() override;
    awaitable<Outcome> Probe(const Context& ctx) override;
    bool generic() const { return generic_; }
    // The datagram one probe sends.
    std::vector<uint8_t> datagram() const;

  private:
    jobSpec spec_;
    bool generic_;
    std::unique_ptr<asio::ip::udp::socket> sock_;
};

// dns: an A query over UDP with ids counting from 1.
class dnsQuery : public prober {
  public:
    explicit dnsQuery(jobSpec spec) : spec_(std::move(spec)) {}
    ~dnsQuery() override { (void)Close(); }
    core::Status Close() override;
    awaitable<Outcome> Probe(const Context& ctx) override;

  private:
    jobSpec spec_;
    std::unique_ptr<asio::ip::udp::socket> sock_;
    core::dns::IdCounter ids_{core::Side::server};
};

// minecraft-java: status and ping over a new connection per probe.
class mcJava : public prober {
  public:
    explicit mcJava(jobSpec spec) : spec_(std::move(spec)) {}
    core::Status Close() override { return {}; }
    awaitable<Outcome> Probe(const Context& ctx) override;

  private:
    jobSpec spec_;
};

// minecraft-bedrock: RakNet unconnected ping over a kept datagram socket.
class mcBedrock : public prober {
  public:
    explicit mcBedrock(jobSpec spec) : spec_(std::move(spec)) {}
    ~mcBedrock() override { (void)Close(); }
    core::Status Close() override;
    awaitable<Outcome> Probe(const Context& ctx) override;
    uint64_t guid() const { return guid_; }

  private:
    jobSpec spec_;
    std::unique_ptr<asio::ip::udp::socket> sock_;
    uint64_t guid_ = 0;
};

}  // namespace tw::server
