// The state and the steps of one local run behind ProbeLoop: resolution, the family filter,
// endpoint selection, the kept sockets, the probers of every profile and the pacing. It is
// shared with the run's coroutine, so a ProbeLoop that goes away mid-run leaves nothing behind
// that a waiting probe could still touch.
#pragma once

#include <qcoro/qcorotask.h>
#include <QHostAddress>
#include <QTcpSocket>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/metrics/endpoint_selection.hpp"
#include "app/models/json.hpp"
#include "app/probe/pipes.hpp"
#include "app/probe/probe_loop.hpp"
#include "app/probe/probe_request.hpp"
#include "app/probe/socket_errors.hpp"
#include "app/probe/wakeup.hpp"
#include "core/dns_codec.hpp"
#include "core/outcome.hpp"
#include "core/result.hpp"

namespace tw::app {

class HttpHelperSession;

// Result of opening a TCP connection over the resolved candidates.
struct TcpOpen {
    std::unique_ptr<QTcpSocket> socket;  // none exactly when `failure` is set
    std::optional<QHostAddress> address;
    std::chrono::nanoseconds connectTime{0};  // of the successful candidate alone
    std::optional<core::Outcome> failure;
    std::string fallback;  // the sentence about candidates that failed first, or ""
    int failed = 0;        // candidates that failed first
};

// The profiles whose candidates are chosen by endpoint selection, one per probe.
bool usesDatagram(const std::string& profileId);

// The request line the helper receives for one probe of `request`.
Json httpRequestJson(const ProbeRequest& request);

class LoopEngine : public std::enable_shared_from_this<LoopEngine> {
  public:
    using Addresses = std::vector<QHostAddress>;
    using Resolver = std::function<QCoro::Task<core::Result<Addresses>>(std::string)>;

    // How long a name lookup may take.
    static constexpr std::chrono::seconds lookupLimit{5};

    LoopEngine(ProbeLoop::AddressCallback onAddress, ProbeLoop::ResolvedCallback onResolved);
    ~LoopEngine();

    // The run of ProbeLoop::run.
    QCoro::Task<void> run(ProbeLoop::StopCheck isStopped, ProbeLoop::SampleCallback onSample,
                          ProbeRequest request);
    // Closes the helper session, then the TCP pipe, then the UDP pipe, and wakes a waiting step.
    void close();
    // The owning ProbeLoop is gone: no more callbacks, everything closed, the run ends.
    void abandon();

    // The system resolver unless a test puts another in place.
    Resolver resolver;
    // How long an HTTP probe waits for the helper's reply.
    std::chrono::milliseconds helperReplyLimit{std::chrono::seconds(20)};

    // ---- steps (the run uses them; tests may call them on their own)

    // Polled between steps; set by run, or by a test before calling a step directly.
    void setStopCheck(ProbeLoop::StopCheck isStopped) { isStopped_ = std::move(isStopped); }
    bool stopped() const;
    void setFamilies(bool allowIPv4, bool allowIPv6);

    // One attempt; none when the run was stopped during a failed attempt.
    QCoro::Task<std::optional<core::Outcome>> once(const ProbeRequest& request);
    QCoro::Task<core::Outcome> dispatch(const ProbeRequest& request);
    // The usable addresses of the target, resolved once per run; throws SocketError.
    QCoro::Task<Addresses> addresses(const std::string& target);
    // The datagram socket aimed at the selected candidate; throws SocketError.
    QCoro::Task<std::shared_ptr<UdpPipe>> datagram(const ProbeRequest& request);
    QCoro::Task<TcpOpen> openTcp(const ProbeRequest& request);
    void announce(const QHostAddress& address);
    void dropUdp();
    void dropTcp();

    // ---- probers, one per profile
    QCoro::Task<core::Outcome> twTcp(const ProbeRequest& request);
    QCoro::Task<core::Outcome> twUdp(const ProbeRequest& request);
    QCoro::Task<core::Outcome> tcpConnect(const ProbeRequest& request);
    QCoro::Task<core::Outcome> udpQuery(const ProbeRequest& request);
    QCoro::Task<core::Outcome> dns(const ProbeRequest& request);
    QCoro::Task<core::Outcome> java(const ProbeRequest& request);
    QCoro::Task<core::Outcome> bedrock(const ProbeRequest& request);
    QCoro::Task<core::Outcome> httpProbe(const ProbeRequest& request);

    std::uint32_t echoSequence() const { return echoSeq_; }
    std::uint64_t clientId() const { return clientId_; }

  private:
    struct ConnectAttempt {
        std::unique_ptr<QTcpSocket> socket;
        std::optional<SocketError> error;
        std::chrono::nanoseconds took{0};
    };
    QCoro::Task<ConnectAttempt> connectTcp(const QHostAddress& address, int port,
                                           std::chrono::nanoseconds timeout);
    // Waits for `duration` unless the run is stopped or closed first.
    QCoro::Task<void> pause(std::chrono::nanoseconds duration);
    // The encoded echo request carrying the next sequence number.
    QByteArray echoRequest(const ProbeRequest& request);
    // Whether a datagram is the echo reply to `sequence`; sets `invalidSeen` for one that
    // does not decode or is not a reply.
    static bool isEchoReply(const Arrival& item, std::uint32_t sequence, bool& invalidSeen);

    ProbeLoop::AddressCallback onAddress_;
    ProbeLoop::ResolvedCallback onResolved_;
    ProbeLoop::StopCheck isStopped_;
    bool abandoned_ = false;
    int closeCount_ = 0;  // advanced by every close(), so a waiting step notices it
    Wakeup wake_;         // the loop's own waits: connecting and pacing

    std::shared_ptr<TcpPipe> tcpPipe_;
    QHostAddress tcpAddress_;
    std::shared_ptr<UdpPipe> udpPipe_;
    std::optional<EndpointPicker> picker_;
    std::optional<SelectionLedger> ledger_;
    std::optional<QHostAddress> announced_;
    std::optional<Addresses> addressesCache_;
    std::uint32_t echoSeq_ = 0;
    core::dns::IdCounter dnsIds_{core::Side::app};
    std::uint64_t clientId_;
    bool allowIPv4_ = true;
    bool allowIPv6_ = true;
    std::shared_ptr<HttpHelperSession> helper_;
};

// Wall-clock microseconds since the Unix epoch.
std::uint64_t unixMicros();

}  // namespace tw::app
