// The control listener's connections over plain TCP and TLS, each on its own strand.
#include "server/control/control_server.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <fstream>

#include "server/common/log.hpp"

namespace tw::server {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Bytes asked for per read while waiting for a request or watching a busy connection.
constexpr size_t readChunk = 4096;
// A client that pipelines more than this while its request runs is no longer watched for
// disconnection until the request ends.
constexpr size_t watchLimit = 65536;
// After the last answer on a closing connection, how long unread input is drained so the
// answer is not lost to a reset.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr size_t lingerBytes = 256 * 1024;

bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

bool iequals(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

// A body framed in any way other than by one length or by the "chunked" coding alone could be
// read differently by a proxy in front of this listener; what follows such a request could then
// run as a request of its own. HTTP/1.0 has no codings at all.
bool unambiguousFraming(const http::request_header<>& h) {
    const auto codings = h.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) return true;
    if (h.version() < 11 || std::next(codings.first) != codings.second) return false;
    if (h.count(http::field::content_length) > 0) return false;
    return iequals(codings.first->value(), "chunked");
}

// A waiting connection holds a few KiB of memory beside its file; the ceiling keeps what all of
// them together may hold within tens of megabytes.
constexpr size_t maxWaitingCeiling = 16384;
// Files kept back from waiting connections on a large limit, for answers under way and the
// server's own outgoing sockets (probes, a center's connections to its nodes).
constexpr size_t answerReserve = 4096;

}  // namespace

size_t maxWaitingFor(size_t fileLimit) {
    const size_t reserve = std::min(fileLimit / 2, answerReserve);
    return std::clamp<size_t>(fileLimit - reserve, 16, maxWaitingCeiling);
}

namespace {

size_t defaultMaxWaiting() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return maxWaitingCeiling;
    return maxWaitingFor(static_cast<size_t>(r.rlim_cur));
}

}  // namespace

core::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    const std::string text(addr);
    auto fail = [&](const char* why) { return core::Error("address " + text + ": " + why); };
    if (!addr.empty() && addr.front() == '[') {
        const size_t close = addr.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 >= addr.size() || addr[close + 1] != ':') {
            return fail(close + 1 == addr.size() ? "missing port in address"
                                                 : "too many colons in address");
        }
        const std::string_view host = addr.substr(1, close - 1);
        const std::string_view port = addr.substr(close + 2);
        if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
        return std::pair{std::string(host), std::string(port)};
    }
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    const std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket");
    return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// What shutdown needs from a connection; called on the connection's own strand.
struct ConnBase {
    virtual ~ConnBase() = default;
    virtual void closeIfIdle() = 0;
    virtual void forceClose() = 0;
    virtual asio::any_io_executor executor() = 0;
};

struct ControlServer::State : std::enable_shared_from_this<State> {
    State(asio::io_context& io_, HttpHandler handler_, ControlOptions options_)
        : io(io_),
          handler(std::move(handler_)),
          options(options_),
          maxWaiting(options_.maxWaiting > 0 ? options_.maxWaiting : defaultMaxWaiting()) {}

    asio::io_context& io;
    HttpHandler handler;
    std::vector<std::pair<std::string, HttpHandler>> mounts;  // longest prefix first
    const ControlOptions options;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<ssl::context> tls;
    std::atomic<bool> closing{false};

    const size_t maxWaiting;

    struct Entry {
        std::weak_ptr<ConnBase> conn;
        uint64_t waitingSince = 0;  // its place in `waiting`; 0 while a request is answered
        bool evicted = false;
        // Its node of `waiting`, kept while a request is answered and put back after it: a
        // node taken afresh on the loop after each answer would, like the idle operations
        // (see IdleMemory), hold the gap the request's memory left.
        std::map<uint64_t, uint64_t>::node_type parked;
    };
    mutable std::mutex mu;  // guards conns, waiting and the counters
    std::map<uint64_t, Entry> conns;
    // Connections not being answered, in the order they started waiting: the first is the one
    // that has held its place the longest.
    std::map<uint64_t, uint64_t> waiting;
    uint64_t nextId = 1;
    uint64_t nextWait = 1;

    // A new connection starts out waiting for its request.
    uint64_t add(std::weak_ptr<ConnBase> c) {
        std::lock_guard lock(mu);
        const uint64_t id = nextId++;
        const uint64_t since = nextWait++;
        conns.emplace(id, Entry{std::move(c), since, false, {}});
        waiting.emplace(since, id);
        return id;
    }
    void remove(uint64_t id) {
        std::lock_guard lock(mu);
        auto it = conns.find(id);
        if (it == conns.end()) return;
        if (it->second.waitingSince != 0) waiting.erase(it->second.waitingSince);
        conns.erase(it);
    }
    // The connection's request is complete and is answered now; false when the connection was
    // chosen to make room in the meantime and is being closed.
    bool startAnswering(uint64_t id) {
        std::lock_guard lock(mu);
        auto it = conns.find(id);
        if (it == conns.end() || it->second.evicted) return false;
        it->second.parked = waiting.extract(it->second.waitingSince);
        it->second.waitingSince = 0;
        return true;
    }
    // The answer is done: the connection waits for its next request, at the back of the line.
    void stopAnswering(uint64_t id) {
        std::lock_guard lock(mu);
        auto it = conns.find(id);
        if (it == conns.end() || it->second.waitingSince != 0) return;
        it->second.waitingSince = nextWait++;
        auto& parked = it->second.parked;
        if (parked.empty()) {
            waiting.emplace(it->second.waitingSince, id);
        } else {
            parked.key() = it->second.waitingSince;
            waiting.insert(std::move(parked));
        }
    }
    // Closes the connection that has waited longest; false when none waits.
    bool evictOldestWaiting() {
        std::shared_ptr<ConnBase> victim;
        {
            std::lock_guard lock(mu);
            while (!waiting.empty() && !victim) {
                const uint64_t id = waiting.begin()->second;
                waiting.erase(waiting.begin());
                Entry& e = conns.at(id);
                e.waitingSince = 0;
                e.evicted = true;
                victim = e.conn.lock();
            }
        }
        if (!victim) return false;
        asio::post(victim->executor(), [victim] { victim->forceClose(); });
        return true;
    }
    // Before a new connection is taken on: room for it among the waiting ones.
    void makeRoom() {
        size_t over = 0;
        {
            std::lock_guard lock(mu);
            if (waiting.size() >= maxWaiting) over = waiting.size() - maxWaiting + 1;
        }
        for (size_t i = 0; i < over && evictOldestWaiting(); ++i) {
        }
    }
    size_t count() const {
        std::lock_guard lock(mu);
        return conns.size();
    }
    // Runs fn on every live connection's strand.
    template <class Fn>
    void eachConn(Fn fn) {
        std::vector<std::weak_ptr<ConnBase>> all;
        {
            std::lock_guard lock(mu);
            for (const auto& [id, e] : conns) all.push_back(e.conn);
        }
        for (auto& w : all) {
            if (auto c = w.lock()) {
                asio::post(c->executor(), [c, fn] { fn(*c); });
            }
        }
    }

    awaitable<void> dispatch(HttpRequest& req, HttpSink& sink);
    awaitable<core::Status> acceptLoop(bool withTLS);
};

namespace {

awaitable<void> plainNotFound(HttpRequest& req, HttpSink& sink) {
    HttpResponse res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = "404 page not found\n";
    res.prepare_payload();
    co_await sink.send(std::move(res));
}

template <class Stream>
constexpr bool isTLS = !std::is_same_v<Stream, beast::tcp_stream>;

// Memory for the two operations that stay pending while a connection is idle: the wait for its
// next request and the deadline timer's wait. Asio's default handler memory reuses the block its
// thread freed last, which a larger operation of the previous request (a send, a read) left
// behind. Taken on the loop at their own size instead, each landed in a gap that the request's
// own memory had just left there, and kept that gap's pages: ten thousand connections that each
// sent a request at once, answered on few loops, left the node 5.7 to 8.4 KiB per idle
// connection even once the heap's free pages were trimmed. So both are taken once, with the
// connection, on the thread that accepted it: a loop's heap then holds little besides what its
// requests use, and its free pages can be given back (see HeapKeeper). The memory is shared with
// the operations, since a timer's wait may still be queued after the connection is gone.
class IdleMemory {
  public:
    enum Slot { request, deadline };
    void* take(Slot slot, size_t size) {
        if (size > slotSize || used_[slot].exchange(true, std::memory_order_acquire)) {
            return ::operator new(size);
        }
        return slots_[slot];
    }
    void give(Slot slot, void* p, size_t size) {
        if (p == slots_[slot]) {
            used_[slot].store(false, std::memory_order_release);
        } else {
            ::operator delete(p, size);
        }
    }

  private:
    static constexpr size_t slotSize = 240;
    alignas(std::max_align_t) std::byte slots_[2][slotSize];
    // Atomic for a connection on a strand over a pool: an operation's memory is given back on
    // the thread that completes it, which may not be the one taking memory for the next.
    std::atomic<bool> used_[2] = {false, false};
};

template <class T>
struct IdleAllocator {
    using value_type = T;
    IdleAllocator(std::shared_ptr<IdleMemory> memory, IdleMemory::Slot slot) noexcept
        : memory(std::move(memory)), slot(slot) {}
    template <class U>
    IdleAllocator(const IdleAllocator<U>& other) noexcept
        : memory(other.memory), slot(other.slot) {}
    T* allocate(size_t n) { return static_cast<T*>(memory->take(slot, n * sizeof(T))); }
    void deallocate(T* p, size_t n) { memory->give(slot, p, n * sizeof(T)); }
    template <class U>
    bool operator==(const IdleAllocator<U>& other) const noexcept {
        return memory == other.memory && slot == other.slot;
    }

    std::shared_ptr<IdleMemory> memory;
    IdleMemory::Slot slot;
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point never = Clock::time_point::max();

template <class Stream>
class Conn final : public ConnBase,
                   public HttpSink,
                   public std::enable_shared_from_this<Conn<Stream>> {
  public:
    Conn(std::shared_ptr<ControlServer::State> st, Stream stream, std::string remote,
         IoLoops::Seat seat)
        : seat_(std::move(seat)),
          st_(std::move(st)),
          stream_(std::move(stream)),
          guard_(beast::get_lowest_layer(stream_).get_executor()),
          idleMemory_(std::make_shared<IdleMemory>()),
          remote_(std::move(remote)) {
        // Every read and write of the connection is asynchronous except a streamed piece's
        // first try (see write()), which must return at once when the socket is full.
        boost::system::error_code ignored;
        if constexpr (!isTLS<Stream>) lowest().socket().non_blocking(true, ignored);
    }

    // Serves the connection to its end; `self` keeps it alive meanwhile, since the coroutine may
    // start on another thread after its creator has let go of it. A plain connection that waits
    // for its next request ends the coroutine and starts it again (`woken`) once the request
    // arrives; see waitForRequest().
    awaitable<void> run(std::shared_ptr<Conn> self, uint64_t id, bool woken = false);

    // ConnBase
    void closeIfIdle() override {
        if (idle_) closeNow();
    }
    void forceClose() override {
        cancelRequest();
        closeNow();
    }
    asio::any_io_executor executor() override { return lowest().get_executor(); }

    // HttpSink
    awaitable<core::Status> send(HttpResponse res) override;
    awaitable<core::Status> startStream(http::response_header<> header) override;
    awaitable<core::Status> write(std::string_view data) override;
    awaitable<core::Status> finish() override;
    void abort() override {
        // No last chunk: the client sees the body cut off, never a finished answer.
        broken_ = true;
        cancelRequest();
        closeNow();
    }
    // Only asked for while a request is answered.
    const Context& context() const override { return *reqCtx_; }
    std::string remote() const override { return remote_; }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void cancelRequest() {
        if (reqCtx_) reqCtx_->cancel();
    }
    // A kept-alive plain connection waits for its next request without a coroutine, read buffer
    // or request context: across thousands of idle connections the coroutine frames (the
    // spawned thread's, run()'s and the pending wait's) and the buffer would be most of the
    // memory they hold. A plain wait for readability holds the connection until the request
    // arrives, then run() starts again; an error or a close ends the connection here.
    void waitForRequest(std::shared_ptr<Conn> self, uint64_t id);
    void closeNow() {
        boost::system::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }
    // Sends FIN after the last answer, drains what the client still sends for a moment, then
    // closes: closing with unread input would reset the connection and could lose the answer.
    awaitable<void> lingerClose();
    // Marks one write of the answer as under way for its lifetime: when the write deadline
    // passes first, the connection is closed, which fails the write.
    struct WriteWindow {
        explicit WriteWindow(Conn& c) : conn(c) {
            conn.writeDue_ = Clock::now() + conn.st_->options.writeTimeout;
            conn.guardUntil(conn.writeDue_);
        }
        ~WriteWindow() { conn.writeDue_ = never; }
        WriteWindow(const WriteWindow&) = delete;
        WriteWindow& operator=(const WriteWindow&) = delete;
        Conn& conn;
    };
    // The deadlines of writes and of the idle wait share one timer that is armed lazily: a
    // stream writes an event every few hundred milliseconds, and arming and cancelling a timer
    // around each write cost more than the write itself. A write only notes its deadline; the
    // timer, once armed, looks on expiry at what is still pending and either closes the
    // connection or waits on until the pending deadline. Keeps the timer due by `at` at latest.
    void guardUntil(Clock::time_point at);
    void checkDeadlines();
    // What happens to the connection after one request.
    enum class Next { more, close, linger };
    // Reads one request's header and body and answers it. Its own coroutine, so the parser and
    // the request live in a frame that exists only while a request is under way.
    awaitable<Next> serveOne(uint64_t id);
    awaitable<void> serveRequest(HttpRequest& req);
    awaitable<void> watchPeer();
    awaitable<void> answerMalformed(const boost::system::error_code& ec);
    core::Status broken(const boost::system::error_code& ec) {
        broken_ = true;
        cancelRequest();
        return core::Error(errorText(ec));
    }

    IoLoops::Seat seat_;  // the connection's place on its loop, if it has one
    std::shared_ptr<ControlServer::State> st_;
    Stream stream_;
    asio::steady_timer guard_;
    Clock::time_point writeDue_ = never;  // deadline of the write in progress
    Clock::time_point idleDue_ = never;   // end of the wait for the next request
    uint64_t guardGen_ = 0;               // tells a wait that was re-armed since to do nothing
    bool guardArmed_ = false;
    std::shared_ptr<IdleMemory> idleMemory_;
    beast::flat_buffer buf_;
    std::string remote_;
    std::optional<Context> reqCtx_;  // while a request is answered
    bool idle_ = true;               // waiting for a request or reading its header

    // Per request.
    unsigned version_ = 11;
    bool head_ = false;
    bool keepAlive_ = true;
    bool responded_ = false;
    bool streaming_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    bool broken_ = false;
    bool peerGone_ = false;
};

template <class Stream>
awaitable<void> Conn<Stream>::run(std::shared_ptr<Conn> self, uint64_t id, bool woken) {
    const auto& opt = st_->options;
    bool ok = true;
    if constexpr (isTLS<Stream>) {
        lowest().expires_after(opt.headerTimeout);
        auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, asTuple);
        ok = !ec;
    }
    // A woken connection has its next request waiting to be read.
    bool first = !woken;
    bool linger = false;
    while (ok && !st_->closing) {
        idle_ = true;
        if (!first && buf_.size() == 0) {
            if constexpr (isTLS<Stream>) {
                lowest().expires_after(opt.idleTimeout);
                auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(readChunk), asTuple);
                if (ec) break;
                buf_.commit(n);
            } else {
                if (!woken) {
                    waitForRequest(std::move(self), id);
                    co_return;
                }
                woken = false;
                lowest().expires_after(opt.idleTimeout);
                auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(readChunk), asTuple);
                if (ec) break;
                buf_.commit(n);
            }
        }
        first = false;
        const Next next = co_await serveOne(id);
        if (next == Next::more) continue;
        linger = next == Next::linger;
        break;
    }
    if (linger && !broken_ && !peerGone_) {
        co_await lingerClose();
    } else {
        closeNow();
    }
    st_->remove(id);
}

template <class Stream>
void Conn<Stream>::waitForRequest(std::shared_ptr<Conn> self, uint64_t id) {
    buf_.shrink_to_fit();
    idleDue_ = Clock::now() + st_->options.idleTimeout;
    guardUntil(idleDue_);
    auto woken = [self = std::move(self), id](boost::system::error_code ec) mutable {
        self->idleDue_ = never;
        if (ec) {
            self->closeNow();
            self->st_->remove(id);
            return;
        }
        Conn* conn = self.get();
        asio::co_spawn(conn->executor(), conn->run(std::move(self), id, true), asio::detached);
    };
    lowest().socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_allocator(IdleAllocator<void>(idleMemory_, IdleMemory::request),
                             std::move(woken)));
}

template <class Stream>
awaitable<typename Conn<Stream>::Next> Conn<Stream>::serveOne(uint64_t id) {
    const auto& opt = st_->options;
    lowest().expires_after(opt.headerTimeout);
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
    parser.body_limit(boost::none);  // cut by hand below, so the handler still answers
    auto [hec, hn] = co_await http::async_read_header(stream_, buf_, parser, asTuple);
    if (hec) {
        if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
            hec != http::error::end_of_stream && hec != http::error::partial_message) {
            co_await answerMalformed(hec);
            co_return Next::linger;
        }
        co_return Next::close;
    }
    idle_ = false;
    if (!unambiguousFraming(parser.get())) {
        co_await answerMalformed(http::error::bad_transfer_encoding);
        co_return Next::linger;
    }

    std::string body;
    bool cut = false;
    lowest().expires_after(opt.bodyTimeout);
    if (!parser.is_done()) {
        if (parser.get().version() >= 11 &&
            iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), asTuple);
            if (ec) co_return Next::close;
        }
        // On the heap: it is needed only while a body arrives.
        std::vector<char> chunk(8192);
        bool failed = false;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [ec, n] = co_await http::async_read(stream_, buf_, parser, asTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                failed = true;
                break;
            }
            body.append(chunk.data(), chunk.size() - parser.get().body().size);
            if (body.size() > opt.bodyLimit) {
                body.resize(opt.bodyLimit + 1);
                cut = true;
                break;
            }
        }
        if (failed) co_return Next::close;
    }
    lowest().expires_never();
    if (!st_->startAnswering(id)) co_return Next::close;
    HttpRequest req{std::move(parser.get().base())};
    req.body() = std::move(body);

    version_ = req.version();
    head_ = req.method() == http::verb::head;
    keepAlive_ = req.keep_alive() && !cut;
    responded_ = streaming_ = chunked_ = finished_ = broken_ = peerGone_ = false;
    reqCtx_.emplace();

    co_await (serveRequest(req) || watchPeer());
    reqCtx_->cancel();  // whatever the handler left waiting on the request ends now

    if (!broken_ && !peerGone_) {
        if (!responded_) {
            HttpResponse res{http::status::ok, version_};
            res.keep_alive(keepAlive_ && !st_->closing);
            res.prepare_payload();
            (void)co_await send(std::move(res));
        } else if (streaming_ && !finished_) {
            (void)co_await finish();
        }
    }
    st_->stopAnswering(id);
    reqCtx_.reset();
    if (broken_ || peerGone_) co_return Next::close;
    if (!keepAlive_ || st_->closing) co_return Next::linger;
    co_return Next::more;
}

template <class Stream>
awaitable<void> Conn<Stream>::serveRequest(HttpRequest& req) {
    bool failed = false;
    try {
        co_await st_->dispatch(req, *this);
    } catch (const std::exception& e) {
        logLine(std::string("control request failed: ") + e.what());
        failed = true;
    }
    if (failed && !responded_) {
        HttpResponse res{http::status::internal_server_error, version_};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(false);
        res.body() = "Internal Server Error\n";
        res.prepare_payload();
        (void)co_await send(std::move(res));
    }
    if (failed) keepAlive_ = false;
}

template <class Stream>
awaitable<void> Conn<Stream>::watchPeer() {
    // Reading while the handler runs is how a closed connection is noticed; anything the client
    // sends meanwhile stays in the buffer for the next request.
    while (buf_.size() < watchLimit) {
        auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(readChunk), asTuple);
        if (ec) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;  // handler is done
            peerGone_ = true;
            cancelRequest();
            break;
        }
        buf_.commit(n);
    }
    asio::steady_timer park(lowest().get_executor());
    park.expires_at(asio::steady_timer::time_point::max());
    co_await park.async_wait(asTuple);
}

template <class Stream>
awaitable<void> Conn<Stream>::answerMalformed(const boost::system::error_code& ec) {
    const bool tooLarge = ec == http::error::header_limit;
    const std::string text =
        tooLarge ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "431 Request Header Fields Too Large"
                 : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\n400 Bad Request";
    lowest().expires_after(st_->options.headerTimeout);
    co_await asio::async_write(stream_, asio::buffer(text), asTuple);
}

template <class Stream>
awaitable<void> Conn<Stream>::lingerClose() {
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(lingerTime);
    std::array<char, 8192> scratch;
    size_t drained = 0;
    while (drained < lingerBytes) {
        auto [ec, n] = co_await lowest().async_read_some(asio::buffer(scratch), asTuple);
        if (ec) break;
        drained += n;
    }
    lowest().close();
}

template <class Stream>
void Conn<Stream>::guardUntil(Clock::time_point at) {
    if (guardArmed_ && guard_.expiry() <= at) return;
    const uint64_t gen = ++guardGen_;
    guardArmed_ = true;
    guard_.expires_at(at);  // a wait armed for later ends now and finds a newer generation
    auto expired = [weak = this->weak_from_this(), gen](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || self->guardGen_ != gen) return;
        self->guardArmed_ = false;
        if (!ec) self->checkDeadlines();
    };
    guard_.async_wait(asio::bind_allocator(IdleAllocator<void>(idleMemory_, IdleMemory::deadline),
                                           std::move(expired)));
}

template <class Stream>
void Conn<Stream>::checkDeadlines() {
    const Clock::time_point due = std::min(writeDue_, idleDue_);
    if (due == never) return;  // nothing pending: the timer rests until the next deadline
    if (Clock::now() >= due) {
        closeNow();
    } else {
        guardUntil(due);
    }
}

template <class Stream>
awaitable<core::Status> Conn<Stream>::send(HttpResponse res) {
    if (responded_) co_return core::Error("response already started");
    if (broken_) co_return core::Error("connection closed");
    responded_ = true;
    if (!keepAlive_ || st_->closing) res.keep_alive(false);
    keepAlive_ = keepAlive_ && res.keep_alive();
    boost::system::error_code ec;
    {
        WriteWindow window(*this);
        if (head_) {
            http::response_serializer<http::string_body> sr(res);
            auto [e, n] = co_await http::async_write_header(stream_, sr, asTuple);
            ec = e;
        } else {
            auto [e, n] = co_await http::async_write(stream_, res, asTuple);
            ec = e;
        }
    }
    if (ec) co_return broken(ec);
    co_return core::Status{};
}

template <class Stream>
awaitable<core::Status> Conn<Stream>::startStream(http::response_header<> header) {
    if (responded_) co_return core::Error("response already started");
    if (broken_) co_return core::Error("connection closed");
    responded_ = true;
    streaming_ = true;
    http::response<http::empty_body> res{std::move(header)};
    if (version_ >= 11) {
        res.version(11);
        res.keep_alive(keepAlive_ && !st_->closing);
        res.chunked(true);
        chunked_ = !head_;
    } else {
        // HTTP/1.0 has no chunks: the body runs until the connection closes.
        res.version(10);
        res.keep_alive(false);
    }
    keepAlive_ = keepAlive_ && res.keep_alive();
    http::response_serializer<http::empty_body> sr(res);
    boost::system::error_code ec;
    {
        WriteWindow window(*this);
        auto [e, n] = co_await http::async_write_header(stream_, sr, asTuple);
        ec = e;
    }
    if (ec) co_return broken(ec);
    co_return core::Status{};
}

template <class Stream>
awaitable<core::Status> Conn<Stream>::write(std::string_view data) {
    if (!streaming_ || finished_) co_return core::Error("no streamed response");
    if (broken_) co_return core::Error("connection closed");
    if (head_ || data.empty()) co_return core::Status{};  // an empty chunk would end the body
    // The piece, framed as a chunk when the answer is chunked: its size in lowercase hex and a
    // line break, the data, a line break.
    char size[2 * sizeof(size_t) + 2];
    size_t sizeLen = 0;
    if (chunked_) {
        char* end = std::to_chars(size, size + sizeof size - 2, data.size(), 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        sizeLen = static_cast<size_t>(end - size);
    }
    static constexpr std::string_view crlf = "\r\n";
    const std::array<asio::const_buffer, 3> framed{
        asio::buffer(size, sizeLen), asio::buffer(data.data(), data.size()),
        chunked_ ? asio::buffer(crlf.data(), crlf.size()) : asio::const_buffer()};
    boost::system::error_code ec;
    size_t sent = 0;
    if constexpr (!isTLS<Stream>) {
        // A streamed answer's pieces are small and the client reads them as they come, so the
        // socket nearly always takes a piece whole: written here at once, it costs one send and
        // no trip through the event loop, where an asynchronous write would queue its completion
        // and wait for the loop's next turn (a tenth of the center's processor time per relayed
        // event). What the socket does not take is written asynchronously, under the deadline.
        sent = lowest().socket().write_some(framed, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            sent = 0;
        }
        if (ec) co_return broken(ec);
        if (sent == asio::buffer_size(framed)) co_return core::Status{};
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(framed);
    rest.consume(sent);
    {
        WriteWindow window(*this);
        auto [e, n] = co_await asio::async_write(stream_, rest, asTuple);
        ec = e;
    }
    if (ec) co_return broken(ec);
    co_return core::Status{};
}

template <class Stream>
awaitable<core::Status> Conn<Stream>::finish() {
    if (!streaming_) co_return core::Error("no streamed response");
    if (finished_) co_return core::Status{};
    finished_ = true;
    if (broken_) co_return core::Error("connection closed");
    if (!chunked_) co_return core::Status{};
    boost::system::error_code ec;
    {
        WriteWindow window(*this);
        auto [e, n] = co_await asio::async_write(stream_, http::make_chunk_last(), asTuple);
        ec = e;
    }
    if (ec) co_return broken(ec);
    co_return core::Status{};
}

}  // namespace

awaitable<void> ControlServer::State::dispatch(HttpRequest& req, HttpSink& sink) {
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    for (const auto& [prefix, h] : mounts) {
        if (path.starts_with(prefix)) co_return co_await h(req, sink);
    }
    if (handler) co_return co_await handler(req, sink);
    co_await plainNotFound(req, sink);
}

awaitable<core::Status> ControlServer::State::acceptLoop(bool withTLS) {
    auto self = shared_from_this();
    auto backoff = std::chrono::milliseconds(0);
    // Asked once: the listener's family does not change, and asking costs a system call.
    boost::system::error_code noProtocol;
    const auto protocol = acceptor->local_endpoint(noProtocol).protocol();
    while (true) {
        auto [ec, accepted] = co_await acceptor->async_accept(asTuple);
        if (ec) {
            if (closing) co_return core::Error::of(errServerClosed);
            if (temporaryAcceptError(ec)) {
                // Out of files: a connection that is only waiting gives its file up, so the
                // listener goes on taking requests instead of waiting for one to time out.
                const bool outOfFiles = ec == asio::error::no_descriptors || ec.value() == ENFILE;
                if (outOfFiles && evictOldestWaiting()) backoff = std::chrono::milliseconds(0);
                backoff = backoff.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(backoff * 2, std::chrono::milliseconds(1000));
                asio::steady_timer t(acceptor->get_executor());
                t.expires_after(backoff);
                co_await t.async_wait(asTuple);
                continue;
            }
            co_return core::Error("accept: " + errorText(ec));
        }
        backoff = std::chrono::milliseconds(0);
        makeRoom();
        if (noProtocol) continue;  // the accepted socket closes as it goes
        // The connection moves to a loop of its own (or a strand of the listener's context).
        // Accepting straight onto the loop would keep the loop's executor in this frame, which
        // belongs to the listener's context and may outlive the loop at shutdown. A loop runs
        // on one thread, so its executor needs no strand: a strand's lock and queue around
        // every step were a tenth of the center's processor time per relayed event.
        IoLoops::Seat seat =
            options.connectionLoops ? options.connectionLoops->place() : IoLoops::Seat();
        asio::io_context* loop = seat.context();
        tcp::socket sock =
            loop ? tcp::socket(loop->get_executor()) : tcp::socket(asio::make_strand(io));
        boost::system::error_code moved;
        const int fd = accepted.release(moved);
        if (!moved) sock.assign(protocol, fd, moved);
        if (moved) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        const auto peer = sock.remote_endpoint(ignored);
        const std::string remote = ignored ? std::string() : endpointText(peer);
        auto ex = sock.get_executor();
        if (withTLS) {
            using S = beast::ssl_stream<beast::tcp_stream>;
            auto c = std::make_shared<Conn<S>>(self, S(beast::tcp_stream(std::move(sock)), *tls),
                                               remote, std::move(seat));
            const uint64_t id = add(c);
            asio::co_spawn(ex, c->run(c, id), asio::detached);
        } else {
            auto c = std::make_shared<Conn<beast::tcp_stream>>(
                self, beast::tcp_stream(std::move(sock)), remote, std::move(seat));
            const uint64_t id = add(c);
            asio::co_spawn(ex, c->run(c, id), asio::detached);
        }
    }
}

ControlServer::ControlServer(asio::io_context& io, HttpHandler handler, ControlOptions options)
    : state_(std::make_shared<State>(io, std::move(handler), options)) {}

ControlServer::~ControlServer() {
    if (state_->acceptor) {
        boost::system::error_code ignored;
        state_->closing = true;
        state_->acceptor->close(ignored);
    }
}

void ControlServer::mount(std::string prefix, HttpHandler handler) {
    auto& m = state_->mounts;
    m.emplace_back(std::move(prefix), std::move(handler));
    std::stable_sort(m.begin(), m.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

core::Status ControlServer::listen(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return hp.error();
    auto [host, port] = *hp;
    if (port.empty()) port = "0";
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        // Every interface, both families where the system allows it.
        ep = tcp::endpoint(tcp::v6(), 0);
    } else {
        tcp::resolver resolver(state_->io);
        auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
        if (ec) return core::Error(errorText(ec));
        ep = results.begin()->endpoint();
        for (const auto& r : results) {  // IPv4 first, as the usual stacks do
            if (r.endpoint().address().is_v4()) {
                ep = r.endpoint();
                break;
            }
        }
    }
    {
        tcp::resolver resolver(state_->io);
        auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
        if (ec || results.empty()) return core::Error("unknown port " + port);
        ep.port(results.begin()->endpoint().port());
    }
    auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(state_->io));
    acc->open(ep.protocol(), ec);
    if (ec && host.empty()) {
        ep = tcp::endpoint(tcp::v4(), ep.port());
        acc->open(ep.protocol(), ec);
    }
    if (ec) return core::Error(errorText(ec));
    if (ep.address().is_v6() && ep.address().to_v6().is_unspecified()) {
        acc->set_option(asio::ip::v6_only(false), ec);
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (ec) return core::Error(errorText(ec));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Error(errorText(ec));
    state_->acceptor = std::move(acc);
    return {};
}

asio::any_io_executor ControlServer::executor() const {
    return state_->acceptor ? state_->acceptor->get_executor() : state_->io.get_executor();
}

asio::ip::tcp::endpoint ControlServer::localEndpoint() const {
    boost::system::error_code ignored;
    return state_->acceptor ? state_->acceptor->local_endpoint(ignored) : tcp::endpoint{};
}

awaitable<core::Status> ControlServer::serve() {
    if (!state_->acceptor) co_return core::Error("not listening");
    co_return co_await state_->acceptLoop(false);
}

awaitable<core::Status> ControlServer::serveTLS(std::string certFile, std::string keyFile) {
    if (!state_->acceptor) co_return core::Error("not listening");
    for (const auto& f : {certFile, keyFile}) {
        std::ifstream probe(f);
        if (!probe) {
            co_return core::Error(
                "open " + f + ": " +
                errorText(boost::system::error_code(errno, boost::system::system_category())));
        }
    }
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(certFile, ec);
    if (ec) co_return core::Error("tls: load certificate " + certFile + ": " + errorText(ec));
    tls->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) co_return core::Error("tls: load private key " + keyFile + ": " + errorText(ec));
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        co_return core::Error("tls: private key does not match public key");
    }
    state_->tls = std::move(tls);
    co_return co_await state_->acceptLoop(true);
}

awaitable<void> ControlServer::Shutdown(std::chrono::nanoseconds deadline) {
    auto st = state_;
    st->closing = true;
    if (auto acc = st->acceptor) {
        asio::post(acc->get_executor(), [acc] {
            boost::system::error_code ignored;
            acc->close(ignored);
        });
    }
    const auto until = Context::Clock::now() + deadline;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (st->count() > 0 && Context::Clock::now() < until) {
        st->eachConn([](ConnBase& c) { c.closeIfIdle(); });
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asTuple);
    }
    // What is still busy at the deadline ends now.
    st->eachConn([](ConnBase& c) { c.forceClose(); });
}

size_t ControlServer::connections() const {
    return state_->count();
}

}  // namespace tw::server
