// TCP connect, UDP query, DNS and game-server probers.
#include "server/probes/query_probers.hpp"

#include <array>
#include <boost/asio/write.hpp>

#include "core/minecraft_codec.hpp"
#include "core/raknet_codec.hpp"
#include "core/reply_check.hpp"
#include "server/probes/dial.hpp"
#include "server/selection/selection.hpp"

namespace tw::server {

using core::okOutcome;
using core::outcomeOf;
using core::WaitEnd;
namespace st = core::status;
namespace kd = core::kind;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the owning pointer by reference and leaves it null, so a second call returns at once. That
// matters because the destructors of the UDP probers call Close() again after an explicit Close().
// The error-code overload of close() reports a failure without throwing, which a destructor could
// not survive.
void closeSocket(std::unique_ptr<asio::ip::udp::socket>& s) {
    if (!s) return;
    boost::system::error_code ignored;
    s->close(ignored);
    s.reset();
}

// How a datagram wait ended, from the read error. Only a stop of the job counts as stopped:
// the probe's own time budget running out is the silence the probe measures.
WaitEnd waitEnd(const Context& ctx, const core::Error& e) {
    // The stop is tested before the error kind, so a read that fails while the job is being
    // stopped counts as stopped even if its error says refused.
    if (ctx.cancelled()) return WaitEnd::stopped;
    if (e.is(errRefused)) return WaitEnd::refused;
    return WaitEnd::silent;
}

// Sends one datagram and reads replies into a 1500-byte buffer until `wait` (a codec's reply
// judge with offer() and end()) decides, or the time allowed runs out.
template <class Wait, class Bytes>
awaitable<Outcome> exchangeDatagram(const Context& ctx, asio::ip::udp::socket& sock,
                                    const Bytes& request, std::chrono::nanoseconds timeout,
                                    Wait& wait) {
    const auto start = Clock::now();
    // One deadline covers the send and every read. A reply that `wait` passes over does not extend
    // it: with a timeout of 2 s and such a reply after 1.5 s, 0.5 s is left for the next one.
    const auto until = start + timeout;
    auto wrote = co_await sendDatagram(ctx, until, sock, asio::buffer(request));
    if (!wrote) co_return classifyDial(wrote.error());
    std::array<uint8_t, 1500> buf;
    while (true) {
        auto got = co_await receiveDatagram(ctx, until, sock, asio::buffer(buf));
        // A failed read ends the exchange, and `wait` turns the reason into the outcome, so each
        // protocol words its own silence, refusal and stop.
        if (!got) co_return wait.end(waitEnd(ctx, got.error()));
        // The span covers just the *got bytes of this datagram, because the rest of `buf` may
        // still hold an earlier one. An empty result from offer() means undecided, and the loop
        // reads again.
        if (auto done =
                wait.offer(std::span<const uint8_t>(buf.data(), *got), Clock::now() - start)) {
            co_return *done;
        }
    }
}

}  // namespace

// --- tcp-connect ----------------------------------------------------------------------------

awaitable<Outcome> tcpConnect::Probe(const Context& ctx) {
    // The clock starts before the dial, so the reported time includes everything dialSpecTCP does.
    const auto start = Clock::now();
    auto dialed = co_await dialSpecTCP(ctx, spec_);
    if (!dialed) co_return classifyDial(dialed.error());
    boost::system::error_code ignored;
    // The connection already exists here, so an error while closing it must not change the result.
    dialed->conn.close(ignored);
    co_return okOutcome(kd::connect, "TCP 已连通", Clock::now() - start);
}

// --- udp-generic / custom-udp ---------------------------------------------------------------

core::Status udpQuery::Close() {
    closeSocket(sock_);
    return {};
}

std::vector<uint8_t> udpQuery::datagram() const {
    if (!generic_) return spec_.Payload;
    // Sizes below 1 become 16 and sizes above 1400 become 1400, so 0 gives 16 bytes, 200 stays 200
    // and 5000 gives 1400. The lower bound has to be applied before the cast to size_t, where a
    // negative number would turn into a huge length.
    int size = spec_.PacketSize < 1 ? 16 : std::min(spec_.PacketSize, 1400);
    return std::vector<uint8_t>(static_cast<size_t>(size), 0);
}

// Unlike exchangeDatagram, this reads a single datagram and lets it decide: a reply that does not
// match ends the probe as a protocol failure instead of being skipped.
awaitable<Outcome> udpQuery::Probe(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    if (auto s = ensureUDP(sock_, spec_, ex); !s) {
        // A socket whose setup failed is dropped, so the next probe begins again from a null
        // pointer.
        sock_.reset();
        co_return classifyDial(s.error());
    }
    // asio::buffer refers to these bytes without copying them, so the vector has to live in the
    // coroutine frame until the send is done.
    const auto data = datagram();
    const auto start = Clock::now();
    const auto until = start + effectiveTimeout(spec_.Timeout);
    auto wrote = co_await sendDatagram(ctx, until, *sock_, asio::buffer(data));
    if (!wrote) co_return classifyDial(wrote.error());
    std::array<uint8_t, 2048> buf;
    auto got = co_await receiveDatagram(ctx, until, *sock_, asio::buffer(buf));
    if (!got) {
        // A refusal counts only while the job is running. After a stop the result falls through to
        // the unknown status below, with the stopped text.
        if (got.error().is(errRefused) && !ctx.cancelled()) {
            co_return outcomeOf(st::refused, kd::query, "目标端口不可达");
        }
        co_return outcomeOf(st::unknown, kd::query,
                            ctx.cancelled() ? "已停止" : "没有收到 UDP 应答，不能据此断定物理丢包");
    }
    const auto& expect = spec_.Expect;
    // The expected bytes are a prefix: {1, 2} matches a reply of 1, 2, 3 but not a reply of 1
    // alone. The length is tested first, since std::equal would otherwise compare bytes the reply
    // did not fill. With no expected bytes, any datagram passes, even an empty one.
    if (expect.empty() ||
        (*got >= expect.size() && std::equal(expect.begin(), expect.end(), buf.begin()))) {
        co_return okOutcome(kd::query, "收到 UDP 响应", Clock::now() - start);
    }
    co_return outcomeOf(st::protocol, kd::query, "收到了数据，但和预期的响应不一致");
}

// --- dns ------------------------------------------------------------------------------------

core::Status dnsQuery::Close() {
    closeSocket(sock_);
    return {};
}

awaitable<Outcome> dnsQuery::Probe(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    if (auto s = ensureUDP(sock_, spec_, ex); !s) {
        sock_.reset();
        co_return classifyDial(s.error());
    }
    // The socket is kept between probes, so an answer to an earlier query can still arrive on it.
    // The same new id goes into the query and into ReplyWait, which ties the wait to this query.
    const uint16_t id = ids_.next();
    const std::string_view name = spec_.DNSName.empty() ? core::dns::defaultName : spec_.DNSName;
    auto query = core::dns::queryMessage(id, name);
    // A query that cannot be built ends the probe before anything is sent, though its id is
    // already used up.
    if (!query) co_return core::dns::queryNotBuilt();
    core::dns::ReplyWait wait(id, core::Side::server);
    co_return co_await exchangeDatagram(ctx, *sock_, *query, effectiveTimeout(spec_.Timeout), wait);
}

// --- minecraft-java -------------------------------------------------------------------------

namespace {

// Reads one length-prefixed packet, keeping what follows it in `buffer`.
awaitable<std::optional<std::vector<uint8_t>>> readMcPacket(const Context& ctx,
                                                            Clock::time_point until,
                                                            asio::ip::tcp::socket& conn,
                                                            std::vector<uint8_t>& buffer) {
    std::array<uint8_t, 4096> chunk;
    while (true) {
        // The buffer is tried before the socket because an earlier read may already have brought
        // in the whole next packet. Reading first could then wait for bytes that have no reason to
        // come.
        auto take = core::minecraft::takePacket(buffer);
        if (take.state == core::minecraft::PacketTake::packet) {
            // Just the consumed bytes go. If 50 bytes are buffered and the packet took 40, the
            // other 10 open the next call.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(take.consumed));
            co_return std::move(take.body);
        }
        // Neither a full packet nor a partial one: more bytes would not help, so the read gives
        // up. The caller gets the same nullopt as for a timeout, a stop or a closed connection.
        if (take.state != core::minecraft::PacketTake::needMore) co_return std::nullopt;
        auto got = co_await ioUntil(ctx, until, conn.async_read_some(asio::buffer(chunk), asTuple),
                                    "read");
        if (!got) co_return std::nullopt;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
    }
}

}  // namespace

// Runs the exchange strictly in order over one connection: handshake, status request, status
// reply, ping, pong. A failure before the status has been read returns without details; after
// that, the outcomes carry them.
awaitable<Outcome> mcJava::Probe(const Context& ctx) {
    namespace mc = core::minecraft;
    auto dialed = co_await dialSpecTCP(ctx, spec_);
    if (!dialed) co_return classifyDial(dialed.error());
    asio::ip::tcp::socket conn = std::move(dialed->conn);
    // Closes the connection on every co_return below. It holds a reference, so it must be declared
    // after `conn`: locals are destroyed in reverse order, and the socket is then still alive when
    // it is closed.
    struct Closer {
        asio::ip::tcp::socket& s;
        ~Closer() {
            boost::system::error_code ignored;
            s.close(ignored);
        }
    } closer{conn};
    // All writes and reads below share this deadline. Without one in the context, the timeout is
    // counted from here, after the dial.
    const auto until =
        ctx.deadline() ? *ctx.deadline() : Clock::now() + effectiveTimeout(spec_.Timeout);

    const auto handshake = mc::javaHandshake(spec_.Host, static_cast<uint16_t>(spec_.Port));
    if (!co_await ioUntil(ctx, until, asio::async_write(conn, asio::buffer(handshake), asTuple),
                          "write")) {
        co_return outcomeOf(st::error, kd::connect, mc::noteHandshakeNotSent);
    }
    const auto request = mc::javaStatusRequest();
    if (!co_await ioUntil(ctx, until, asio::async_write(conn, asio::buffer(request), asTuple),
                          "write")) {
        co_return outcomeOf(st::error, kd::connect, mc::noteStatusRequestNotSent);
    }
    // Both packet reads use this buffer, so bytes that arrive together with the status reply are
    // not lost to the pong.
    std::vector<uint8_t> buffer;
    auto status = co_await readMcPacket(ctx, until, conn, buffer);
    auto text = mc::statusText(status, core::Side::server);
    if (!text) co_return outcomeOf(st::protocol, kd::query, "Minecraft 状态内容无法解析");
    // Two levels of failure: an empty `text` gets the general message above, while a present one
    // that is not ok brings its own finished outcome.
    if (!text->ok()) co_return text->failure;
    auto facts = mc::minecraftStatusDetail(*text->value, core::Side::server);
    // Status text whose details cannot be extracted gives an empty Detail and does not fail the
    // probe; the ping still follows.
    const core::DetailPtr detail =
        std::make_shared<const core::Detail>(facts ? std::move(facts).value() : core::Detail{});

    const uint64_t stamp = unixNanoNow();
    const auto ping = mc::javaPing(stamp);
    // The wall-clock stamp is the ping's payload, while the latency is taken from the steady
    // clock, which clock adjustments do not move. Starting here leaves the dial and the status
    // exchange out of the reported time.
    const auto pingTime = Clock::now();
    if (!co_await ioUntil(ctx, until, asio::async_write(conn, asio::buffer(ping), asTuple),
                          "write")) {
        co_return outcomeOf(st::error, kd::query, mc::notePingNotSent, detail);
    }
    auto pong = co_await readMcPacket(ctx, until, conn, buffer);
    co_return mc::pongOutcome(pong, stamp, Clock::now() - pingTime, detail);
}

// --- minecraft-bedrock ----------------------------------------------------------------------

core::Status mcBedrock::Close() {
    closeSocket(sock_);
    return {};
}

awaitable<Outcome> mcBedrock::Probe(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    // Has to be read before ensureUDP, which may fill `sock_`.
    const bool hadSocket = sock_ != nullptr;
    if (auto s = ensureUDP(sock_, spec_, ex); !s) {
        sock_.reset();
        co_return classifyDial(s.error());
    }
    // The guid lasts as long as the socket: the first probe picks one, later probes on the same
    // socket reuse it, and the first probe after Close() or a failed setup picks another.
    if (!hadSocket || guid_ == 0) guid_ = unixNanoNow();
    const uint64_t time = unixNanoNow();
    const auto ping = core::raknet::unconnectedPing(time, guid_);
    // The wait is given the time value sent in this ping, which differs from probe to probe while
    // the guid stays.
    core::raknet::PongWait wait(time);
    co_return co_await exchangeDatagram(ctx, *sock_, ping, effectiveTimeout(spec_.Timeout), wait);
}

}  // namespace tw::server
