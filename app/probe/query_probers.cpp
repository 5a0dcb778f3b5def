// The datagram query probers: any answer (udp-generic), a given payload with an optional
// expected prefix (custom-udp), and a DNS query.
#include <algorithm>

#include "app/probe/address_stamps.hpp"
#include "app/probe/format_error.hpp"
#include "app/probe/loop_engine.hpp"
#include "core/dns_codec.hpp"
#include "core/hex.hpp"
#include "core/reply_check.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace st = core::status;
namespace kd = core::kind;
using core::okOutcome;
using core::outcomeOf;

namespace {

// Sends one UDP datagram per probe and turns what comes back, or the silence, into an outcome.
// Both probers take the send time just before sending, then suspend in waitMatch, whose predicate
// decides which arrival ends the wait. The stop flag is read before the answer afterwards, so a
// stopped run reports the stop and not a silence. Malformed request text throws FormatError before
// a datagram is sent.
constexpr int maxDatagram = 1400;

std::vector<std::uint8_t> hexBytes(const std::string& text) {
    auto bytes = core::decodeHex(text, core::Side::app);
    if (!bytes) throw FormatError("hex");
    return std::move(bytes).value();
}

QByteArray asBytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

}  // namespace

QCoro::Task<core::Outcome> LoopEngine::udpQuery(const ProbeRequest& request) {
    const auto pipe = co_await datagram(request);
    QByteArray payload;
    std::vector<std::uint8_t> expected;
    if (request.profileId == "udp-generic") {
        // The size is forced into 1 to 1400 zero bytes: a packetSize of 0 or -5 sends one byte,
        // and 5000 sends 1400.
        payload = QByteArray(std::clamp(request.packetSize, 1, maxDatagram), '\0');
    } else {
        payload = asBytes(hexBytes(request.payloadHex));
        // A blank expectation leaves the vector empty, which switches the prefix test below off.
        if (!core::trimSpace(request.expectHex).empty()) expected = hexBytes(request.expectHex);
    }
    const auto sentAt = SteadyClock::now();
    pipe->send(payload, request.port);
    auto answer = co_await pipe->waitMatch(request.timeout, [](const Arrival&) { return true; });
    if (stopped()) co_return outcomeOf(st::unknown, kd::query, "已停止");
    if (!answer)
        co_return outcomeOf(st::unknown, kd::query, "没有收到 UDP 应答，不能据此断定物理丢包");
    if (!expected.empty() && !prefix(answer->view(), expected))
        co_return outcomeOf(st::protocol, kd::query, "收到了数据，但和预期的响应不一致");
    co_return okOutcome(kd::query, "收到 UDP 响应", roundTrip(sentAt, answer->at));
}

QCoro::Task<core::Outcome> LoopEngine::dns(const ProbeRequest& request) {
    const auto pipe = co_await datagram(request);
    const std::uint16_t id = dnsIds_.next();
    const auto trimmed = core::trimSpace(request.dnsName);
    const std::string name(trimmed.empty() ? core::dns::defaultName : trimmed);
    auto query = core::dns::queryMessage(id, name);
    if (!query) throw FormatError("label");
    core::dns::ReplyWait wait(id, core::Side::app);
    std::optional<core::Outcome> answer;
    const auto sentAt = SteadyClock::now();
    pipe->send(asBytes(*query), request.port);
    // Returning false keeps the wait going while ReplyWait has no verdict on the packet. The
    // verdict is kept in answer, so the arrival that waitMatch returns is not needed.
    co_await pipe->waitMatch(request.timeout, [&](const Arrival& item) {
        answer = wait.offer(item.view(), roundTrip(sentAt, item.at));
        return answer.has_value();
    });
    if (stopped()) co_return wait.end(core::WaitEnd::stopped);
    if (!answer) co_return wait.end(core::WaitEnd::silent);
    co_return std::move(*answer);
}

}  // namespace tw::app
