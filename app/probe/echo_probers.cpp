// The echo probers (tw-tcp over the kept connection, tw-udp over the selected datagram socket)
// and the connect-only prober.
#include <algorithm>

#include "app/probe/address_stamps.hpp"
#include "app/probe/loop_engine.hpp"
#include "app/protocol/probe_packet.hpp"
#include "core/echo_packet.hpp"
#include "core/reply_check.hpp"

namespace tw::app {

namespace st = core::status;
namespace kd = core::kind;
using core::okOutcome;
using core::outcomeOf;

// Runs one echo or connect probe per call and turns a reply, silence, a failure or a stop into an
// outcome. Both echo probers build their packet here, which advances echoSeq_, and read that
// counter back right away, before they suspend, so that isEchoReply can pick out their own answer.
// The TCP prober keeps its connection in tcpPipe_ and tcpAddress_ between probes and drops it
// after a failed write or a time-out, while tcpConnect opens a connection and closes it again each
// time.
QByteArray LoopEngine::echoRequest(const ProbeRequest& request) {
    ProbePacket packet;
    packet.version = core::echo::protocolVer;
    packet.type = core::echo::typeRequest;
    packet.sequence = ++echoSeq_;
    // Scaled to nanoseconds for the packet field, though the clock reading has only microsecond
    // steps.
    packet.clientSendUnixNano = unixMicros() * 1000;
    packet.token = encodeToken(request.echoToken);
    // The size is validated with the session; what is out of range fails to encode.
    packet.payload.assign(static_cast<std::size_t>(std::max(
                              request.packetSize - static_cast<int>(core::echo::headerSize), 0)),
                          0);
    const auto bytes = encode(packet);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

bool LoopEngine::isEchoReply(const Arrival& item, std::uint32_t sequence, bool& invalidSeen) {
    try {
        const ProbePacket packet = decode(item.view());
        if (packet.type != core::echo::typeReply) {
            invalidSeen = true;
            return false;
        }
        // A well-formed reply with another sequence, such as a late answer to an earlier probe, is
        // passed over without counting as invalid.
        return packet.sequence == sequence;
    } catch (const ProbePacketException&) {
        invalidSeen = true;
        return false;
    }
}

QCoro::Task<core::Outcome> LoopEngine::twTcp(const ProbeRequest& request) {
    std::string fallback;
    int failed = 0;
    if (!tcpPipe_) {
        TcpOpen open = co_await openTcp(request);
        if (open.failure) {
            core::Outcome o = std::move(*open.failure);
            // A stop is not a connection fault, so it alone leaves the reconnect mark unset.
            if (o.Note != "已停止") o.Reconnect = true;
            co_return o;
        }
        open.socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        tcpPipe_ = std::make_shared<TcpPipe>(std::move(open.socket));
        tcpAddress_ = *open.address;
        // Only the probe that opened the connection reports the fallback and the failed
        // candidates; later probes on the kept connection report none.
        fallback = std::move(open.fallback);
        failed = open.failed;
    }
    // The probe keeps the pipe it started with, whatever close() does meanwhile.
    const auto pipe = tcpPipe_;
    const QHostAddress address = tcpAddress_;
    const QByteArray bytes = echoRequest(request);
    const std::uint32_t sequence = echoSeq_;

    if (!co_await pipe->write(bytes, SteadyClock::now() + request.timeout)) {
        // The member may have changed while this coroutine was suspended, so only the pipe this
        // probe used is dropped.
        if (tcpPipe_ == pipe) dropTcp();
        core::Outcome o = outcomeOf(st::error, kd::connect, "发送失败，连接将重连");
        o.Reconnect = true;
        co_return o;
    }
    // Taken after the write completes, so time spent waiting to write is not part of the round
    // trip.
    const auto sentAt = SteadyClock::now();
    // Needed only to satisfy isEchoReply: over TCP, an invalid packet followed by silence is still
    // reported as a time-out.
    bool ignored = false;
    auto reply = co_await pipe->waitMatch(
        request.timeout, [&](const Arrival& item) { return isEchoReply(item, sequence, ignored); });
    // Checked before the reply, so a stopped probe is reported as stopped and leaves the
    // connection in place.
    if (stopped()) co_return outcomeOf(st::timeout, kd::connect, "已停止");
    if (!reply) {
        if (tcpPipe_ == pipe) dropTcp();
        co_return withUsed(
            outcomeOf(st::timeout, kd::probe,
                      "已发出探测，超时前没有收到回显。TCP 会重传，这不是已证实的物理丢包"),
            address, fallback, failed);
    }
    co_return withUsed(okOutcome(kd::probe, "收到回显", roundTrip(sentAt, reply->at)), address,
                       fallback, failed);
}

QCoro::Task<core::Outcome> LoopEngine::twUdp(const ProbeRequest& request) {
    const auto pipe = co_await datagram(request);
    const QByteArray bytes = echoRequest(request);
    const std::uint32_t sequence = echoSeq_;
    bool invalidSeen = false;
    // Taken before the send, unlike in twTcp, so the round trip includes the send call.
    const auto sentAt = SteadyClock::now();
    pipe->send(bytes, request.port);
    auto reply = co_await pipe->waitMatch(request.timeout, [&](const Arrival& item) {
        return isEchoReply(item, sequence, invalidSeen);
    });
    if (stopped()) co_return outcomeOf(st::unknown, kd::query, "已停止");
    if (!reply) {
        // Matters only when no valid echo came: a bad packet followed by the right reply still
        // counts as a success.
        if (invalidSeen) co_return outcomeOf(st::protocol, kd::probe, "收到的 UDP 包不是有效回显");
        co_return outcomeOf(st::timeout, kd::probe,
                            "未收到回显。这是探测没有应答，不是网卡上的物理丢包计数");
    }
    co_return okOutcome(kd::probe, "收到回显", roundTrip(sentAt, reply->at));
}

QCoro::Task<core::Outcome> LoopEngine::tcpConnect(const ProbeRequest& request) {
    TcpOpen open = co_await openTcp(request);
    if (open.failure) co_return std::move(*open.failure);
    // The time reported below was measured by openTcp, so closing here does not affect it.
    open.socket->close();
    open.socket.reset();
    if (stopped()) co_return outcomeOf(st::timeout, kd::connect, "已停止");
    co_return withUsed(okOutcome(kd::connect, "TCP 已连通", open.connectTime), open.address,
                       open.fallback, open.failed);
}

}  // namespace tw::app
