// Small peers for the probe engine's tests, on Qt sockets and the test's own event loop: a
// datagram responder and a stream server whose behaviour a test scripts, the reflector started
// as a child process, and a look at the helper processes this process has started.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/support/process.hpp"

namespace tw::app::testing {

// Answers each datagram with whatever `reply` returns, after `delayMs` when set.
class UdpResponder {
  public:
    using Reply = std::function<std::vector<QByteArray>(const QByteArray&)>;

    explicit UdpResponder(Reply reply, int delayMs = 0,
                          const QHostAddress& host = QHostAddress::LocalHost)
        : reply_(std::move(reply)), delayMs_(delayMs) {
        socket_.bind(host, 0);
        QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] { serve(); });
    }

    quint16 port() const { return socket_.localPort(); }
    const std::vector<QByteArray>& received() const { return received_; }

  private:
    void serve() {
        while (socket_.hasPendingDatagrams()) {
            QByteArray data(socket_.pendingDatagramSize(), Qt::Uninitialized);
            QHostAddress from;
            quint16 fromPort = 0;
            const auto n = socket_.readDatagram(data.data(), data.size(), &from, &fromPort);
            if (n < 0) break;
            data.resize(n);
            received_.push_back(data);
            auto answers = reply_(data);
            auto send = [this, answers, from, fromPort] {
                for (const auto& a : answers) socket_.writeDatagram(a, from, fromPort);
            };
            if (delayMs_ > 0)
                QTimer::singleShot(delayMs_, &socket_, send);
            else
                send();
        }
    }

    Reply reply_;
    int delayMs_;
    QUdpSocket socket_;
    std::vector<QByteArray> received_;
};

// Accepts connections; `onData` sees each connection's socket and everything it has received
// so far (it may consume from the buffer, write, or close).
class StreamServer {
  public:
    using OnData = std::function<void(QTcpSocket& socket, QByteArray& received, int connection)>;

    explicit StreamServer(OnData onData, const QHostAddress& host = QHostAddress::LocalHost)
        : onData_(std::move(onData)) {
        server_.listen(host, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
    }

    quint16 port() const { return server_.serverPort(); }
    int connections() const { return count_; }

  private:
    void accept() {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            const int index = count_++;
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer, index] {
                *buffer += s->readAll();
                onData_(*s, *buffer, index);
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }

    OnData onData_;
    QTcpServer server_;
    int count_ = 0;
};

// The project's reflector on free loopback ports, optionally with an echo token.
struct Reflector {
    int tcp = e2e::freePort();
    int udp = e2e::freePort();
    std::unique_ptr<e2e::Process> process;

    explicit Reflector(const std::string& token = "") {
        std::vector<std::string> args = {"-bind",     "127.0.0.1",
                                         "-tcp-port", std::to_string(tcp),
                                         "-udp-port", std::to_string(udp)};
        if (!token.empty()) {
            args.push_back("-token");
            args.push_back(token);
        }
        process = std::make_unique<e2e::Process>(e2e::binPath("tidewell-reflector"),
                                                 e2e::ProcessOptions{.args = args});
        if (!process->waitForStderr("echo token check"))
            throw std::runtime_error("reflector did not start: " + process->stderrText());
    }
};

// A loopback listener whose queue of pending connections is full: further connection attempts
// get no answer and run into their time limit.
class FullListener {
  public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = e2e::loopbackAddress(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~FullListener() {
        ::close(filler_);
        ::close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// The helper processes ("-mode helper") this process has started and not yet collected,
// zombies included.
inline std::vector<int> helperChildren() {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const int self = static_cast<int>(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent != self) continue;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(cmd)), {});
        // A zombie has no command line left; any collected-too-late child counts.
        if (state == "Z" || args.find(std::string("-mode\0helper", 12)) != std::string::npos)
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace tw::app::testing
