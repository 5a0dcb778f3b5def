// The sockets of a local run as queues of what arrived: datagrams (UdpPipe), echo frames of the
// kept TCP connection (TcpPipe) and the byte stream of a Minecraft status exchange (BytePipe).
// Each item carries the time its socket delivered it, so round-trip times come from the
// socket's own events, not from when a waiting probe got round to looking.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/probe/wakeup.hpp"

namespace tw::app {

// One received datagram or frame and the time it was read from its socket.
struct Arrival {
    QByteArray bytes;
    SteadyClock::time_point at;

    std::span<const std::uint8_t> view() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size())};
    }
};

using ArrivalMatch = std::function<bool(const Arrival&)>;

// The time from a send to an arrival; never negative, should both fall in one clock tick.
inline std::chrono::nanoseconds roundTrip(SteadyClock::time_point sent,
                                          SteadyClock::time_point arrived) {
    return std::max(std::chrono::nanoseconds(arrived - sent), std::chrono::nanoseconds(0));
}

// Cuts a TCP byte stream into whole echo packets.
class FrameBuffer {
  public:
    // Appends the bytes and adds the frames they complete to `frames`; the bytes after the
    // last whole frame stay pending. A frame announcing more than 2048 payload bytes throws
    // ProbePacketException("payload too large") and discards everything pending; the whole
    // frames before it are in `frames` by then.
    void add(QByteArrayView bytes, std::vector<QByteArray>& frames);

    qsizetype pending() const { return pending_.size(); }

  private:
    QByteArray pending_;
};

// A datagram socket aimed at one candidate address; datagrams from any sender are queued.
class UdpPipe {
  public:
    UdpPipe(std::unique_ptr<QUdpSocket> socket, QHostAddress address);
    ~UdpPipe();
    UdpPipe(const UdpPipe&) = delete;
    UdpPipe& operator=(const UdpPipe&) = delete;

    const QHostAddress& address() const { return address_; }
    QUdpSocket& socket() { return *socket_; }

    // Sends one datagram to the pipe's address; throws SocketError when the system refuses.
    void send(const QByteArray& bytes, int port);

    // Consumes unread datagrams in arrival order, matching or not, and returns the first that
    // matches; waits for more until the time limit (then none). A closed pipe returns none.
    QCoro::Task<std::optional<Arrival>> waitMatch(std::chrono::nanoseconds timeout,
                                                  ArrivalMatch matches);

    void close();

  private:
    void drain();

    std::unique_ptr<QUdpSocket> socket_;
    QHostAddress address_;
    std::deque<Arrival> queue_;
    Wakeup wake_;
    bool closed_ = false;
    QObject context_;  // receives the socket's signals while listening
};

// The kept connection of `tw-tcp`: complete echo frames are queued; a malformed frame, a socket
// error or the end of the stream closes the pipe.
class TcpPipe {
  public:
    explicit TcpPipe(std::unique_ptr<QTcpSocket> socket);
    ~TcpPipe();
    TcpPipe(const TcpPipe&) = delete;
    TcpPipe& operator=(const TcpPipe&) = delete;

    bool closed() const { return closed_; }

    // Writes the bytes and waits until the system has taken them all; false on a socket
    // error, a closed pipe or the deadline.
    QCoro::Task<bool> write(QByteArray bytes, SteadyClock::time_point deadline);

    // Like UdpPipe::waitMatch, but returns none at once when the unread frames are exhausted
    // and the pipe is closed.
    QCoro::Task<std::optional<Arrival>> waitMatch(std::chrono::nanoseconds timeout,
                                                  ArrivalMatch matches);

    void close();

  private:
    void readAvailable();
    void markClosed();

    std::unique_ptr<QTcpSocket> socket_;
    FrameBuffer frames_;
    std::deque<Arrival> queue_;
    Wakeup wake_;
    bool closed_ = false;
    QObject context_;
};

// The byte stream of one Minecraft status exchange; the socket stays the prober's.
class BytePipe {
  public:
    // The body of a length-prefixed packet and the time its last byte arrived.
    struct Packet {
        std::vector<std::uint8_t> body;
        SteadyClock::time_point at;
    };

    explicit BytePipe(QTcpSocket& socket);
    ~BytePipe();
    BytePipe(const BytePipe&) = delete;
    BytePipe& operator=(const BytePipe&) = delete;

    // Takes one packet from the front of the received bytes, waiting for more until the time
    // limit (then none). A length outside 1..1048576 or a stream that has ended gives none at
    // once; a malformed length VarInt throws FormatError("varint").
    QCoro::Task<std::optional<Packet>> nextPacket(std::chrono::nanoseconds timeout);

    void close();

  private:
    void readAvailable();

    QTcpSocket& socket_;
    std::vector<std::uint8_t> buffer_;
    // End offset in `buffer_` of each received piece, with its arrival time.
    std::deque<std::pair<std::size_t, SteadyClock::time_point>> pieces_;
    Wakeup wake_;
    bool ended_ = false;
    QObject context_;
};

// Writes the bytes and waits until the system has taken them all; false on a socket error, a
// connection that is not open, or the deadline.
QCoro::Task<bool> flushWrite(QAbstractSocket& socket, QByteArray bytes,
                             SteadyClock::time_point deadline);

}  // namespace tw::app
