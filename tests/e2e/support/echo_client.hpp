// Blocking echo clients for tests and benchmarks: UDP and TCP sockets on loopback with receive
// time limits, and request building.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/echo_packet.hpp"

namespace tw::e2e {

std::vector<uint8_t> echoRequest(uint32_t seq, const std::string& token = "",
                                 size_t payload = 0, uint8_t type = core::echo::typeRequest);

class UdpClient {
public:
    UdpClient(const std::string& host, int port);
    ~UdpClient();
    void send(const std::vector<uint8_t>& data);
    // The next datagram, or nothing within the limit.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int fd_ = -1;
};

class TcpClient {
public:
    TcpClient(const std::string& host, int port);
    ~TcpClient();
    bool connected() const { return fd_ >= 0; }
    void send(const std::vector<uint8_t>& data);
    // Exactly n bytes, or nothing when the stream ends or the limit passes.
    std::optional<std::vector<uint8_t>> receive(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True when the peer closed the connection (read returns end of stream) within the limit.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int fd_ = -1;
};

}  // namespace tw::e2e
