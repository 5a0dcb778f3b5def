// The system's name resolver through c-ares on the caller's executor. Every lookup has its own
// channel and sockets, driven by readiness waits and a timer on a strand of its own, so any
// number run at once and a lookup whose server never answers holds nothing but itself; when
// its caller stops waiting, its channel is destroyed and nothing of it lingers.
#include "server/safety/system_resolver.hpp"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstring>
#include <map>
#include <mutex>

namespace tw::server {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

IPAddress addressOf(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

void addOnce(AddressList& list, const IPAddress& a) {
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

// An address literal in any spelling the C library reads (such as "127.1" or "fe80::1%lo"),
// answered as the C library answers it, with no lookup at all.
std::optional<AddressList> literalAddresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
    AddressList out;
    for (const addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET || p->ai_family == AF_INET6)
            addOnce(out, addressOf(p->ai_addr));
    }
    ::freeaddrinfo(res);
    return out;
}

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

core::Error lookupFailure(const std::string& host, int status) {
    switch (status) {
        // The C library's resolver reports all of these as a name that does not resolve
        // (no such name, no addresses, servers that failed, refused or never answered).
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_EBADNAME:
        case ARES_ETIMEOUT:
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_ECONNREFUSED:
            return core::Error::wrapping(errDNSNotFound, "lookup " + host + ": no such host");
        default:
            return core::Error::wrapping(
                errDNS, "lookup " + host + ": " + lowerFirst(ares_strerror(status)));
    }
}

// One socket of a lookup's channel and the readiness c-ares wants to hear about.
struct Watch {
    Watch(const Strand& strand, int fd) : fd(fd), descriptor(strand, fd) {}
    int fd;
    asio::posix::stream_descriptor descriptor;  // borrowed: c-ares opens and closes the socket
    bool wantRead = false, wantWrite = false;
    bool readWaiting = false, writeWaiting = false;
    bool gone = false;

    void forget() {
        gone = true;
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
        descriptor.release();
    }
};

// One lookup: its c-ares channel and everything that drives it. Touched only on its strand.
class Lookup : public std::enable_shared_from_this<Lookup> {
  public:
    explicit Lookup(const Strand& strand) : strand_(strand), tick_(strand), done_(strand) {
        done_.expires_at(asio::steady_timer::time_point::max());
    }
    ~Lookup() { close(); }

    // c-ares's status when the channel cannot be set up.
    int start(const std::string& host, const std::string& servers) {
        ares_options opts{};
        opts.sock_state_cb = &Lookup::onSocketState;
        opts.sock_state_cb_data = this;
        int rc = ares_init_options(&channel_, &opts, ARES_OPT_SOCK_STATE_CB);
        if (rc != ARES_SUCCESS) {
            channel_ = nullptr;
            return rc;
        }
        if (!servers.empty()) {
            rc = ares_set_servers_ports_csv(channel_, servers.c_str());
            if (rc != ARES_SUCCESS) return rc;
        }
        // Both families, ordered by destination preference (RFC 6724) as the C library orders
        // its answers.
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::onAnswer, this);
        schedule();
        return ARES_SUCCESS;
    }

    awaitable<void> answered() {
        if (!finished_) co_await done_.async_wait(asTuple);
    }

    bool finished() const { return finished_; }
    int status() const { return status_; }
    const AddressList& addresses() const { return addrs_; }

    // Ends the lookup whether or not it was answered; its sockets close with the channel.
    void close() {
        if (closed_) return;
        closed_ = true;
        tick_.cancel();
        done_.cancel();
        if (channel_) {
            ares_destroy(channel_);  // reports each socket closed through onSocketState
            channel_ = nullptr;
        }
        for (auto& [fd, w] : watches_) w->forget();
        watches_.clear();
    }

  private:
    static void onAnswer(void* arg, int status, int, ares_addrinfo* res) {
        auto* self = static_cast<Lookup*>(arg);
        if (!self->closed_ && !self->finished_) {
            self->finished_ = true;
            self->status_ = status;
            if (status == ARES_SUCCESS && res) {
                for (const ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
                    if (n->ai_family == AF_INET || n->ai_family == AF_INET6) {
                        addOnce(self->addrs_, addressOf(n->ai_addr));
                    }
                }
            }
            self->done_.cancel();
        }
        if (res) ares_freeaddrinfo(res);
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Lookup*>(data)->watch(fd, readable != 0, writable != 0);
    }

    void watch(int fd, bool readable, bool writable) {
        auto it = watches_.find(fd);
        if (!readable && !writable) {
            if (it != watches_.end()) {
                it->second->forget();
                watches_.erase(it);
            }
            return;
        }
        if (it == watches_.end())
            it = watches_.emplace(fd, std::make_shared<Watch>(strand_, fd)).first;
        it->second->wantRead = readable;
        it->second->wantWrite = writable;
        arm(it->second);
    }

    void arm(const std::shared_ptr<Watch>& w) {
        auto self = shared_from_this();
        using Wait = asio::posix::descriptor_base::wait_type;
        if (w->wantRead && !w->readWaiting) {
            w->readWaiting = true;
            w->descriptor.async_wait(Wait::wait_read, [self, w](boost::system::error_code ec) {
                w->readWaiting = false;
                if (!ec) self->ready(w, true, false);
            });
        }
        if (w->wantWrite && !w->writeWaiting) {
            w->writeWaiting = true;
            w->descriptor.async_wait(Wait::wait_write, [self, w](boost::system::error_code ec) {
                w->writeWaiting = false;
                if (!ec) self->ready(w, false, true);
            });
        }
        // A wait reports only readiness that arrives after it was queued: what was already
        // there is looked for once, now that the waits are in place.
        pollfd p{w->fd,
                 static_cast<short>((w->wantRead ? POLLIN : 0) | (w->wantWrite ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 0) > 0) {
            const bool r = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool wr = (p.revents & POLLOUT) != 0;
            asio::post(strand_, [self, w, r, wr] { self->ready(w, r, wr); });
        }
    }

    void ready(const std::shared_ptr<Watch>& w, bool readable, bool writable) {
        if (closed_ || w->gone || (!readable && !writable)) return;
        ares_process_fd(channel_, readable ? w->fd : ARES_SOCKET_BAD,
                        writable ? w->fd : ARES_SOCKET_BAD);
        if (!closed_ && !w->gone) arm(w);
        schedule();
    }

    // c-ares's next retransmission or time-out.
    void schedule() {
        if (closed_) return;
        timeval tv{};
        if (!ares_timeout(channel_, nullptr, &tv)) {
            tick_.cancel();
            return;
        }
        tick_.expires_after(std::chrono::seconds(tv.tv_sec) +
                            std::chrono::microseconds(tv.tv_usec));
        tick_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_) return;
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->schedule();
        });
    }

    Strand strand_;
    ares_channel channel_ = nullptr;
    asio::steady_timer tick_;
    asio::steady_timer done_;
    std::map<int, std::shared_ptr<Watch>> watches_;
    bool closed_ = false;
    bool finished_ = false;
    int status_ = ARES_SUCCESS;
    AddressList addrs_;
};

awaitable<core::Result<AddressList>> lookupOn(Strand strand, Context ctx, std::string host,
                                              std::string servers) {
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    auto lookup = std::make_shared<Lookup>(strand);
    if (const int rc = lookup->start(host, servers); rc != ARES_SUCCESS) {
        lookup->close();
        co_return lookupFailure(host, rc);
    }
    const bool waited = co_await ctx.run(lookup->answered());
    const bool answered = waited && lookup->finished();
    lookup->close();
    if (!answered) {
        co_return core::Error::wrapping(
            errDNS,
            "lookup " + host + ": " +
                contextErrorText(ctx.err() == ContextError::none ? ContextError::deadlineExceeded
                                                                 : ctx.err()));
    }
    if (lookup->status() != ARES_SUCCESS) co_return lookupFailure(host, lookup->status());
    co_return lookup->addresses();
}

class SystemResolver : public Resolver {
  public:
    explicit SystemResolver(std::string servers) : servers_(std::move(servers)) {}

    awaitable<core::Result<AddressList>> LookupIPAddr(const Context& ctx,
                                                      const std::string& host) override {
        if (ctx.done()) {
            co_return core::Error::wrapping(errDNS,
                                            "lookup " + host + ": " + contextErrorText(ctx.err()));
        }
        if (auto literal = literalAddresses(host)) co_return std::move(*literal);
        Strand strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(strand, lookupOn(strand, ctx, host, servers_),
                                          use_awaitable);
    }

  private:
    const std::string servers_;  // empty: the configured name servers
};

}  // namespace

std::shared_ptr<Resolver> systemResolver() {
    static const auto resolver = std::make_shared<SystemResolver>(std::string());
    return resolver;
}

std::shared_ptr<Resolver> resolverAsking(const std::string& servers) {
    return std::make_shared<SystemResolver>(servers);
}

}  // namespace tw::server
