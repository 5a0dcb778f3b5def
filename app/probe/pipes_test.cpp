// The pipes under a local run: echo framing of the TCP stream, the order in which queued
// datagrams are consumed, closing, and the Minecraft byte stream.
#include "app/probe/pipes.hpp"

#include <gtest/gtest.h>

#include <QTcpServer>

#include "app/probe/format_error.hpp"
#include "app/protocol/probe_packet.hpp"
#include "app/testing/loop_runs.hpp"
#include "core/minecraft_codec.hpp"

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// Exercises the three pipes and the frame cutter against real loopback sockets, with
// QCoro::waitFor running the event loop while a wait is suspended. The UDP, TCP and byte stream
// tests send from a peer socket, let the pipe read on its socket's events and then check what the
// next wait returns and when. Waits that should end because of a match, a close or bad input get
// limits of seconds, while waits that should expire get a few milliseconds. The frame cutter needs
// no socket and is fed byte pieces directly. Input frames come from the real packet encoder, so
// the tests follow its layout.
QByteArray frame(std::uint32_t seq, int payload) {
    ProbePacket p;
    p.type = 2;
    p.sequence = seq;
    p.token = encodeToken("");
    p.payload.assign(static_cast<std::size_t>(payload), 0);
    const auto b = encode(p);
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

TEST(FrameBuffer, CutsWholeFramesAcrossPieces) {
    const QByteArray a = frame(1, 0), b = frame(2, 100), c = frame(3, 2048);
    const QByteArray all = a + b + c;
    // The piece sizes move the cuts around: single bytes, sizes just below, at and above the 62
    // byte header, one that spans several small frames, and the whole stream in a single call.
    for (qsizetype piece :
         {qsizetype(1), qsizetype(61), qsizetype(62), qsizetype(63), qsizetype(500), all.size()}) {
        FrameBuffer buffer;
        std::vector<QByteArray> frames;
        for (qsizetype at = 0; at < all.size(); at += piece)
            buffer.add(QByteArrayView(all.constData() + at, std::min(piece, all.size() - at)),
                       frames);
        ASSERT_EQ(frames.size(), 3u) << piece;
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
        EXPECT_EQ(frames[2], c);
        EXPECT_EQ(buffer.pending(), 0);
    }
    FrameBuffer partial;
    std::vector<QByteArray> none;
    // Frame b carries 100 payload bytes behind its header, so its first 100 bytes cannot complete
    // it and all of them must stay pending.
    partial.add(QByteArrayView(b.constData(), 100), none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(partial.pending(), 100);
}

TEST(FrameBuffer, OversizedPayloadFailsAndDiscards) {
    QByteArray big = frame(1, 0);
    // Bytes 60 and 61 hold the payload length, low byte first, so 0x01 and 0x08 read as 1 + 8 *
    // 256, one more than the 2048 allowed.
    big[60] = 0x01;
    big[61] = 0x08;  // announces 2049 bytes
    FrameBuffer buffer;
    std::vector<QByteArray> frames;
    // A whole frame, then a header announcing too much, then the start of another frame.
    try {
        buffer.add(frame(1, 0) + big + frame(2, 0).left(10), frames);
        ADD_FAILURE();
    } catch (const ProbePacketException& e) {
        EXPECT_EQ(e.message(), "payload too large");
    }
    // The frame cut before the bad header survives the exception, while the ten bytes behind it
    // are dropped with the header: after a wrong length there is no known place where the next
    // frame starts.
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(buffer.pending(), 0);
}

// Two loopback sockets on ports picked by the system. The peer only sends; the pipe owns the other
// socket, whose port is asked for at each send.
struct UdpPair {
    QUdpSocket peer;
    std::shared_ptr<UdpPipe> pipe;
    UdpPair() {
        peer.bind(QHostAddress::LocalHost, 0);
        auto socket = std::make_unique<QUdpSocket>();
        socket->bind(QHostAddress::LocalHost, 0);
        pipe = std::make_shared<UdpPipe>(std::move(socket), QHostAddress::LocalHost);
    }
    void fromPeer(const QByteArray& d) {
        peer.writeDatagram(d, QHostAddress::LocalHost, pipe->socket().localPort());
    }
};

TEST(UdpPipe, ConsumesInArrivalOrderUpToTheMatch) {
    UdpPair p;
    for (const char* d : {"a", "b", "c", "d"}) p.fromPeer(d);
    std::vector<QByteArray> looked;
    auto match = [&](const Arrival& a) {
        looked.push_back(a.bytes);
        return a.bytes == "c";
    };
    auto got = QCoro::waitFor(p.pipe->waitMatch(2s, match));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "c");
    // The matcher is not called on "d": the wait stops at the first match and leaves the rest of
    // the queue untouched.
    EXPECT_EQ(looked, (std::vector<QByteArray>{"a", "b", "c"}));
    // What is left over is the next wait's first datagram, whatever it holds.
    auto next = QCoro::waitFor(p.pipe->waitMatch(2s, [](const Arrival&) { return true; }));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes, "d");
    // Nothing more: the wait ends at its limit, everything examined is consumed.
    p.fromPeer("e");
    auto none = QCoro::waitFor(p.pipe->waitMatch(50ms, [](const Arrival&) { return false; }));
    EXPECT_FALSE(none);
    // This matcher accepts anything, so it would return "e" had the rejecting wait put it back or
    // left it queued.
    auto empty = QCoro::waitFor(p.pipe->waitMatch(10ms, [](const Arrival&) { return true; }));
    EXPECT_FALSE(empty);
}

TEST(UdpPipe, ArrivalTimesComeFromTheSocket) {
    UdpPair p;
    const auto before = SteadyClock::now();
    QTimer::singleShot(30, [&] { p.fromPeer("late"); });
    auto got = QCoro::waitFor(p.pipe->waitMatch(5s, [](const Arrival&) { return true; }));
    ASSERT_TRUE(got);
    EXPECT_GE(got->at, before);
    EXPECT_LE(got->at, SteadyClock::now());
    // A datagram queued before the wait keeps the time it arrived.
    p.fromPeer("early");
    // The rejecting matcher uses up "early", so that the next datagram found is certainly
    // "queued".
    QCoro::waitFor(p.pipe->waitMatch(20ms, [](const Arrival&) { return false; }));
    p.fromPeer("queued");
    // Taking this time after the send still gives a lower bound, because the pipe reads on socket
    // events and no event loop has run since the datagram was sent.
    const auto queuedBefore = SteadyClock::now();
    // Let the datagram be read before the wait starts.
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        // Nothing signals this Wakeup, so the wait lasts until its deadline while the event loop
        // delivers the datagram to the pipe's queue.
        Wakeup w;
        co_await w.until(SteadyClock::now() + 20ms);
    }());
    const auto waitStart = SteadyClock::now();
    auto queued = QCoro::waitFor(p.pipe->waitMatch(1s, [](const Arrival&) { return true; }));
    ASSERT_TRUE(queued);
    EXPECT_GE(queued->at, queuedBefore);
    // A time taken when the wait looked at the queue would be at or after waitStart, so the strict
    // comparison tells the two apart.
    EXPECT_LT(queued->at, waitStart);
}

TEST(UdpPipe, CloseWakesTheReaderAndRefusesSends) {
    UdpPair p;
    QTimer::singleShot(20, [&] { p.pipe->close(); });
    auto got = QCoro::waitFor(p.pipe->waitMatch(10s, [](const Arrival&) { return true; }));
    EXPECT_FALSE(got);
    EXPECT_THROW(p.pipe->send("x", 9), SocketError);
}

TEST(TcpPipe, ClosedByPeerAndByOversizedFrames) {
    // Each case sends its bytes on a new connection. In the oversized case the stream stays open,
    // so only the header announcing 2049 bytes can close the pipe.
    struct Case {
        const char* name;
        QByteArray bytes;
        bool endStream;
        int frames;  // whole frames before the failure
    } cases[] = {
        {"end of stream after a frame", frame(1, 0), true, 1},
        {"oversized announcement",
         frame(1, 0) + QByteArray::fromHex("54573031") + QByteArray(56, 0) +
             QByteArray::fromHex("0108"),
         false, 1},
        {"half a frame, then the end", frame(1, 10).left(30), true, 0},
    };
    for (const auto& c : cases) {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(socket->waitForConnected(5000));
        ASSERT_TRUE(server.waitForNewConnection(5000));
        QTcpSocket* remote = server.nextPendingConnection();
        TcpPipe pipe(std::move(socket));
        remote->write(c.bytes);
        // Pushes the bytes to the system now instead of leaving them in Qt's write buffer until
        // the event loop runs.
        remote->flush();
        if (c.endStream) remote->disconnectFromHost();
        int frames = 0;
        // Every wait ends long before its limit: the pipe closes.
        while (QCoro::waitFor(pipe.waitMatch(10s, [&](const Arrival& a) {
            EXPECT_EQ(a.bytes, frame(1, 0)) << c.name;
            return true;
        })))
            ++frames;
        // Frames queued before the close are still handed out; the wait returns none only once
        // they are used up.
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_TRUE(pipe.closed()) << c.name;
        EXPECT_FALSE(QCoro::waitFor(pipe.write(frame(2, 0), SteadyClock::now() + 1s))) << c.name;
    }
}

TEST(BytePipe, PacketsFromTheStream) {
    namespace mc = core::minecraft;
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(socket.waitForConnected(5000));
    ASSERT_TRUE(server.waitForNewConnection(5000));
    QTcpSocket* remote = server.nextPendingConnection();
    // The pipe keeps a reference to the socket, so it is declared after it and destroyed first.
    BytePipe pipe(socket);
    auto asBytes = [](const std::vector<std::uint8_t>& v) {
        return QByteArray(reinterpret_cast<const char*>(v.data()),
                          static_cast<qsizetype>(v.size()));
    };
    const std::vector<std::uint8_t> body1{0x00, 0x03, 'a', 'b', 'c'};
    const std::vector<std::uint8_t> body2{0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    const QByteArray both = asBytes(mc::mcPacket(body1)) + asBytes(mc::mcPacket(body2));
    // The first packet's end comes in a later piece than its start.
    remote->write(both.left(3));
    remote->flush();
    const auto beforeRest = SteadyClock::now();
    QTimer::singleShot(30, [&] {
        remote->write(both.mid(3));
        remote->flush();
    });
    auto first = QCoro::waitFor(pipe.nextPacket(5s));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, body1);
    // The packet's time is that of the piece holding its last byte, sent about 30 ms later, not
    // that of the piece it began in.
    EXPECT_GT(first->at, beforeRest);
    // This packet came in the same piece as the end of the first, so the bytes behind a finished
    // packet must stay buffered.
    auto second = QCoro::waitFor(pipe.nextPacket(5s));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, body2);
    EXPECT_FALSE(QCoro::waitFor(pipe.nextPacket(20ms)));

    // A zero length never becomes a packet: none at once.
    remote->write(QByteArray(1, '\0'));
    remote->flush();
    EXPECT_FALSE(QCoro::waitFor(pipe.nextPacket(10s)));
}

TEST(BytePipe, MalformedLengthAndEndedStream) {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    for (bool malformed : {true, false}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(socket.waitForConnected(5000));
        ASSERT_TRUE(server.waitForNewConnection(5000));
        QTcpSocket* remote = server.nextPendingConnection();
        BytePipe pipe(socket);
        if (malformed) {
            // Each 0xff has the continuation bit set, and a 32 bit VarInt must end by its fifth
            // byte, so this length can never be completed.
            remote->write(QByteArray(5, '\xff'));
            remote->flush();
            auto error = testing::waitCaught(
                [&]() -> QCoro::Task<void> { co_await pipe.nextPacket(10s); }());
            ASSERT_TRUE(error);
            EXPECT_THROW(std::rethrow_exception(error), FormatError);
        } else {
            // Half a packet and the end of the stream: none, long before the limit.
            remote->write(QByteArray::fromHex("0a0001"));
            remote->disconnectFromHost();
            EXPECT_FALSE(QCoro::waitFor(pipe.nextPacket(10s)));
        }
    }
}

}  // namespace
}  // namespace tw::app
