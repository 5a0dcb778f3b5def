// The game-server probers: Minecraft Java Edition status and ping over a fresh connection, and
// the RakNet unconnected ping of Bedrock Edition over the selected datagram socket.
#include "app/probe/address_stamps.hpp"
#include "app/probe/format_error.hpp"
#include "app/probe/loop_engine.hpp"
#include "core/minecraft_codec.hpp"
#include "core/raknet_codec.hpp"
#include "core/reply_check.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace st = core::status;
namespace kd = core::kind;
namespace mc = core::minecraft;
using core::outcomeOf;

namespace {

// Queries game servers by sending a ping that carries a timestamp and passing what comes back to
// the codecs, which decide the outcome. The Java exchange opens its own connection and runs in a
// fixed order, handshake with status request, status reply, ping, pong, using one BytePipe for
// both replies. The Bedrock exchange sends a single datagram and offers each arrival to a PongWait
// until one settles the result. Both check for a stop after waiting, before they judge the reply.
QByteArray asBytes(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// A write that did not go through: the socket's failure, or a time-out when it reported none.
SocketError writeFailure(const QTcpSocket& socket) {
    if (socket.state() == QAbstractSocket::ConnectedState) return SocketError("write timed out");
    return SocketError::of(socket);
}

// Closes the status connection however the exchange ends.
struct ClosingSocket {
    // Owning the socket here means that the exceptions thrown in the exchange close it too.
    // abort() drops the connection at once, without waiting for unsent data.
    std::unique_ptr<QTcpSocket> socket;
    ~ClosingSocket() {
        if (socket) socket->abort();
    }
};

}  // namespace

QCoro::Task<core::Outcome> LoopEngine::java(const ProbeRequest& request) {
    TcpOpen open = co_await openTcp(request);
    if (open.failure) co_return std::move(*open.failure);
    ClosingSocket connection{std::move(open.socket)};
    QTcpSocket& socket = *connection.socket;
    BytePipe pipe(socket);  // declared after the socket: it stops listening first
    // Puts the same address facts on every outcome after the connection opened, failures included.
    auto used = [&](core::Outcome o) {
        return withUsed(std::move(o), open.address, open.fallback, open.failed);
    };

    const std::string host(core::trimSpace(request.target));
    QByteArray hello = asBytes(mc::javaHandshake(host, static_cast<std::uint16_t>(request.port)));
    // Handshake and status request go out in a single write, as the server answers only the
    // request.
    hello += asBytes(mc::javaStatusRequest());
    if (!co_await flushWrite(socket, hello, SteadyClock::now() + request.timeout))
        throw writeFailure(socket);

    auto status = co_await pipe.nextPacket(request.timeout);
    if (stopped()) co_return used(outcomeOf(st::timeout, kd::connect, "已停止"));
    // Stays empty when no packet came, so that statusText judges silence as well as content.
    std::optional<std::vector<std::uint8_t>> body;
    if (status) body = std::move(status->body);
    auto text = mc::statusText(body, core::Side::app);
    // Two kinds of failure: an empty result throws, while a result that isn't ok holds an ordinary
    // outcome to return.
    if (!text) throw FormatError("varint");
    if (!text->ok()) co_return used(std::move(text->failure));
    auto facts = mc::minecraftStatusDetail(*text->value, core::Side::app);
    if (!facts) throw FormatError("status json");
    auto detail = std::make_shared<const core::Detail>(std::move(facts).value());

    const std::uint64_t value = unixMicros();
    // The round trip is measured from here, not from `value`, which only ties the pong to this
    // ping. It includes the time the write takes.
    const auto sentAt = SteadyClock::now();
    if (!co_await flushWrite(socket, asBytes(mc::javaPing(value)),
                             SteadyClock::now() + request.timeout))
        throw writeFailure(socket);
    auto pong = co_await pipe.nextPacket(request.timeout);
    if (stopped()) co_return used(outcomeOf(st::timeout, kd::connect, "已停止"));
    std::optional<std::vector<std::uint8_t>> pongBody;
    // Stays zero without a pong; pongOutcome then gets an empty body with it.
    std::chrono::nanoseconds rtt{0};
    if (pong) {
        rtt = roundTrip(sentAt, pong->at);
        pongBody = std::move(pong->body);
    }
    co_return used(mc::pongOutcome(pongBody, value, rtt, std::move(detail)));
}

QCoro::Task<core::Outcome> LoopEngine::bedrock(const ProbeRequest& request) {
    namespace rak = core::raknet;
    const auto pipe = co_await datagram(request);
    const std::uint64_t timestamp = unixMicros();
    // Gets the same timestamp as the ping below, so the two must not be read from the clock
    // separately.
    rak::PongWait wait(timestamp);
    std::optional<core::Outcome> answer;
    const auto sentAt = SteadyClock::now();
    pipe->send(asBytes(rak::unconnectedPing(timestamp, clientId_)), request.port);
    // The result is taken from `answer`, not from the awaited value. An arrival for which offer()
    // returns nothing leaves it empty, and the wait goes on within the same time limit.
    co_await pipe->waitMatch(request.timeout, [&](const Arrival& item) {
        answer = wait.offer(item.view(), roundTrip(sentAt, item.at));
        return answer.has_value();
    });
    // Comes first, so a stop wins even over an answer that has already arrived.
    if (stopped()) co_return wait.end(core::WaitEnd::stopped);
    if (!answer) co_return wait.end(core::WaitEnd::silent);
    co_return std::move(*answer);
}

}  // namespace tw::app
