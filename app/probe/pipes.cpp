// Queues over the sockets of a local run.
#include "app/probe/pipes.hpp"

#include <algorithm>

#include "app/probe/format_error.hpp"
#include "app/probe/socket_errors.hpp"
#include "app/protocol/probe_packet.hpp"
#include "core/echo_packet.hpp"
#include "core/minecraft_codec.hpp"

namespace tw::app {

namespace {

// A peer that floods us cannot grow a queue without bound; the oldest unread items go first,
// as a full receive buffer would drop them anyway.
constexpr std::size_t maxUnread = 4096;

// Room for the largest Minecraft packet and its length prefix; bytes beyond it can never be
// part of a packet that the prober reads.
constexpr std::size_t maxStreamBytes = core::minecraft::maxPacketLength + 16;

// Turns socket signals into timestamped items that coroutines can wait for. The signal handlers
// read what is pending, stamp it, store it and poke wake_. The waiting methods look at stored
// items first and only then at the end of the stream and the deadline, so data that has already
// arrived is still handed out. UdpPipe queues whole datagrams, TcpPipe cuts its stream into frames
// with FrameBuffer, and BytePipe keeps raw bytes with the arrival time of each piece. The first
// two own their socket, while BytePipe borrows one that must outlive it.
void pushBounded(std::deque<Arrival>& queue, Arrival item) {
    queue.push_back(std::move(item));
    if (queue.size() > maxUnread) queue.pop_front();
}

// Hands out the unread items in order, consuming each, until one matches.
std::optional<Arrival> takeMatch(std::deque<Arrival>& queue, const ArrivalMatch& matches) {
    while (!queue.empty()) {
        Arrival item = std::move(queue.front());
        // Removed before the test, so a rejected item is lost to later waits as well. Items behind
        // the match stay queued.
        queue.pop_front();
        if (matches(item)) return item;
    }
    return std::nullopt;
}

}  // namespace

// Frames go straight into the caller's vector, so those cut before an exception are still
// available to the caller. The bytes of an unfinished frame wait in pending_ for the next call.
void FrameBuffer::add(QByteArrayView bytes, std::vector<QByteArray>& frames) {
    namespace echo = core::echo;
    pending_.append(bytes);
    qsizetype start = 0;
    while (pending_.size() - start >= static_cast<qsizetype>(echo::headerSize)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(pending_.constData() + start);
        const std::size_t length = echo::readLE16(p + echo::payloadLenOff);
        // Checked as soon as the header is complete, without waiting for the payload. After a bad
        // length the next frame boundary is unknown, so the remaining bytes are discarded.
        if (length > echo::maxPayloadSize) {
            pending_.clear();
            throw ProbePacketException("payload too large");
        }
        const auto size = static_cast<qsizetype>(echo::headerSize + length);
        // A header announcing 10 payload bytes with only 4 of them received stops here; the next
        // call starts again at the same header.
        if (pending_.size() - start < size) break;
        frames.push_back(pending_.mid(start, size));
        start += size;
    }
    // Consumed bytes are removed once after the loop, which avoids shifting the buffer for every
    // frame.
    pending_.remove(0, start);
}

// ---- UdpPipe

UdpPipe::UdpPipe(std::unique_ptr<QUdpSocket> socket, QHostAddress address)
    : socket_(std::move(socket)), address_(std::move(address)) {
    QObject::connect(socket_.get(), &QUdpSocket::readyRead, &context_, [this] { drain(); });
    // Anything that arrived before the pipe existed is read now.
    drain();
}

UdpPipe::~UdpPipe() {
    close();
}

void UdpPipe::drain() {
    while (socket_->hasPendingDatagrams()) {
        // Qt reports -1 when no datagram is available, hence the lower bound of 0. An empty
        // datagram is valid and is queued like any other.
        QByteArray data(std::max<qint64>(socket_->pendingDatagramSize(), 0), Qt::Uninitialized);
        const qint64 n = socket_->readDatagram(data.data(), data.size());
        if (n < 0) break;
        // The read may return fewer bytes than were announced, and the buffer was not initialised,
        // so the unused tail must go.
        data.resize(n);
        pushBounded(queue_, Arrival{std::move(data), SteadyClock::now()});
    }
    wake_.poke();
}

// Failures are thrown here, whereas TcpPipe::write() reports them as false.
void UdpPipe::send(const QByteArray& bytes, int port) {
    if (closed_) throw SocketError("数据报套接字已关闭");
    if (socket_->writeDatagram(bytes, address_, static_cast<quint16>(port)) < 0)
        throw SocketError::of(*socket_);
}

// The condition is taken by value because it must live in the coroutine frame across each wait. An
// empty result means either a time-out or a close.
QCoro::Task<std::optional<Arrival>> UdpPipe::waitMatch(std::chrono::nanoseconds timeout,
                                                       ArrivalMatch matches) {
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        // Looked at before the deadline, so an item that came in time is returned even if the
        // coroutine resumes late. A zero timeout therefore still checks the queue once.
        if (auto item = takeMatch(queue_, matches)) co_return item;
        if (closed_ || SteadyClock::now() >= deadline) co_return std::nullopt;
        // The deadline is fixed at the start, so a stream of datagrams that do not match cannot
        // prolong the wait.
        co_await wake_.until(deadline);
    }
}

void UdpPipe::close() {
    if (closed_) return;
    closed_ = true;
    // Disconnected before the socket closes, so that closing cannot call drain() again. Items
    // already queued remain readable.
    QObject::disconnect(socket_.get(), nullptr, &context_, nullptr);
    socket_->close();
    wake_.poke();
}

// ---- TcpPipe

TcpPipe::TcpPipe(std::unique_ptr<QTcpSocket> socket) : socket_(std::move(socket)) {
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, &context_, [this] { readAvailable(); });
    // Frames that came with the end of the stream still count.
    auto ended = [this] {
        // Reading may itself mark the pipe closed because of a malformed frame; the second call
        // below then does nothing.
        if (socket_->isOpen() && socket_->bytesAvailable() > 0) readAvailable();
        markClosed();
    };
    QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, &context_, ended);
    QObject::connect(socket_.get(), &QTcpSocket::disconnected, &context_, ended);
    // A socket that ended before the handlers were connected would send no further signal. Bytes
    // that came in earlier may not be signalled again either, so they are read now.
    if (socket_->state() != QAbstractSocket::ConnectedState)
        markClosed();
    else
        readAvailable();
}

TcpPipe::~TcpPipe() {
    close();
}

void TcpPipe::readAvailable() {
    if (closed_) return;
    const QByteArray bytes = socket_->readAll();
    // One time for every frame of this read, taken before parsing so that the parsing is not
    // counted.
    const auto at = SteadyClock::now();
    std::vector<QByteArray> frames;
    bool broken = false;
    try {
        frames_.add(bytes, frames);
    } catch (const ProbePacketException&) {
        broken = true;
    }
    // Whole frames before a malformed one still count.
    for (auto& frame : frames) pushBounded(queue_, Arrival{std::move(frame), at});
    if (broken)
        markClosed();
    else
        wake_.poke();
}

// Ends listening but leaves the socket open; close() is what aborts it.
void TcpPipe::markClosed() {
    if (closed_) return;
    closed_ = true;
    // The first failure ends the subscription; later events of the socket are not looked at.
    QObject::disconnect(socket_.get(), nullptr, &context_, nullptr);
    wake_.poke();
}

QCoro::Task<bool> TcpPipe::write(QByteArray bytes, SteadyClock::time_point deadline) {
    // The socket is passed on by reference, so the pipe must stay alive until the write has
    // finished.
    if (closed_) co_return false;
    co_return co_await flushWrite(*socket_, std::move(bytes), deadline);
}

QCoro::Task<std::optional<Arrival>> TcpPipe::waitMatch(std::chrono::nanoseconds timeout,
                                                       ArrivalMatch matches) {
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        if (auto item = takeMatch(queue_, matches)) co_return item;
        if (closed_ || SteadyClock::now() >= deadline) co_return std::nullopt;
        co_await wake_.until(deadline);
    }
}

void TcpPipe::close() {
    markClosed();
    // Runs even if the pipe was already marked closed. It drops unsent data, and its signals no
    // longer reach the handlers.
    socket_->abort();
}

// ---- BytePipe

BytePipe::BytePipe(QTcpSocket& socket) : socket_(socket) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, &context_, [this] { readAvailable(); });
    auto ended = [this] {
        if (socket_.isOpen() && socket_.bytesAvailable() > 0) readAvailable();
        ended_ = true;
        wake_.poke();
    };
    QObject::connect(&socket_, &QTcpSocket::disconnected, &context_, ended);
    QObject::connect(&socket_, &QTcpSocket::errorOccurred, &context_, ended);
    readAvailable();
}

BytePipe::~BytePipe() {
    close();
}

void BytePipe::readAvailable() {
    const QByteArray bytes = socket_.readAll();
    if (bytes.isEmpty()) return;
    // The inner minimum keeps the unsigned subtraction from wrapping. Bytes beyond the room have
    // already been read from the socket and are dropped.
    const std::size_t room = maxStreamBytes - std::min(buffer_.size(), maxStreamBytes);
    const auto take = std::min(room, static_cast<std::size_t>(bytes.size()));
    if (take > 0) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<qsizetype>(take));
        // Stores the buffer length after this piece, not the size of the piece: pieces of 5 and 7
        // bytes are recorded as 5 and 12.
        pieces_.emplace_back(buffer_.size(), SteadyClock::now());
    }
    wake_.poke();
}

QCoro::Task<std::optional<BytePipe::Packet>> BytePipe::nextPacket(
    std::chrono::nanoseconds timeout) {
    namespace mc = core::minecraft;
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        mc::PacketTake take = mc::takePacket(buffer_);
        if (take.state == mc::PacketTake::varIntTooLong) throw FormatError("varint");
        if (take.state == mc::PacketTake::packet) {
            // The packet was complete with the first piece that reached its end.
            auto piece = std::find_if(pieces_.begin(), pieces_.end(),
                                      [&](const auto& p) { return p.first >= take.consumed; });
            const auto at = piece != pieces_.end() ? piece->second : SteadyClock::now();
            buffer_.erase(buffer_.begin(),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(take.consumed));
            std::deque<std::pair<std::size_t, SteadyClock::time_point>> rest;
            // The ends must keep matching the shortened buffer. With ends 5 and 12 and a packet of
            // 8 bytes, the packet gets the time of the second piece, the first entry goes and the
            // second becomes 4.
            for (const auto& [end, time] : pieces_)
                if (end > take.consumed) rest.emplace_back(end - take.consumed, time);
            pieces_ = std::move(rest);
            co_return Packet{std::move(take.body), at};
        }
        // A length outside the allowed range never becomes a packet, and an ended stream
        // brings nothing more: waiting would only delay the same answer.
        if (take.state == mc::PacketTake::badLength || ended_ || SteadyClock::now() >= deadline)
            co_return std::nullopt;
        co_await wake_.until(deadline);
    }
}

// The borrowed socket stays open for its owner; only the handlers that refer to this pipe are
// removed.
void BytePipe::close() {
    QObject::disconnect(&socket_, nullptr, &context_, nullptr);
    wake_.poke();
}

// ---- writing

QCoro::Task<bool> flushWrite(QAbstractSocket& socket, QByteArray bytes,
                             SteadyClock::time_point deadline) {
    if (socket.state() != QAbstractSocket::ConnectedState) co_return false;
    Wakeup wake;
    bool failed = false;
    QObject context;  // declared after `wake`: its connections go first
    QObject::connect(&socket, &QAbstractSocket::bytesWritten, &context, [&] { wake.poke(); });
    auto fail = [&] {
        failed = true;
        wake.poke();
    };
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &context, fail);
    QObject::connect(&socket, &QAbstractSocket::disconnected, &context, fail);
    // The handlers are connected before this call, so a failure during the write is noticed.
    if (socket.write(bytes) != bytes.size()) co_return false;
    socket.flush();
    // Zero means the system has taken the bytes, not that the peer has received them. Bytes queued
    // earlier on the same socket are waited for as well.
    while (!failed && socket.bytesToWrite() > 0) {
        // On a time-out the rest may still be in the socket's buffer, so false does not mean that
        // nothing was sent.
        if (SteadyClock::now() >= deadline) co_return false;
        co_await wake.until(deadline);
    }
    co_return !failed;
}

}  // namespace tw::app
