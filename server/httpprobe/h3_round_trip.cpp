// HTTP/3 for the HTTP probe: one QUIC connection per request to the chosen address (ngtcp2
// with GnuTLS for the handshake, nghttp3 for the request), driven by a small blocking loop on
// the worker pool that wakes for packets, timers, the deadline and cancellation.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "server/httpprobe/round_trip.hpp"
#include "server/httpprobe/tls_trust.hpp"
#include "server/httpprobe/worker_pool.hpp"

namespace tw::server {

namespace {

using Clock = Context::Clock;

// Without an answer for this long the handshake is given up.
constexpr auto handshakeIdleTimeout = std::chrono::seconds(1);

// QUIC needs TLS 1.3; the TLS 1.3 middlebox compatibility mode has no place in QUIC.
const char tlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 has no clock of its own and works with the nanoseconds it is given. They must come from
// Clock, because loop() turns ngtcp2's expiry times back into Clock time points to compare them
// with the deadline.
ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Only points into the two strings, so both must stay alive and unmoved until the request is
// submitted. With no flags set, nghttp3 makes its own copy at that point.
nghttp3_nv header(const std::string& name, const std::string& value) {
    return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP3_NV_FLAG_NONE};
}

// Good for one run() on one thread. The library callbacks run inside the ngtcp2 and nghttp3 calls
// made from loop(), so the fields need no lock; only the cancellation hook may come from
// elsewhere, and it touches nothing but an eventfd. The object must not be moved or copied once
// set up, as the libraries hold pointers to it and to its fields.
class QuicRequest {
  public:
    QuicRequest(const Context& ctx, const RoundTripRequest& req, BodyPolicy wantBody)
        : ctx_(ctx), req_(req), wantBody_(std::move(wantBody)) {
        // Gives sendClose() a valid close reason even when no failing step has filled one in, as
        // after a cancellation.
        ngtcp2_connection_close_error_default(&closeError_);
    }

    // Every handle is tested because setup can stop after any step. The connections go before the
    // TLS session they use, and cred_ is left alone because it is shared.
    ~QuicRequest() {
        if (h3_) nghttp3_conn_del(h3_);
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }

    // Runs setup, loop and close in a fixed order: initQUIC() needs the addresses found by
    // openSocket() and the session made by initTLS(). Errors come back in the result, with the
    // time spent so far once the clock has started.
    RoundTripResult run() {
        RoundTripResult res;
        if (ctx_.done()) {
            res.error = contextError(ctx_);
            return res;
        }
        // The roots are parsed once per process; that is not part of this request's time.
        auto cred = gnutlsCredentials(req_.roots, !req_.insecure);
        if (!cred) return fail(cred.error());
        cred_ = *cred;
        started_ = Clock::now();
        if (auto e = openSocket()) return fail(std::move(*e));
        if (auto e = initTLS()) return fail(std::move(*e));
        if (auto e = initQUIC()) return fail(std::move(*e));

        // The hook captures the descriptor by value, not the object. Its write makes the eventfd
        // readable, which ends a ppoll that could otherwise sleep on for seconds.
        const int wake = wake_;
        const uint64_t sub = ctx_.onCancel([wake] {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
        });
        // Starts the silence limit of the handshake. Left at zero, lastRecv_ would make the first
        // check in loop() report a timeout at once.
        lastRecv_ = Clock::now();
        loop();
        // Must come before the destructor closes wake_, or a late cancellation could write to a
        // closed or reused descriptor.
        ctx_.unsubscribe(sub);
        sendClose();

        // QUIC gives no separate phases: connect and TLS both span the request up to its answer.
        res.response.connect = res.response.tls =
            (headersDone_ ? headersAt_ : Clock::now()) - started_;
        // A received head outweighs a later failure: if the deadline passes while the body is
        // still being read, the response is returned with the bytes counted so far.
        if (headersDone_) {
            res.response.head = head_;
            res.response.headersAt = headersAt_;
            res.response.bodyBytes = bodyBytes_;
            return res;
        }
        res.error =
            failure_ ? *failure_ : core::Error("http3: connection closed before a response");
        return res;
    }

  private:
    // Result for a failed setup step. A zero started_ means the credentials already failed, before
    // any time was measured, so the durations stay untouched.
    RoundTripResult fail(core::Error e) {
        RoundTripResult r;
        r.error = std::move(e);
        if (started_ != Clock::time_point{})
            r.response.connect = r.response.tls = Clock::now() - started_;
        return r;
    }

    // The first failure wins. A callback can record the precise reason, and the general ngtcp2
    // error that follows from it must not replace it.
    void setFailure(core::Error e) {
        if (!failure_) failure_ = std::move(e);
    }

    // Connects the UDP socket, which sends nothing but fixes the peer: the kernel then drops
    // datagrams from other senders, send() needs no address, and getsockname() reports the local
    // address that ngtcp2 wants for its path.
    std::optional<core::Error> openSocket() {
        // An IPv4-mapped IPv6 address becomes plain IPv4, so that it gets an IPv4 socket.
        const IPAddress a = unmap(req_.address);
        const int port = req_.url.port();
        std::memset(&remote_, 0, sizeof remote_);
        if (a.is_v4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&remote_);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(static_cast<uint16_t>(port));
            const auto bytes = a.to_v4().to_bytes();
            std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
            remoteLen_ = sizeof(sockaddr_in);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&remote_);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(static_cast<uint16_t>(port));
            const auto bytes = a.to_v6().to_bytes();
            std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
            // A link-local address is ambiguous without its interface, which the scope id names.
            sin6->sin6_scope_id = a.to_v6().scope_id();
            remoteLen_ = sizeof(sockaddr_in6);
        }
        // Non-blocking, so that ppoll in loop() is the only place where the worker sleeps.
        fd_ = ::socket(remote_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return core::Error(std::string("dial udp: ") + std::strerror(errno));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), remoteLen_) != 0) {
            return core::Error(std::string("dial udp: ") + std::strerror(errno));
        }
        // In and out: the buffer size going in, the real address length coming back, which later
        // goes into every path.
        localLen_ = sizeof local_;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLen_) != 0) {
            return core::Error(std::string("dial udp: ") + std::strerror(errno));
        }
        // Non-blocking as well, so that the cancellation hook can never hang in its write.
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) return core::Error(std::string("eventfd: ") + std::strerror(errno));
        return std::nullopt;
    }

    // Prepares the TLS 1.3 client session that ngtcp2 drives. There is no socket in it: handshake
    // bytes travel in QUIC packets through the crypto callbacks set in initQUIC().
    std::optional<core::Error> initTLS() {
        // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
        if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
            return core::Error("tls: session");
        }
        if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
            return core::Error("tls: quic session");
        }
        if (gnutls_priority_set_direct(session_, tlsPriority, nullptr) != 0) {
            return core::Error("tls: priorities");
        }
        // The crypto helper library gets from the TLS session to the connection through this
        // reference. conn_ is still null here, which is fine because the lambda reads it only when
        // called.
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<QuicRequest*>(ref->user_data)->conn_;
        };
        ref_.user_data = this;
        gnutls_session_set_ptr(session_, &ref_);
        if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) {
            return core::Error("tls: credentials");
        }
        static const char h3[] = "h3";
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(h3)), 2};
        // Mandatory makes the handshake fail when the server does not agree on h3. The length of 2
        // leaves out the terminating zero.
        gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        host_ = req_.url.host();
        // An address literal is verified against the certificate but never sent as a name.
        if (!parseIP(host_)) {
            gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host_.data(), host_.size());
        }
        // GnuTLS keeps the pointer instead of copying the name, so it has to be the member host_
        // and not a local string. Without this call the certificate goes unchecked, which is what
        // insecure asks for.
        if (!req_.insecure) gnutls_session_set_verify_cert(session_, host_.c_str(), 0);
        return std::nullopt;
    }

    // Creates the client connection without sending anything; the first packet leaves in the first
    // writePackets(). The ngtcp2_crypto_* callbacks cover keys and packet protection, while the
    // on... functions of this class pass stream events on to nghttp3.
    std::optional<core::Error> initQUIC() {
        ngtcp2_callbacks cb{};
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.handshake_completed = onHandshakeCompleted;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.recv_stream_data = onRecvStreamData;
        cb.acked_stream_data_offset = onAckedStreamData;
        cb.stream_close = onStreamClose;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.extend_max_local_streams_bidi = onExtendMaxStreamsBidi;
        cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
            (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
        };
        cb.get_new_connection_id = onNewConnectionID;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.stream_reset = onStreamReset;
        cb.extend_max_stream_data = onExtendMaxStreamData;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.stream_stop_sending = onStreamStopSending;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.recv_rx_key = onRecvRxKey;

        // Both connection IDs are random. QUIC version 1 wants at least 8 bytes for the client's
        // first destination ID and allows no more than 20 for either, so 18 and 17 fit.
        ngtcp2_cid dcid, scid;
        dcid.datalen = 18;
        scid.datalen = 17;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
            gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
            return core::Error("quic: no randomness");
        }
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        // Must use the same clock as the timestamps of later calls, since ngtcp2 works with the
        // differences.
        settings.initial_ts = timestamp();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The server needs three one-way streams of its own: control, QPACK encoder and QPACK
        // decoder.
        params.initial_max_streams_uni = 3;
        // "Local" means streams opened by this side, so this is the window for the response: 256
        // KiB for the stream within 1 MiB for the connection. consume() enlarges both as data is
        // used up.
        params.initial_max_stream_data_bidi_local = 256 * 1024;
        params.initial_max_stream_data_uni = 256 * 1024;
        params.initial_max_data = 1024 * 1024;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;

        const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                               {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                               nullptr};
        // The last argument comes back as the user pointer of each callback, where self() casts it
        // back.
        const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                              &settings, &params, nullptr, this);
        if (rv != 0) return core::Error(std::string("quic: ") + ngtcp2_strerror(rv));
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return std::nullopt;
    }

    // HTTP/3 needs its control and QPACK streams as soon as 1-RTT keys exist.
    int setupHTTP() {
        // Reached both from onRecvRxKey() and from onHandshakeCompleted(); whichever comes second
        // finds the work done.
        if (h3_) return 0;
        // Checked first, because all three streams opened below need the server's permission. A
        // server that allows fewer cannot be used for HTTP/3, and the callback then fails the
        // connection.
        if (ngtcp2_conn_get_max_local_streams_uni(conn_) < 3) return -1;
        nghttp3_callbacks cb{};
        cb.stream_close = onHTTPStreamClose;
        cb.recv_data = onHTTPRecvData;
        cb.deferred_consume = onHTTPDeferredConsume;
        cb.recv_header = onHTTPRecvHeader;
        cb.end_headers = onHTTPEndHeaders;
        cb.stop_sending = onHTTPStopSending;
        cb.end_stream = onHTTPEndStream;
        cb.reset_stream = onHTTPResetStream;
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0)
            return -1;
        int64_t control, qenc, qdec;
        // nghttp3 does not open streams itself: each is opened in ngtcp2 and its id handed over.
        // The control stream is bound first, then the QPACK pair with the encoder before the
        // decoder.
        if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
            nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
            ngtcp2_conn_open_uni_stream(conn_, &qenc, nullptr) != 0 ||
            ngtcp2_conn_open_uni_stream(conn_, &qdec, nullptr) != 0 ||
            nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec) != 0) {
            return -1;
        }
        return 0;
    }

    // Sends the request at most once, as soon as the handshake is done, h3_ exists and the server
    // grants a stream. Returning 0 also means "not yet", so only a real submission error fails the
    // calling callback.
    int submitRequest() {
        if (requested_ || !handshakeDone_ || !h3_) return 0;
        // requested_ stays false here, so onExtendMaxStreamsBidi() can try again when credit
        // arrives.
        if (ngtcp2_conn_open_bidi_stream(conn_, &streamId_, nullptr) != 0)
            return 0;  // wait for credit
        requested_ = true;
        // names_ and values_ are parallel, so each push to one needs a push to the other. HTTP/3
        // requires the pseudo-headers, those with a colon, to come first and all names to be lower
        // case.
        names_ = {":method", ":scheme", ":authority", ":path", "user-agent"};
        values_ = {req_.method, "https", req_.url.hostPort(), req_.url.target(),
                   req_.userAgent.empty() ? std::string(defaultUserAgent) : req_.userAgent};
        if (!req_.referer.empty()) {
            names_.push_back("referer");
            values_.push_back(req_.referer);
        }
        if (!req_.cookies.empty()) {
            names_.push_back("cookie");
            values_.push_back(req_.cookies);
        }
        const bool withBody = req_.method == "POST";
        if (withBody) {
            names_.push_back("content-length");
            // An empty POST still states a length of 0 but has no content type.
            values_.push_back(std::to_string(req_.body.size()));
            if (!req_.body.empty()) {
                names_.push_back("content-type");
                values_.push_back("text/plain; charset=utf-8");
            }
        }
        std::vector<nghttp3_nv> nva;
        // Built only after the last push_back, because a growing vector moves its strings and
        // would leave earlier pointers dangling.
        for (size_t i = 0; i < names_.size(); ++i) nva.push_back(header(names_[i], values_[i]));
        nghttp3_data_reader reader{onReadBody};
        const bool sendBody = withBody && !req_.body.empty();
        // Without a reader the request ends with its headers, which covers GET as well as an empty
        // POST.
        return nghttp3_conn_submit_request(h3_, streamId_, nva.data(), nva.size(),
                                           sendBody ? &reader : nullptr, nullptr);
    }

    // Each turn sends what is due, sleeps until something can happen, reads, and then runs expired
    // timers. Packets caused by reading or by a timer leave at the top of the next turn. It
    // returns once finished_ or failure_ is set.
    void loop() {
        while (true) {
            writePackets();
            if (finished_ || failure_) return;
            const auto now = Clock::now();
            if (ctx_.done()) {
                setFailure(contextError(ctx_));
                return;
            }
            // Wait for a packet, ngtcp2's next timer, the deadline or the handshake's idle limit.
            auto until = Clock::time_point::max();
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
            // UINT64_MAX is ngtcp2's way of saying that no timer is set.
            if (expiry != UINT64_MAX) {
                until = Clock::time_point(std::chrono::nanoseconds(expiry));
            }
            if (auto dl = ctx_.deadline()) until = std::min(until, *dl);
            // Applies only during the handshake; afterwards ngtcp2's own idle timeout and the
            // deadline set the limit.
            if (!handshakeDone_) until = std::min(until, lastRecv_ + handshakeIdleTimeout);
            // A moment already past becomes a zero wait, so ppoll only looks at the descriptors
            // and returns.
            const auto wait = std::max(Clock::duration::zero(), until - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::min<Clock::duration>(wait, std::chrono::seconds(5)));
            // Splits the nanoseconds for ppoll: 1.5 s becomes 1 second and 500000000 ns. With the
            // 5 s cap, an early wake-up merely costs another turn.
            timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                        static_cast<long>(ns.count() % 1000000000)};
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::ppoll(fds, 2, &ts, nullptr);
            if (ctx_.done()) {
                setFailure(contextError(ctx_));
                return;
            }
            // POLLERR is handled by reading too, because recv() collects the pending socket error
            // and clears it. Otherwise ppoll would return at once on every turn.
            if (fds[0].revents & (POLLIN | POLLERR)) readPackets();
            if (failure_ || finished_) return;
            // Counts from the last datagram, not from the start: one that arrives after 0.8 s
            // moves the limit to 1.8 s.
            if (!handshakeDone_ && Clock::now() - lastRecv_ >= handshakeIdleTimeout) {
                setFailure(
                    core::Error::wrapping(errNetTimeout, "timeout: no recent network activity"));
                return;
            }
            // ngtcp2 has no thread or timer of its own, so loss detection and its idle timeout
            // work only if this call is made when they are due.
            if (timestamp() >= ngtcp2_conn_get_expiry(conn_)) {
                const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
                if (rv != 0) {
                    ngtcp2_connection_close_error_set_transport_error_liberr(&closeError_, rv,
                                                                             nullptr, 0);
                    // Both mean that the server went silent, so they are reported as a network
                    // timeout like the handshake limit above; the rest are plain errors.
                    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
                        setFailure(core::Error::wrapping(
                            errNetTimeout, std::string("quic: ") + ngtcp2_strerror(rv)));
                    } else {
                        setFailure(core::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
                    }
                    return;
                }
            }
        }
    }

    // Drains the socket but stops after 64 datagrams, so that a busy server cannot keep loop()
    // from sending acknowledgements and checking the deadline.
    void readPackets() {
        // Larger than the biggest possible UDP payload, so no datagram is cut off.
        std::array<uint8_t, 65536> buf;
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) {
                // A port-unreachable report is not trusted: the handshake simply times out.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
                    errno == EINTR)
                    return;
                setFailure(core::Error(std::string("read udp: ") + std::strerror(errno)));
                return;
            }
            lastRecv_ = Clock::now();
            const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                                   {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                                   nullptr};
            ngtcp2_pkt_info pi{};
            // The stream and header callbacks run inside this call, so headersDone_, finished_ and
            // failure_ may have changed when it returns.
            const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf.data(),
                                                static_cast<size_t>(n), timestamp());
            if (rv == 0) continue;
            // The server has closed the connection. That is an error only while the head is
            // missing; after it, the response stands with the body read so far.
            if (rv == NGTCP2_ERR_DRAINING) {
                if (!headersDone_) setFailure(core::Error("quic: connection closed by the server"));
                finished_ = true;
                return;
            }
            if (rv == NGTCP2_ERR_CRYPTO) {
                // Puts the TLS alert into the close reason, so that the server learns why the
                // handshake ended.
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &closeError_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
                setFailure(core::Error("tls: handshake failed (alert " +
                                       std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")"));
                return;
            }
            ngtcp2_connection_close_error_set_transport_error_liberr(&closeError_, rv, nullptr, 0);
            setFailure(core::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
            return;
        }
    }

    // Asks nghttp3 for stream data and lets ngtcp2 pack it, sending each packet as it is
    // completed. Several rounds may fill one packet in buf, so the limit of 256 counts rounds
    // rather than packets.
    void writePackets() {
        std::array<uint8_t, 1500> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        for (int packets = 0; packets < 256; ++packets) {
            // -1 means no stream data in this round. ngtcp2 is called all the same, since
            // handshake data, acknowledgements and retransmissions also leave this way.
            int64_t sid = -1;
            int fin = 0;
            std::array<nghttp3_vec, 16> vec;
            nghttp3_ssize count = 0;
            // Without connection credit no stream data could be sent, so nghttp3 is not asked for
            // any.
            if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
                count = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec.data(), vec.size());
                if (count < 0) {
                    setFailure(core::Error(std::string("http3: ") +
                                           nghttp3_strerror(static_cast<int>(count))));
                    return;
                }
            }
            ngtcp2_ssize written = -1;
            // Lets ngtcp2 hold a packet open while there is room, so that small pieces from
            // several streams share one datagram.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_pkt_info pi{};
            const ngtcp2_tstamp ts = timestamp();
            // The cast works because both libraries define their vector as the same pair of base
            // pointer and length.
            const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
                conn_, &ps.path, &pi, buf.data(),
                std::min<size_t>(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_)),
                &written, flags, sid, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                static_cast<size_t>(count), ts);
            if (n < 0) {
                switch (n) {
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        // The stream's own window is full. Blocking it keeps nghttp3 from offering
                        // it again in the next round; onExtendMaxStreamData() lifts the block.
                        nghttp3_conn_block_stream(h3_, sid);
                        continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                        // Nothing more can be written to this stream, so nghttp3 has to stop
                        // offering it while other streams go on.
                        nghttp3_conn_shutdown_stream_write(h3_, sid);
                        continue;
                    case NGTCP2_ERR_WRITE_MORE:
                        // The data went into the open packet, but nothing is ready to send.
                        // nghttp3 must be told how much was taken, or it would offer the same
                        // bytes again.
                        if (nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(written)) !=
                            0) {
                            setFailure(core::Error("http3: write offset"));
                            return;
                        }
                        continue;
                    default:
                        ngtcp2_connection_close_error_set_transport_error_liberr(
                            &closeError_, static_cast<int>(n), nullptr, 0);
                        setFailure(core::Error(std::string("quic: ") +
                                               ngtcp2_strerror(static_cast<int>(n))));
                        return;
                }
            }
            // The same bookkeeping for a completed packet. Zero counts as well, because a stream
            // may end with no further bytes; -1 means that the packet carried no stream data.
            if (written >= 0 && h3_ && sid >= 0 &&
                nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(written)) != 0) {
                setFailure(core::Error("http3: write offset"));
                return;
            }
            // Nothing more to send now. Pacing is left off on purpose: before any RTT sample
            // ngtcp2 paces with its 333 ms initial estimate, which holds the client's Finished
            // and the request back for tens of milliseconds and would be measured as handshake
            // time. A probe sends a handful of packets; the congestion window still applies.
            if (n == 0) return;
            // A lost or refused datagram is QUIC's to retransmit; nothing to do here.
            [[maybe_unused]] const ssize_t sent =
                ::send(fd_, buf.data(), static_cast<size_t>(n), 0);
        }
    }

    // Tells the server that the connection is over, which also stops a body that is no longer
    // wanted. There is nothing to send if no connection exists or either side has already closed
    // it.
    void sendClose() {
        if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) ||
            ngtcp2_conn_is_in_draining_period(conn_))
            return;
        // A normal end says "no error"; after a failure closeError_ goes out as it stands.
        if (!failure_)
            ngtcp2_connection_close_error_set_application_error(&closeError_, NGHTTP3_H3_NO_ERROR,
                                                                nullptr, 0);
        std::array<uint8_t, 1500> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            conn_, &ps.path, &pi, buf.data(), buf.size(), &closeError_, timestamp());
        if (n > 0) [[maybe_unused]]
            const ssize_t sent = ::send(fd_, buf.data(), static_cast<size_t>(n), 0);
    }

    // Gives back flow-control credit for the stream and for the connection. Without it a server
    // would stall after 256 KiB of response. Each received byte should be counted once, whether
    // through onRecvStreamData(), onHTTPRecvData() or onHTTPDeferredConsume().
    void consume(int64_t sid, size_t n) {
        ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
    }

    static QuicRequest* self(void* p) { return static_cast<QuicRequest*>(p); }

    // QUIC callbacks.
    static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
        auto* q = self(ud);
        // Set before submitRequest(), which does nothing while the flag is false. setupHTTP()
        // likewise has to come first, since the request needs h3_.
        q->handshakeDone_ = true;
        if (q->setupHTTP() != 0 || q->submitRequest() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }
    // With this key the server's streams become readable, possibly before the handshake is
    // reported complete. h3_ has to exist by then, because onRecvStreamData() drops data that
    // arrives without it.
    static int onRecvRxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
        if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
        return self(ud)->setupHTTP() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int onExtendMaxStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) {
        return self(ud)->submitRequest() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                                const uint8_t* data, size_t len, void* ud, void*) {
        auto* q = self(ud);
        if (!q->h3_) return 0;
        const nghttp3_ssize used = nghttp3_conn_read_stream(
            q->h3_, sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
        if (used < 0) {
            ngtcp2_connection_close_error_set_application_error(
                &q->closeError_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(used)),
                nullptr, 0);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // The count leaves out body bytes, which nghttp3 hands to onHTTPRecvData() for it to
        // credit.
        q->consume(sid, static_cast<size_t>(used));
        return 0;
    }
    static int onAckedStreamData(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* ud,
                                 void*) {
        // nghttp3 keeps sent data until it is acknowledged; this tells it what it may let go.
        auto* q = self(ud);
        return q->h3_ && nghttp3_conn_add_ack_offset(q->h3_, sid, len) != 0
                   ? NGTCP2_ERR_CALLBACK_FAILURE
                   : 0;
    }
    static int onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code,
                             void* ud, void*) {
        auto* q = self(ud);
        // Without the flag the code carries no meaning, so the close is passed on as one without
        // error.
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
        if (!q->h3_) return 0;
        const int rv = nghttp3_conn_close_stream(q->h3_, sid, code);
        if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
            // A one-way stream that nghttp3 does not know has ended, so the server may open
            // another in its place.
            if (!ngtcp2_is_bidi_stream(sid)) ngtcp2_conn_extend_max_streams_uni(conn, 1);
            return 0;
        }
        return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
        auto* q = self(ud);
        return q->h3_ && nghttp3_conn_shutdown_stream_read(q->h3_, sid) != 0
                   ? NGTCP2_ERR_CALLBACK_FAILURE
                   : 0;
    }
    static int onStreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
        auto* q = self(ud);
        return q->h3_ && nghttp3_conn_shutdown_stream_read(q->h3_, sid) != 0
                   ? NGTCP2_ERR_CALLBACK_FAILURE
                   : 0;
    }
    static int onExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
        auto* q = self(ud);
        // Counterpart of the block in writePackets(): the server has enlarged the stream's window,
        // so nghttp3 may offer its data again.
        return q->h3_ && nghttp3_conn_unblock_stream(q->h3_, sid) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE
                                                                       : 0;
    }
    // ngtcp2 chooses the length, and this supplies random bytes for a further connection ID and
    // its reset token. A failure must be reported, because predictable values would defeat both.
    static int onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0 ||
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        cid->datalen = len;
        return 0;
    }

    // HTTP/3 callbacks.
    static nghttp3_ssize onReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt,
                                    uint32_t* flags, void* ud, void*) {
        auto* q = self(ud);
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        // The whole body goes out in one piece, so a second call has nothing to add and the end
        // flag set above finishes the stream.
        if (q->bodyQueued_ || veccnt == 0) return 0;
        q->bodyQueued_ = true;  // the body string lives as long as the connection
        // Hands over a pointer, not a copy, so req_.body must not change while the request runs.
        vec[0].base = reinterpret_cast<uint8_t*>(q->req_.body.data());
        vec[0].len = q->req_.body.size();
        // The return value is the number of vectors filled, not of bytes.
        return 1;
    }
    static int onHTTPRecvHeader(nghttp3_conn*, int64_t sid, int32_t token, nghttp3_rcbuf* name,
                                nghttp3_rcbuf* value, uint8_t, void* ud, void*) {
        auto* q = self(ud);
        // Skips other streams and, once the head is complete, trailers, so a late "location"
        // cannot alter the result.
        if (sid != q->streamId_ || q->headersDone_) return 0;
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        const std::string text(reinterpret_cast<const char*>(v.base), v.len);
        if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
            q->head_.status = std::atoi(text.c_str());
        } else {
            const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
            // An exact comparison is enough, since HTTP/3 field names are always lower case.
            if (std::string_view(reinterpret_cast<const char*>(n.base), n.len) == "location") {
                q->head_.location = text;
            }
        }
        return 0;
    }
    static int onHTTPEndHeaders(nghttp3_conn*, int64_t sid, int fin, void* ud, void*) {
        auto* q = self(ud);
        if (sid != q->streamId_ || q->headersDone_) return 0;
        if (q->head_.status >= 100 && q->head_.status < 200) {
            // For example, after a 103 and then a 200, nothing of the 103 remains, its location
            // included.
            q->head_ = ResponseHead{};  // informational: the real answer follows
            return 0;
        }
        q->head_.proto = "HTTP/3";
        q->headersDone_ = true;
        q->headersAt_ = Clock::now();
        q->readBody_ = q->wantBody_ ? q->wantBody_(q->head_) : true;
        // Ends the loop right after the head when the caller does not want the body or when there
        // is none.
        if (!q->readBody_ || fin) q->finished_ = true;
        return 0;
    }
    static int onHTTPRecvData(nghttp3_conn*, int64_t sid, const uint8_t*, size_t len, void* ud,
                              void*) {
        auto* q = self(ud);
        // Comes before the stream check so that credit is returned for every byte, whatever stream
        // it came on.
        q->consume(sid, len);
        if (sid != q->streamId_) return 0;
        // Capped, so the count never exceeds maxBodyRead even when the last chunk goes past it.
        // The bytes themselves are not kept.
        q->bodyBytes_ = std::min(maxBodyRead, q->bodyBytes_ + len);
        if (q->bodyBytes_ >= maxBodyRead) q->finished_ = true;
        return 0;
    }
    static int onHTTPDeferredConsume(nghttp3_conn*, int64_t sid, size_t n, void* ud, void*) {
        self(ud)->consume(sid, n);
        return 0;
    }
    static int onHTTPEndStream(nghttp3_conn*, int64_t sid, void* ud, void*) {
        auto* q = self(ud);
        if (sid == q->streamId_) q->finished_ = true;
        return 0;
    }
    static int onHTTPStreamClose(nghttp3_conn*, int64_t sid, uint64_t, void* ud, void*) {
        auto* q = self(ud);
        if (sid == q->streamId_) {
            // A stream closed after the head is a normal end; before it, there is no response to
            // return.
            if (!q->headersDone_)
                q->setFailure(core::Error("http3: stream closed before a response"));
            q->finished_ = true;
        }
        return 0;
    }
    static int onHTTPStopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
        // nghttp3 only decides that the rest of a stream is unwanted; the QUIC layer has to tell
        // the server.
        return ngtcp2_conn_shutdown_stream_read(self(ud)->conn_, sid, code) == 0
                   ? 0
                   : NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    static int onHTTPResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
        // The opposite direction: nghttp3 gives up sending on a stream and ngtcp2 resets it.
        return ngtcp2_conn_shutdown_stream_write(self(ud)->conn_, sid, code) == 0
                   ? 0
                   : NGHTTP3_ERR_CALLBACK_FAILURE;
    }

    Context ctx_;
    // An own copy, because the body is sent straight from it and may have to be sent again after a
    // loss.
    RoundTripRequest req_;
    BodyPolicy wantBody_;

    // -1 marks a descriptor as not open, since 0 is a valid one.
    int fd_ = -1;
    int wake_ = -1;
    sockaddr_storage local_{};
    sockaddr_storage remote_{};
    socklen_t localLen_ = 0;
    socklen_t remoteLen_ = 0;
    std::string host_;
    gnutls_certificate_credentials_t cred_ = nullptr;  // shared, not ours to free
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    ngtcp2_conn* conn_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    ngtcp2_connection_close_error closeError_{};

    std::vector<std::string> names_;
    std::vector<std::string> values_;
    // No real stream has the id -1, so until the request is sent the callbacks match nothing.
    int64_t streamId_ = -1;
    bool requested_ = false;
    bool bodyQueued_ = false;
    bool handshakeDone_ = false;
    // Arrival time of the latest datagram, whatever it contained; used only for the handshake
    // limit.
    Clock::time_point lastRecv_{};
    Clock::time_point started_{};

    ResponseHead head_;
    bool headersDone_ = false;
    bool readBody_ = false;
    // Nothing more is needed from the server. This ends the loop without being an error in itself,
    // while failure_ ends it with a reason.
    bool finished_ = false;
    size_t bodyBytes_ = 0;
    Clock::time_point headersAt_{};
    // Reported only when no head has arrived; see run().
    std::optional<core::Error> failure_;
};

}  // namespace

// Blocks one worker of the shared pool for the whole request, while the caller awaits the result.
awaitable<RoundTripResult> roundTripH3(const Context& ctx, RoundTripRequest req,
                                       BodyPolicy wantBody) {
    // Not a coroutine itself: the request moves straight into the worker's closure.
    return WorkerPool::shared().run(
        [ctx, req = std::move(req), wantBody = std::move(wantBody)]() mutable {
            // Lives on the worker's stack, so its address stays fixed for the libraries, and its
            // destructor frees everything after run() has sent the close.
            QuicRequest q(ctx, req, std::move(wantBody));
            return q.run();
        });
}

}  // namespace tw::server
