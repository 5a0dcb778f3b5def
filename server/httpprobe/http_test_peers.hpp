// Real peers for HTTP probe tests and benchmarks: caddy serving HTTP/1.1, HTTP/2 and HTTP/3
// over TLS on loopback, and a small plain HTTP/1.1 server whose answers a test scripts.
// Header-only so that it stays out of the server library.
#pragma once

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/process.hpp"

namespace tw::testpeers {

// caddy with its internal CA on two ports of localhost: `port` speaks HTTP/1.1, HTTP/2 and
// HTTP/3; `h1Port` speaks HTTP/1.1 only. Stopped when the object goes.
class Caddy {
  public:
    // "/redirect" answers 302 to "/final"; everything else answers 200.
    static constexpr const char* defaultRoutes =
        "handle /redirect {\n\t\tredir * /final 302\n\t}\n\thandle {\n\t\trespond \"hello\" "
        "200\n\t}";

    // `routes` is inserted into both site blocks (Caddyfile directives).
    explicit Caddy(const std::string& routes = defaultRoutes) {
        dir_ = e2e::makeTempDir();
        port = e2e::freePort();
        h1Port = e2e::freePort();
        while (h1Port == port) h1Port = e2e::freePort();
        // caddy refuses to start when its plain HTTP port is also one of the HTTPS sites' ports.
        int httpPort = e2e::freePort();
        while (httpPort == port || httpPort == h1Port) httpPort = e2e::freePort();
        const std::string cfg =
            "{\n"
            "\tadmin off\n"
            "\tskip_install_trust\n"
            "\tauto_https disable_redirects\n"
            "\tstorage file_system " +
            dir_ +
            "/data\n"
            "\thttp_port " +
            std::to_string(httpPort) +
            "\n"
            "\tservers :" +
            std::to_string(port) +
            " {\n\t\tprotocols h1 h2 h3\n\t}\n"
            "\tservers :" +
            std::to_string(h1Port) +
            " {\n\t\tprotocols h1\n\t}\n"
            "}\n"
            "https://localhost:" +
            std::to_string(port) + " {\n\ttls internal\n\t" + routes +
            "\n}\n"
            "https://localhost:" +
            std::to_string(h1Port) + " {\n\ttls internal\n\t" + routes + "\n}\n";
        e2e::writeFile(dir_ + "/Caddyfile", cfg);
        e2e::ProcessOptions opts;
        opts.args = {"run", "--config", dir_ + "/Caddyfile", "--adapter", "caddyfile"};
        opts.env = {{"XDG_DATA_HOME", dir_ + "/xdg-data"},
                    {"XDG_CONFIG_HOME", dir_ + "/xdg-config"}};
        opts.workDir = dir_;
        proc_ = std::make_unique<e2e::Process>("/usr/bin/caddy", std::move(opts));
        // The site certificate is issued after the listeners are up: then every port answers.
        if (!proc_->waitForStderr("certificate obtained successfully", std::chrono::seconds(30)) ||
            !proc_->waitForStderr("serving initial configuration", std::chrono::seconds(30))) {
            throw std::runtime_error("caddy did not start: " + proc_->stderrText());
        }
        // The certificate can come a moment before a site's listener takes connections.
        for (int p : {port, h1Port}) {
            if (!accepts(p))
                throw std::runtime_error("caddy is not listening on " + std::to_string(p));
        }
        rootCert = dir_ + "/data/pki/authorities/local/root.crt";
    }
    ~Caddy() {
        if (proc_) {
            proc_->signal(15);
            proc_->wait(std::chrono::seconds(5));
        }
    }
    Caddy(const Caddy&) = delete;
    Caddy& operator=(const Caddy&) = delete;

    std::string url(const std::string& path = "/") const {
        return "https://localhost:" + std::to_string(port) + path;
    }

    int port = 0;
    int h1Port = 0;
    std::string rootCert;

  private:
    // Whether 127.0.0.1:`p` takes a connection within about five seconds.
    static bool accepts(int p) {
        boost::asio::io_context io;
        for (int attempt = 0; attempt < 100; ++attempt) {
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect(
                {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)}, ec);
            if (!ec) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string dir_;
    std::unique_ptr<e2e::Process> proc_;
};

// A plain HTTP/1.1 server on a loopback address; each connection serves one request and
// closes. The handler decides the answer; every request is recorded.
class PlainServer {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body = "ok";
        std::string proto = "HTTP/1.1";  // the status line's protocol
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit PlainServer(Handler handler, const std::string& address = "127.0.0.1")
        : handler_(std::move(handler)), acceptor_(io_) {
        namespace ip = boost::asio::ip;
        ip::tcp::endpoint ep(ip::make_address(address), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        endpointAddress_ = acceptor_.local_endpoint().address();
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainServer() {
        stopping_ = true;
        boost::system::error_code ec;
        {
            // A blocking accept wakes only for a connection.
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect(boost::asio::ip::tcp::endpoint(endpointAddress_, port), ec);
        }
        if (thread_.joinable()) thread_.join();
        acceptor_.close(ec);
        for (auto& t : workers_) t.join();
    }

    std::vector<Request> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

    int port = 0;

  private:
    void serve() {
        while (!stopping_) {
            boost::asio::ip::tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec || stopping_) return;
            workers_.emplace_back([this, s = std::move(sock)]() mutable { handle(std::move(s)); });
        }
    }

    void handle(boost::asio::ip::tcp::socket sock) {
        boost::system::error_code ec;
        boost::asio::streambuf buf;
        const size_t headEnd = boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string all(boost::asio::buffers_begin(buf.data()),
                        boost::asio::buffers_end(buf.data()));
        Request req;
        const std::string head = all.substr(0, headEnd);
        std::string rest = all.substr(headEnd);
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        req.method = first.substr(0, first.find(' '));
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        size_t pos = lineEnd + 2;
        while (pos < head.size()) {
            const size_t e = head.find("\r\n", pos);
            const std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers[name] = value;
        }
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            const size_t want = std::stoul(it->second);
            while (rest.size() < want) {
                char chunk[4096];
                const size_t n = sock.read_some(boost::asio::buffer(chunk), ec);
                if (ec) break;
                rest.append(chunk, n);
            }
            req.body = rest.substr(0, want);
        }
        Reply reply = handler_(req);
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        std::string out = reply.proto + " " + std::to_string(reply.status) + " Status\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) +
               "\r\nConnection: close\r\n\r\n";
        out += reply.body;
        boost::asio::write(sock, boost::asio::buffer(out), ec);
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::address endpointAddress_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<Request> requests_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tw::testpeers
