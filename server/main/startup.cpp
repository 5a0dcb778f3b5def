// Start-up in its fixed order: hash command, configuration, mode services, then the wait loop
// for a signal, the minute ticker or a failed listener, and the shutdown sequence.
#include "server/main/startup.hpp"

#include <linux/filter.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>

#include "server/center/center.hpp"
#include "server/center/center_startup.hpp"
#include "server/common/asio.hpp"
#include "server/common/heap_keeper.hpp"
#include "server/common/io_loops.hpp"
#include "server/common/log.hpp"
#include "server/common/secret_hash.hpp"
#include "server/config/config.hpp"
#include "server/config/flags.hpp"
#include "server/control/control_startup.hpp"
#include "server/control/node_api.hpp"
#include "server/echo/reflector.hpp"
#include "server/helper/helper.hpp"
#include "server/httpprobe/worker_pool.hpp"
#include "server/metrics/metrics_http.hpp"

namespace tw::server {

namespace {

// Listener tasks report their end here; room for four.
using ListenerErrors =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Many simultaneous connections need many descriptors: use the whole allowance.
void raiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

bool hashRequested(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "-hash-secret" || a == "--hash-secret") return true;
    }
    return false;
}

// Resolves the listen address the way a user writes it; the first address wins.
template <class Protocol>
typename Protocol::endpoint resolveListen(asio::io_context& ctx, const std::string& host, int port,
                                          boost::system::error_code& ec) {
    typename Protocol::resolver resolver(ctx);
    auto results =
        resolver.resolve(host, std::to_string(port),
                         Protocol::resolver::passive | Protocol::resolver::numeric_service, ec);
    if (ec) return {};
    typename Protocol::endpoint chosen = results.begin()->endpoint();
    for (const auto& r : results) {  // IPv4 first, as the usual stacks do
        if (r.endpoint().address().is_v4()) {
            chosen = r.endpoint();
            break;
        }
    }
    return chosen;
}

template <class Socket>
void prepareDualStack(Socket& s, const asio::ip::address& addr) {
    if (addr.is_v6() && addr.to_v6().is_unspecified()) {
        boost::system::error_code ignored;
        s.set_option(asio::ip::v6_only(false), ignored);
    }
}

boost::system::error_code lastSocketError() {
    return boost::system::error_code(errno, boost::system::system_category());
}

// The processors the server may run on.
int allowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return std::max(1, CPU_COUNT(&allowed));
}

// One UDP socket per processor the server may run on, unless configured.
int udpSocketCount(int configured) {
    return configured > 0 ? configured : allowedProcessors();
}

// Makes the sockets of a SO_REUSEPORT group pick by the sender's address alone. The kernel's
// own choice hashes the ports too; by address, everything one host sends reaches the same
// socket and is answered in the order it was sent, from any of its ports, as with one socket.
// The program sees the datagram after its UDP header; SKF_NET_OFF reaches the IP header.
bool steerByHost(int fd, unsigned count) {
    // Offsets from the IP header, as the unsigned field the loads take.
    constexpr auto net = [](int off) { return static_cast<uint32_t>(SKF_NET_OFF + off); };
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net(0)),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(20)),  // IPv6: source's last 32 bits
        BPF_STMT(BPF_JMP | BPF_JA, 1),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(12)),  // IPv4 source
        // Spread neighbouring addresses: multiply by a large odd constant, keep the upper bits.
        BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x9E3779B1u),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

void startReflector(asio::io_context& ctx, std::vector<std::thread>& udpThreads,
                    echo::Server& server, const std::string& bind, int tcpPort, int udpPort,
                    int udpSockets, ListenerErrors& errors) {
    if (tcpPort > 0) {
        const std::string addr = joinHostPort(bind, tcpPort);
        boost::system::error_code ec;
        auto ep = resolveListen<asio::ip::tcp>(ctx, bind, tcpPort, ec);
        auto listener = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(ctx));
        if (!ec) listener->open(ep.protocol(), ec);
        if (!ec) {
            prepareDualStack(*listener, ep.address());
            listener->set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) listener->bind(ep, ec);
        if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fatal("tcp listen " + addr + ": " + errorText(ec));
        logLine("TCP reflector listening on " + endpointText(listener->local_endpoint()));
        asio::co_spawn(listener->get_executor(), server.ServeTCP(listener),
                       [&errors](std::exception_ptr) {
                           errors.try_send(boost::system::error_code{}, "tcp listener closed");
                       });
    }
    if (udpPort >= 1) {
        const std::string addr = joinHostPort(bind, udpPort);
        boost::system::error_code ec;
        auto ep = resolveListen<asio::ip::udp>(ctx, bind, udpPort, ec);
        if (ec) fatal("udp resolve " + addr + ": " + errorText(ec));
        const int count = udpSocketCount(udpSockets);
        // Several sockets share the port through SO_REUSEPORT, each sending host steered to
        // one of them (steerByHost). Any socket of the same user may join such a group, though,
        // so a plain bind goes first: the port must be free, as it must be for a single
        // socket, and a second server on it still fails to start.
        if (count > 1) {
            asio::ip::udp::socket probe(ctx);
            probe.open(ep.protocol(), ec);
            if (!ec) prepareDualStack(probe, ep.address());
            if (!ec) probe.bind(ep, ec);
            if (ec) fatal("udp listen " + addr + ": " + errorText(ec));
            probe.close(ec);
        }
        using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
        std::vector<asio::ip::udp::socket> sockets;
        for (int i = 0; i < count; ++i) {
            auto& socket = sockets.emplace_back(ctx);
            socket.open(ep.protocol(), ec);
            if (!ec) prepareDualStack(socket, ep.address());
            if (!ec && count > 1) socket.set_option(ReusePort(true), ec);
            if (!ec) socket.bind(ep, ec);
            if (ec) fatal("udp listen " + addr + ": " + errorText(ec));
        }
        if (count > 1 && !steerByHost(sockets.front().native_handle(), count)) {
            fatal("udp listen " + addr + ": " + errorText(lastSocketError()));
        }
        logLine("UDP reflector listening on " + endpointText(sockets.front().local_endpoint()));
        // A thread for each socket, so an answer goes out from the thread that saw the datagram
        // arrive, and the receive may block there.
        for (auto& socket : sockets) {
            udpThreads.emplace_back([&server, &errors, socket = std::move(socket)]() mutable {
                server.ServeUDPBlocking(std::move(socket));
                errors.try_send(boost::system::error_code{}, "udp listener closed");
            });
        }
    }
}

// The metrics page on its own listener, so scrapes never share the control port's limits.
std::shared_ptr<ControlServer> startMetrics(asio::io_context& io, const std::string& value,
                                            ListenerErrors& errors) {
    auto& registry = metrics::registry();
    const std::string addr = metrics::listenAddress(value);
    auto server = std::make_shared<ControlServer>(io, metrics::handler(registry));
    if (auto st = server->listen(addr); !st) {
        fatal("metrics listen " + addr + ": " + st.error().message());
    }
    logLine("metrics listening on http://" + endpointText(server->localEndpoint()) + "/metrics");
    asio::co_spawn(server->executor(), server->serve(),
                   [&errors](std::exception_ptr e, core::Status st) {
                       if (e) {
                           errors.try_send(boost::system::error_code{}, "metrics server failed");
                       } else if (!st && !st.error().is(errServerClosed)) {
                           errors.try_send(boost::system::error_code{}, st.error().message());
                       }
                   });
    return server;
}

struct Services {
    // The reflector's UDP sockets, a thread each; they end with the reflector's Close().
    std::vector<std::thread> udpThreads;
    // The control listener's connections, spread over a loop per processor.
    IoLoops connectionLoops;
    std::unique_ptr<echo::Server> reflector;
    std::shared_ptr<Node> node;
    std::unique_ptr<Center> center;
    // The center's handler for "/v1/center/", set by the center step; empty without a center.
    HttpHandler centerHandler;
    std::shared_ptr<ControlServer> control;
    // The metrics page; null unless an address is configured.
    std::shared_ptr<ControlServer> metrics;
};

// How long the control server waits for busy connections when shutting down.
constexpr auto controlShutdownDeadline = std::chrono::seconds(3);

// Logs the line and stops what is running.
awaitable<void> shutdown(Services& services, const std::string& line) {
    logLine(line);
    if (services.reflector) services.reflector->Close();
    if (services.control) co_await services.control->Shutdown(controlShutdownDeadline);
    if (services.metrics) co_await services.metrics->Shutdown(controlShutdownDeadline);
}

// Looks at the heap once a second for as long as the context runs (see HeapKeeper).
awaitable<void> keepHeap() {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    HeapKeeper keeper;
    while (true) {
        keeper.check();
        tick.expires_after(1s);
        auto [ec] = co_await tick.async_wait(asTuple);
        if (ec) co_return;
    }
}

awaitable<int> waitLoop(Services& services, asio::signal_set& signals, ListenerErrors& errors) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer ticker(ex);
    auto nextTick = std::chrono::steady_clock::now() + 60s;
    while (true) {
        ticker.expires_at(nextTick);
        auto event = co_await (signals.async_wait(asTuple) || ticker.async_wait(asTuple) ||
                               errors.async_receive(asTuple));
        switch (event.index()) {
            case 0:
                co_await shutdown(services, "shutting down");
                co_return 0;
            case 1: {
                nextTick += 60s;
                // Sessions nobody presents again would otherwise stay until the process ends.
                if (services.center) services.center->sweep();
                if (services.reflector) {
                    const auto s = services.reflector->stats();
                    logLine("stats requests=" + std::to_string(s.requests) + " replies=" +
                            std::to_string(s.replies) + " rejected=" + std::to_string(s.rejected));
                }
                break;
            }
            default: {
                auto [ec, message] = std::get<2>(event);
                if (ec) message = errorText(ec);
                co_await shutdown(services, "listener stopped: " + message);
                co_return 1;
            }
        }
    }
}

}  // namespace

int serverMain(const std::vector<std::string>& args, const std::vector<std::string>& environ) {
    if (hashRequested(args)) {
        if (auto st = printHash(std::cin, std::cout); !st) fatal(st.error().message());
        return 0;
    }

    auto loaded = loadConfig(args, envMap(environ), std::cerr);
    if (!loaded) {
        if (loaded.error().is(errHelp)) return 0;
        fatal(loaded.error().message());
    }
    Config cfg = std::move(*loaded);

    // Center key file: read from the center directory when no key is configured.
    if (auto st = settleCenterKey(cfg); !st) fatal(st.error().message());

    if (cfg.Mode == "helper") {
        // No banner, no listener: standard output carries nothing but reply lines.
        if (auto st = runHelper(std::cin, std::cout); !st) fatal(st.error().message());
        // The standard input stream reports a failed read as its end; stdio still knows.
        if (std::ferror(stdin)) fatal("read standard input: " + std::string(std::strerror(errno)));
        return 0;
    }

    logLine(std::string("tidewell ") + version);
    logLine(cfg.Summary());

    auto echoToken = core::echo::tokenBytes(cfg.Token);
    if (!echoToken) fatal(echoToken.error().message());
    auto nets = parseNets(cfg.AllowNets);
    if (!nets) fatal(nets.error().message());

    raiseFileLimit();
    IoContext ctx;
    // Destroyed before the context: the services' sockets must go while the context's socket
    // services still exist. Pending tasks are dropped before either, at the end.
    Services services;
    // Signals are caught from here on, so one sent while the listeners start is not lost.
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    ListenerErrors errors(ctx, 4);

    if (cfg.Mode == "reflector" || cfg.Mode == "both") {
        services.reflector = std::make_unique<echo::Server>();
        services.reflector->Token = *echoToken;
        services.reflector->Required = !cfg.Token.empty();
        services.reflector->Verbose = cfg.Verbose;
        startReflector(ctx, services.udpThreads, *services.reflector, cfg.Bind, cfg.TCPPort,
                       cfg.UDPPort, cfg.UDPSockets, errors);
        logLine(services.reflector->Required ? "echo token check enabled"
                                             : "echo token check disabled");
    }

    // Node (modes "node" and "both").
    services.node = startNode(ctx.get_executor(), cfg, *nets);

    // Center (a center directory outside mode "reflector"), loaded once to check it.
    if (auto center = startCenter(cfg); !center) {
        fatal(center.error().message());
    } else if (*center) {
        services.center = std::move(*center);
        services.centerHandler = services.center->handler();
    }

    // Control listener, shared by the node API and the center API.
    if (services.node || services.centerHandler) {
        HttpHandler nodeAPI = services.node ? nodeHandler(services.node) : HttpHandler{};
        for (int i = allowedProcessors(); i > 0; --i) services.connectionLoops.add();
        services.connectionLoops.run();
        asio::co_spawn(ctx, keepHeap(), asio::detached);
        services.control =
            startControl(ctx, services.connectionLoops, cfg,
                         controlHandler(std::move(nodeAPI), services.centerHandler),
                         [&errors](std::string message) {
                             errors.try_send(boost::system::error_code{}, std::move(message));
                         });
        for (const auto& line :
             exposureWarnings(cfg.ControlAddr, services.node.get(),
                              static_cast<bool>(services.centerHandler), cfg.AllowPrivate)) {
            logLine(line);
        }
    }

    if (!cfg.MetricsAddr.empty()) {
        services.metrics = startMetrics(ctx, cfg.MetricsAddr, errors);
    }

    int status = 0;
    // On a strand: the pool runs this context on several threads, and a wait on several
    // operations at once (signal, tick, listener error) must not complete on one thread while
    // another is still starting it.
    asio::co_spawn(asio::make_strand(ctx), waitLoop(services, signals, errors),
                   [&](std::exception_ptr e, int rc) {
                       status = e ? 1 : rc;
                       ctx.stop();
                   });
    // A thread for each processor the server may run on, as for the loops: the machine's count
    // would ignore an affinity mask (taskset, a container's cpuset) and start idle threads.
    std::vector<std::thread> pool;
    for (int i = 1; i < std::max(2, allowedProcessors()); ++i) {
        pool.emplace_back([&ctx] { ctx.run(); });
    }
    ctx.run();
    for (auto& t : pool) t.join();
    // Connections still open after the shutdown's deadline end with their loops.
    services.connectionLoops.stop();
    // The listener's sockets go before the context that runs them.
    services.control.reset();
    services.metrics.reset();
    // Closed already unless the wait loop failed; a UDP thread ends only with the close.
    if (services.reflector) services.reflector->Close();
    for (auto& t : services.udpThreads) t.join();
    // HTTP probes still on the worker pool hold this context and post their results to it.
    if (services.node) services.node->StopAll();
    WorkerPool::shared().waitIdle();
    // What is left queued on the main context and on the loops can hold objects of the other: a
    // job still streaming to a connection holds that connection's wait, on its loop. Both
    // queues go now, while every context exists; the loops would otherwise go first, with
    // the services, and the job's wait after them.
    ctx.dropQueued();
    services.connectionLoops.dropQueued();
    return status;
}

}  // namespace tw::server
