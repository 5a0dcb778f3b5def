// The echo probers: tw-tcp over one kept connection, tw-udp over one kept datagram socket.
#include "server/probes/echo_probers.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <cstring>

#include "core/reply_check.hpp"
#include "server/probes/dial.hpp"
#include "server/selection/selection.hpp"

namespace tw::server {

namespace pkt = core::echo;
using core::okOutcome;
using core::outcomeOf;
using namespace core::status;
using namespace core::kind;
using Clock = std::chrono::steady_clock;

// Builds the request both probers send. `size` means the whole packet, header included, and is
// clamped, so 2000 gives a 1400-byte packet and 0 gives a bare header. An empty vector means
// marshalling failed; callers must test for it before sending.
std::vector<uint8_t> twPacket(uint32_t seq, int size, const pkt::TokenField& token) {
    const int clamped = std::clamp(size, static_cast<int>(pkt::headerSize), 1400);
    pkt::Packet p{.Version = pkt::protocolVer,
                  .Type = pkt::typeRequest,
                  .Sequence = seq,
                  .ClientSendUnixNano = unixNanoNow(),
                  .Token = token};
    p.Payload.assign(static_cast<size_t>(clamped) - pkt::headerSize, 0);
    auto bytes = pkt::Marshal(p);
    return bytes ? std::move(bytes).value() : std::vector<uint8_t>{};
}

// --- tw-tcp ---------------------------------------------------------------------------------

twTCP::twTCP(jobSpec spec) : spec_(std::move(spec)) {}
twTCP::~twTCP() {
    (void)Close();
}

// Safe to call repeatedly. Resetting both offsets drops bytes buffered from the old stream, while
// `seq_` is left alone, so numbering runs on across reconnects.
core::Status twTCP::Close() {
    if (conn_) {
        boost::system::error_code ignored;
        conn_->close(ignored);
        conn_.reset();
    }
    start_ = end_ = 0;
    return {};
}

// Makes at least `n` unread bytes available from `start_`, reading only when fewer are buffered.
// `n` must not exceed the size of `buf_`. With start_=40, end_=50 and n=32, the 10 unread bytes
// move to the front and reading continues at offset 10 until 32 are held. Any surplus stays for
// the next frame. The move invalidates pointers taken into the buffer earlier.
awaitable<core::Result<bool>> twTCP::fill(const Context& ctx, Clock::time_point until,
                                          std::size_t n) {
    if (start_ > 0 && end_ - start_ < n) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ - start_ < n) {
        auto got = co_await ioUntil(
            ctx, until,
            conn_->async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), asTuple),
            "read");
        if (!got) co_return got.error();
        end_ += *got;
    }
    co_return true;
}

// Sends one request and reads frames until one is a reply with its sequence number. The connection
// is kept after a success or a stop while reading; the other failures after dialling close it, so
// the next call dials again.
awaitable<Outcome> twTCP::Probe(const Context& ctx) {
    const auto timeout = effectiveTimeout(spec_.Timeout);
    if (!conn_) {
        auto dialed = co_await dialSpecTCP(ctx, spec_);
        if (!dialed) {
            Outcome o = classifyDial(dialed.error());
            o.Reconnect = true;
            if (o.Note.empty()) o.Note = "TCP 反射连接失败，将重试";
            co_return o;
        }
        conn_ = std::make_unique<asio::ip::tcp::socket>(std::move(dialed->conn));
        boost::system::error_code ignored;
        // Lets a small request leave at once instead of waiting for earlier data to be
        // acknowledged. Failure is ignored because the exchange still works without it.
        conn_->set_option(asio::ip::tcp::no_delay(true), ignored);
        start_ = end_ = 0;
    }
    const uint32_t seq = ++seq_;
    const auto request = twPacket(seq, spec_.PacketSize, spec_.Echo);
    if (request.empty()) co_return outcomeOf(error, probe, "无法构造探测包");

    auto wrote =
        co_await ioUntil(ctx, Clock::now() + timeout,
                         asio::async_write(*conn_, asio::buffer(request), asTuple), "write");
    // An interrupted write may have left part of a frame on the stream, so the connection is
    // dropped whatever the cause, cancellation included.
    if (!wrote) {
        (void)Close();
        Outcome o = outcomeOf(error, connect, "发送失败，连接将重连");
        o.Reconnect = true;
        co_return o;
    }
    // Timing starts once the write has finished, so dialling and writing are not counted. Reading
    // gets a fresh allowance: with a 1 s timeout, the write may take up to 1 s and the reply
    // another.
    const auto sent = Clock::now();
    const auto readUntil = sent + timeout;
    while (true) {
        // `fill` returns without waiting when enough bytes are buffered, so a stop is also checked
        // here between frames.
        if (ctx.cancelled()) co_return outcomeOf(core::status::timeout, connect, "已停止");
        // One frame: the header and its checks, then the payload it announces.
        auto frame = co_await fill(ctx, readUntil, pkt::headerSize);
        std::optional<core::Error> failure;
        std::size_t frameLen = 0;
        if (frame) {
            const uint8_t* h = buf_.data() + start_;
            const std::size_t payloadLen = pkt::readLE16(h + pkt::payloadLenOff);
            // A bad header fails here at once instead of waiting for a payload length that can't
            // be relied on.
            if (!std::equal(pkt::magic.begin(), pkt::magic.end(), h)) {
                failure = core::Error::of(pkt::errBadMagic);
            } else if (h[4] != pkt::protocolVer) {
                failure = core::Error::of(pkt::errBadVersion);
            } else if (payloadLen > pkt::maxPayloadSize) {
                failure = core::Error::of(pkt::errBadPayloadLen);
            } else {
                frameLen = pkt::headerSize + payloadLen;
                // `start_` has not moved, so the length asked for counts the header again.
                frame = co_await fill(ctx, readUntil, frameLen);
            }
        }
        if (!frame) failure = frame.error();
        if (!failure) {
            auto view = pkt::parseView(std::span<const uint8_t>(buf_.data() + start_, frameLen));
            if (!view) {
                failure = view.error();
            } else {
                const bool match = view->Type == pkt::typeReply && view->Sequence == seq;
                // The frame is consumed whether or not it matches. A late reply to a stopped probe
                // is skipped this way, without extending `readUntil`.
                start_ += frameLen;
                if (!match) continue;
                co_return okOutcome(probe, "收到回显", Clock::now() - sent);
            }
        }
        // A stopped probe keeps its connection: the unread rest of the frame stays buffered.
        if (failure->is(errCanceled)) co_return outcomeOf(core::status::timeout, connect, "已停止");
        (void)Close();
        // The connection is already closed here, because a late reply or half-read frame could
        // still be in the stream.
        if (failure->is(errNetTimeout) || failure->is(errDeadline)) {
            co_return outcomeOf(
                core::status::timeout, probe,
                "已发出探测，超时前没有收到回显。TCP 会重传，这不是已证实的物理丢包");
        }
        // Malformed frames end here too, since the start of the next frame is no longer known.
        Outcome o = outcomeOf(error, connect, "连接中断，将重连");
        o.Reconnect = true;
        co_return o;
    }
}

// --- tw-udp ---------------------------------------------------------------------------------

twUDP::twUDP(jobSpec spec) : spec_(std::move(spec)) {}
twUDP::~twUDP() {
    (void)Close();
}

core::Status twUDP::Close() {
    if (sock_) {
        boost::system::error_code ignored;
        sock_->close(ignored);
        sock_.reset();
    }
    return {};
}

// One deadline covers the send and all receives: with a 1 s timeout, a stale reply after 300 ms
// leaves 700 ms for the right one.
awaitable<Outcome> twUDP::Probe(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    bool made = false;
    if (auto st = ensureUDP(sock_, spec_, ex, &made); !st) {
        sock_.reset();
        co_return classifyDial(st.error());
    }
    // Replies are timed by the kernel's arrival stamp (see roundTrip), asked for once per socket.
    if (made) stampArrivals(*sock_);
    const uint32_t seq = ++seq_;
    const auto request = twPacket(seq, spec_.PacketSize, spec_.Echo);
    if (request.empty()) co_return outcomeOf(error, probe, "无法构造探测包");
    const auto start = SendTime::now();
    const auto until = start.steady + effectiveTimeout(spec_.Timeout);
    auto wrote = co_await sendDatagram(ctx, until, *sock_, asio::buffer(request));
    // On a connected datagram socket, a refusal caused by an earlier probe can surface at this
    // send.
    if (!wrote) co_return classifyDial(wrote.error());

    std::array<uint8_t, 2048> buf;
    DatagramArrival arrival;
    bool invalidSeen = false;
    while (true) {
        auto got = co_await receiveDatagram(ctx, until, *sock_, asio::buffer(buf), &arrival);
        // Order matters: a stop outranks what was received, and a refusal outranks bad packets.
        // Other errors, the deadline included, count as a protocol failure if a bad packet was
        // seen, otherwise as a timeout.
        if (!got) {
            if (ctx.cancelled()) co_return outcomeOf(unknown, query, "已停止");
            if (got.error().is(errRefused)) co_return outcomeOf(refused, query, "目标端口不可达");
            if (invalidSeen) co_return outcomeOf(protocol, probe, "收到的 UDP 包不是有效回显");
            co_return outcomeOf(core::status::timeout, probe,
                                "未收到回显。这是探测没有应答，不是网卡上的物理丢包计数");
        }
        auto view = pkt::parseView(std::span<const uint8_t>(buf.data(), *got));
        if (!view || view->Type != pkt::typeReply) {
            // A bad packet doesn't end the probe, as a valid reply may still follow; it only
            // changes the outcome if none does.
            invalidSeen = true;
            continue;
        }
        if (view->Sequence != seq) continue;  // a late reply to an earlier probe
        // Each receive overwrites `arrival`, so it belongs to the datagram just accepted.
        co_return okOutcome(probe, "收到回显", roundTrip(start, arrival));
    }
}

}  // namespace tw::server
