// Reflector benchmark. UDP: floods an echo server from several sockets with valid requests and
// reports replies per second: our reflector held to one core against a minimal batched echo
// written here (the practical limit of the kernel path) on that same core, then our reflector on
// every core it is allowed against that one-core figure, and, given four processors, on two of
// them flooded from the other two, and sockperf's server where it answers such packets. TCP: holds
// many idle connections to the reflector and reports its resident memory per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/echo_client.hpp"
#include "tests/e2e/support/process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Messages per system call, in the client as in the reference echo. Both size their header arrays
// and their `batch` * 2200 byte buffers from it.
constexpr int batch = 32;

// The processors this process may run on.
std::vector<int> allowedCpus() {
    // Pid 0 asks about the calling thread. On failure the list stays empty, which main handles
    // like a single processor: nothing gets pinned.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

// Affects the calling thread alone. The result is not checked, so if the kernel refuses, the
// thread stays where it was.
void pinThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Undoes pinThread once a pinned flood is over. Threads and child processes inherit the mask of
// the thread that starts them, so a narrow mask left behind would also confine whatever main
// starts next.
void setThreadCpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Replies per second seen by `sockets` clients that each keep `window` requests in flight, sent
// from the loopback addresses from 127.0.0.1 + `firstHost` on.
double flood(int port, int sockets, int window, std::chrono::milliseconds duration,
             int firstHost = 0) {
    const auto request = tw::e2e::echoRequest(1, "", 2) /* 64 bytes */;
    std::vector<int> fds;
    std::vector<int> outstanding(sockets, 0);
    std::vector<Clock::time_point> lastReply(sockets, Clock::now());
    for (int i = 0; i < sockets; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // Each client socket from a loopback address of its own, like senders on several
        // hosts: the reflector keeps one host on one socket.
        auto from = tw::e2e::loopbackAddress(0);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(firstHost + i));
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        auto a = tw::e2e::loopbackAddress(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
    }
    std::vector<uint8_t> in(static_cast<size_t>(batch) * 2200);
    mmsghdr sendMsgs[batch], recvMsgs[batch];
    iovec sendVec[batch], recvVec[batch];
    for (int i = 0; i < batch; ++i) {
        sendVec[i] = {const_cast<uint8_t*>(request.data()), request.size()};
        recvVec[i] = {in.data() + i * 2200, 2200};
        std::memset(&sendMsgs[i], 0, sizeof(mmsghdr));
        std::memset(&recvMsgs[i], 0, sizeof(mmsghdr));
        sendMsgs[i].msg_hdr.msg_iov = &sendVec[i];
        sendMsgs[i].msg_hdr.msg_iovlen = 1;
        recvMsgs[i].msg_hdr.msg_iov = &recvVec[i];
        recvMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t replies = 0;
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<pollfd> pfds(sockets);
    while (Clock::now() < end) {
        for (int i = 0; i < sockets; ++i) {
            // Refill the window; a window that has gone quiet is taken as lost.
            if (Clock::now() - lastReply[i] > 20ms) {
                outstanding[i] = 0;
                lastReply[i] = Clock::now();
            }
            while (outstanding[i] < window) {
                const int n =
                    ::sendmmsg(fds[i], sendMsgs, std::min(batch, window - outstanding[i]), 0);
                if (n <= 0) break;
                outstanding[i] += n;
            }
            pfds[i] = {fds[i], POLLIN, 0};
        }
        ::poll(pfds.data(), pfds.size(), 5);
        for (int i = 0; i < sockets; ++i) {
            while (true) {
                const int n = ::recvmmsg(fds[i], recvMsgs, batch, MSG_DONTWAIT, nullptr);
                if (n <= 0) break;
                replies += static_cast<uint64_t>(n);
                outstanding[i] = std::max(0, outstanding[i] - n);
                lastReply[i] = Clock::now();
            }
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    return static_cast<double>(replies) / secs;
}

// The sum of floods from one thread per processor in `cpus`, each from hosts of its own, so that
// no single client thread is what limits the figure.
double floodFrom(const std::vector<int>& cpus, int port, int sockets, int window,
                 std::chrono::milliseconds duration) {
    std::vector<double> rates(cpus.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cpus.size(); ++i) {
        threads.emplace_back([&, i] {
            pinThread(cpus[i]);
            rates[i] = flood(port, sockets, window, duration, static_cast<int>(i) * sockets);
        });
    }
    for (auto& t : threads) t.join();
    double sum = 0;
    for (double r : rates) sum += r;
    return sum;
}

// The reference: the kernel path with nothing but batched receive and send.
struct MinimalEcho {
    // Opened in the constructor and closed in the destructor once the thread has ended.
    int fd;
    int port;
    // Atomic because the destructor sets it while the echo thread reads it.
    std::atomic<bool> stop{false};
    std::thread thread;
    // `cpu` < 0: wherever the scheduler puts it.
    explicit MinimalEcho(int cpu) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        auto a = tw::e2e::loopbackAddress(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Bound to port 0, the socket gets a free port from the kernel; getsockname tells which
        // one, for the clients to connect to.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // 100 ms receive timeout. The socket is blocking, so without it an idle run() would never
        // get back to its check of `stop`, and the destructor would hang in join.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Started last, when the socket, port and timeout are in place. The thread holds `this`,
        // so the object has to stay at its address.
        thread = std::thread([this, cpu] {
            // Done inside the new thread because pinThread acts on its caller.
            if (cpu >= 0) pinThread(cpu);
            run();
        });
    }
    ~MinimalEcho() {
        // The order matters: flag, join, close. Closing first would let run() use a descriptor
        // that is gone or already reused. With no traffic the join takes up to about 100 ms.
        stop = true;
        thread.join();
        ::close(fd);
    }
    void run() {
        std::vector<uint8_t> buf(static_cast<size_t>(batch) * 2200);
        sockaddr_storage from[batch];
        iovec vec[batch];
        mmsghdr msgs[batch];
        while (!stop) {
            // Set up afresh before every receive, because the last round changed it: the kernel
            // wrote the real address lengths, and iov_len was cut to the size of the packet. Left
            // at 64, it would truncate a longer packet next time.
            for (int i = 0; i < batch; ++i) {
                vec[i] = {buf.data() + i * 2200, 2200};
                std::memset(&msgs[i], 0, sizeof(mmsghdr));
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                msgs[i].msg_hdr.msg_iov = &vec[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // MSG_WAITFORONE blocks for the first packet and then takes just what is already
            // queued, so batches grow with the load and a lone packet is not held back. A timeout
            // gives n <= 0 and leads back to the check of `stop`.
            const int n = ::recvmmsg(fd, msgs, batch, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            // Trims each slot from 2200 bytes to what arrived, so the echo has the same length.
            // msg_name already holds the sender, so the same headers address the replies.
            for (int i = 0; i < n; ++i) vec[i].iov_len = msgs[i].msg_len;
            ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
        }
    }
};

// Takes the number after the six characters of the label; stol skips the blanks before it and
// stops at the unit. Gives -1 if the file cannot be read or has no such line.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Counts the entries of the process's fd directory, one per open descriptor. Callers compare two
// counts, so descriptors open from the start cancel out. Throws if the directory cannot be opened.
int openFiles(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

// Lifts the soft limit to the hard one, as each idle connection costs a descriptor here and
// another in the reflector. Child processes inherit the limit, so this has to run before a
// reflector is started.
void raiseFileLimit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int idle = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds")
            seconds = std::stod(argv[++i]);
        else if (std::string(argv[i]) == "--idle")
            idle = std::stoi(argv[++i]);
    }
    raiseFileLimit();
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    const int sockets = 8, window = 32;
    const auto cpus = allowedCpus();

    // Reflectors with default settings: one started on a single processor, which then serves
    // UDP from one socket, and one on every processor this benchmark may use; and for reference
    // one on every processor but with a single UDP socket.
    // Null when it does not start and may be left out (`optional`).
    const auto startReflector = [](const std::vector<std::string>& prefix, int tcpPort, int udpPort,
                                   const std::vector<std::string>& extra = {},
                                   bool optional = false) -> std::unique_ptr<tw::e2e::Process> {
        std::string program = tw::e2e::binPath("tidewell-reflector");
        std::vector<std::string> args = prefix;
        if (!args.empty()) {
            args.push_back(program);
            program = "/usr/bin/taskset";
        }
        for (const char* a : {"-bind", "127.0.0.1", "-tcp-port"}) args.push_back(a);
        args.push_back(std::to_string(tcpPort));
        args.push_back("-udp-port");
        args.push_back(std::to_string(udpPort));
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<tw::e2e::Process>(program, tw::e2e::ProcessOptions{.args = args});
        if (!p->waitForStderr("echo token check")) {
            if (optional) return nullptr;
            std::fprintf(stderr, "reflector did not start:\n%s", p->stderrText().c_str());
            std::exit(1);
        }
        return p;
    };
    const int tcpPort = tw::e2e::freePort(), udpPort = tw::e2e::freePort();
    auto reflector = startReflector({}, tcpPort, udpPort);
    // The client gets the first processor, the one-core servers the last.
    const bool twoCores = cpus.size() >= 2;
    const int clientCpu = twoCores ? cpus.front() : -1, serverCpu = twoCores ? cpus.back() : -1;
    std::unique_ptr<tw::e2e::Process> single, oneSocket, pair;
    int singlePort = udpPort, oneSocketPort = udpPort, pairPort = udpPort;
    // With four processors or more: the reflector on the last two, flooded by a client thread on
    // each of the first two, as a server with two cores of its own would be.
    const bool fourCores = cpus.size() >= 4;
    const std::vector<int> pairCpus =
        fourCores ? std::vector<int>{cpus[cpus.size() - 2], cpus.back()} : std::vector<int>{};
    const std::vector<int> pairClients =
        fourCores ? std::vector<int>{cpus[0], cpus[1]} : std::vector<int>{};
    if (fourCores) {
        pairPort = tw::e2e::freePort();
        pair = startReflector(
            {"-c", std::to_string(pairCpus[0]) + "," + std::to_string(pairCpus[1])}, 0, pairPort);
    }
    if (twoCores) {
        singlePort = tw::e2e::freePort();
        single = startReflector({"-c", std::to_string(serverCpu)}, 0, singlePort);
        oneSocketPort = tw::e2e::freePort();
        // A build without the setting simply leaves this line out.
        oneSocket = startReflector({}, 0, oneSocketPort, {"-udp-sockets", "1"}, true);
    }
    double ours = 0, minimal = 0, all = 0, allOneSocket = 0, sockperf = 0, onPair = 0,
           oneCoreTwoClients = 0;
    {
        MinimalEcho echo(serverCpu);
        const auto pinnedFlood = [&](int port, std::chrono::milliseconds d) {
            if (clientCpu >= 0) pinThread(clientCpu);
            const double r = flood(port, sockets, window, d);
            setThreadCpus(cpus);
            return r;
        };
        pinnedFlood(echo.port, 300ms);  // warm-up
        pinnedFlood(singlePort, 300ms);
        if (twoCores) {
            flood(udpPort, sockets, window, 300ms);
            if (oneSocket) flood(oneSocketPort, sockets, window, 300ms);
        }
        if (fourCores) floodFrom(pairClients, pairPort, sockets, window, 300ms);
        // Alternate them so all see the same machine conditions.
        const int rounds = 3;
        for (int round = 0; round < rounds; ++round) {
            minimal += pinnedFlood(echo.port, duration / rounds);
            ours += pinnedFlood(singlePort, duration / rounds);
            if (twoCores) {
                all += flood(udpPort, sockets, window, duration / rounds);
                if (oneSocket) {
                    allOneSocket += flood(oneSocketPort, sockets, window, duration / rounds);
                }
            }
            if (fourCores) {
                onPair += floodFrom(pairClients, pairPort, sockets, window, duration / rounds);
                // The one-core figure again with the same two client threads: what one core
                // gives when the client is not the limit either.
                oneCoreTwoClients +=
                    floodFrom(pairClients, singlePort, sockets, window, duration / rounds);
            }
        }
        minimal /= rounds;
        ours /= rounds;
        all /= rounds;
        allOneSocket /= rounds;
        onPair /= rounds;
        oneCoreTwoClients /= rounds;
    }
    single.reset();
    oneSocket.reset();
    pair.reset();
    const int sockperfPort = tw::e2e::freePort();
    {
        tw::e2e::Process sp("/usr/bin/sockperf", {.args = {"server", "-i", "127.0.0.1", "-p",
                                                           std::to_string(sockperfPort)}});
        std::this_thread::sleep_for(500ms);
        sockperf = flood(sockperfPort, sockets, window, duration);
    }
    std::printf("UDP echo, %d sockets x %d in flight, 64-byte packets\n", sockets, window);
    if (twoCores) {
        std::printf("  one core (server on cpu %d, client on cpu %d):\n", serverCpu, clientCpu);
    } else {
        std::printf("  one core, shared with the client:\n");
    }
    std::printf("    minimal batched echo : %10.0f replies/s\n", minimal);
    std::printf("    tidewell-reflector   : %10.0f replies/s  (%.2f of minimal, target >= 0.95)\n",
                ours, ours / minimal);
    if (twoCores) {
        std::printf("  %zu cores, shared with the client:\n", cpus.size());
        std::printf(
            "    tidewell-reflector   : %10.0f replies/s  (%.2f of its one-core figure, "
            "target > 1)\n",
            all, all / ours);
        if (allOneSocket > 0) {
            std::printf("    same, one UDP socket : %10.0f replies/s  (default %.2f of it)\n",
                        allOneSocket, all / allOneSocket);
        }
    }
    if (fourCores) {
        std::printf("  two cores (cpus %d,%d), two client threads (cpus %d,%d):\n", pairCpus[0],
                    pairCpus[1], pairClients[0], pairClients[1]);
        std::printf("    tidewell-reflector   : %10.0f replies/s\n", onPair);
        std::printf(
            "    same on one core     : %10.0f replies/s  (two cores give %.2f of it, target > "
            "1)\n",
            oneCoreTwoClients, oneCoreTwoClients > 0 ? onPair / oneCoreTwoClients : 0.0);
    }
    if (sockperf > 0) {
        std::printf("  sockperf server      : %10.0f replies/s  (one-core ours %.2f of sockperf)\n",
                    sockperf, ours / sockperf);
    } else {
        std::printf(
            "  sockperf server      : does not answer echo packets of this format (not "
            "applicable)\n");
    }

    // Idle TCP connections: resident memory of the reflector before and after.
    const pid_t pid = reflector->pid();
    const long before = rssKiB(pid);
    const int filesBefore = openFiles(pid);
    std::vector<std::unique_ptr<tw::e2e::TcpClient>> conns;
    conns.reserve(static_cast<size_t>(idle));
    for (int i = 0; i < idle; ++i) {
        conns.push_back(std::make_unique<tw::e2e::TcpClient>("127.0.0.1", tcpPort));
        if (!conns.back()->connected()) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
    }
    const auto deadline = Clock::now() + 30s;
    while (openFiles(pid) < filesBefore + idle && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    const long after = rssKiB(pid);
    const int accepted = openFiles(pid) - filesBefore;
    std::printf("TCP idle connections: %d held (%d accepted by the reflector)\n", idle, accepted);
    std::printf(
        "  reflector RSS %ld KiB -> %ld KiB: %.0f bytes per idle connection (target <= 2048)\n",
        before, after, 1024.0 * static_cast<double>(after - before) / accepted);
    reflector->signal(SIGTERM);
    reflector->wait();
    return 0;
}
