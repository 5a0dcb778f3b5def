// Peers for the update tests on loopback: caddy serving a folder of release JSON files and
// packages, with a few routes that answer fixed statuses; and a tiny scripted HTTP server for
// answers no real server gives on purpose (a cut-off body, a response that never starts).
// Test-only and header-only.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/e2e/support/process.hpp"

namespace tw::testpeers {

// caddy on 127.0.0.1 serving `root()` over plain HTTP. A request for ".../releases?page=N" is
// answered with the file ".../releases-pageN.json". Paths under /r429/ answer 429, under
// /r403zero/ 403 with "x-ratelimit-remaining: 0", under /r403text/ 403 with a body that speaks
// of a rate limit, under /r403/ a plain 403, and /hop/<path> redirects to /<path>.
class CaddyFiles {
  public:
    CaddyFiles() {
        if (!dir_.isValid() || !QDir(dir_.path()).mkpath(QStringLiteral("www")))
            throw std::runtime_error("no temporary directory");
        port_ = e2e::freePort();
        const std::string base = dir_.path().toStdString();
        const std::string cfg =
            "{\n\tadmin off\n}\nhttp://127.0.0.1:" + std::to_string(port_) +
            " {\n"
            "\tbind 127.0.0.1\n"
            "\troot * " +
            base +
            "/www\n"
            "\t@list path_regexp list ^(.*)/releases$\n"
            "\trewrite @list {re.list.1}/releases-page{query.page}.json\n"
            "\t@r429 path /r429/*\n"
            "\trespond @r429 \"slow down\" 429\n"
            "\t@r403zero path /r403zero/*\n"
            "\theader @r403zero x-ratelimit-remaining 0\n"
            "\trespond @r403zero \"forbidden\" 403\n"
            "\t@r403text path /r403text/*\n"
            "\trespond @r403text \"API Rate Limit exceeded for 127.0.0.1\" 403\n"
            "\t@r403 path /r403/*\n"
            "\trespond @r403 \"forbidden\" 403\n"
            "\t@hop path_regexp hop ^/hop(/.*)$\n"
            "\tredir @hop {re.hop.1} 302\n"
            "\tfile_server\n"
            "}\n";
        e2e::writeFile(base + "/Caddyfile", cfg);
        e2e::ProcessOptions options;
        options.args = {"run", "--config", base + "/Caddyfile", "--adapter", "caddyfile"};
        options.env = {{"XDG_DATA_HOME", base + "/xdg-data"},
                       {"XDG_CONFIG_HOME", base + "/xdg-config"}};
        options.workDir = base;
        process_ = std::make_unique<e2e::Process>("/usr/bin/caddy", std::move(options));
        if (!process_->waitForStderr("serving initial configuration", std::chrono::seconds(30)))
            throw std::runtime_error("caddy did not start: " + process_->stderrText());
    }
    ~CaddyFiles() {
        process_->signal(15);
        process_->wait(std::chrono::seconds(5));
    }
    CaddyFiles(const CaddyFiles&) = delete;
    CaddyFiles& operator=(const CaddyFiles&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    QString root() const { return dir_.filePath(QStringLiteral("www")); }

    // Writes `content` at `path` under the served folder, creating folders.
    void put(const std::string& path, const QByteArray& content) const {
        const QString file = root() + QString::fromStdString(path);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(content) != content.size())
            throw std::runtime_error("cannot write " + path);
    }
    void remove(const std::string& path) const {
        QFile::remove(root() + QString::fromStdString(path));
    }

  private:
    QTemporaryDir dir_;
    int port_ = 0;
    std::unique_ptr<e2e::Process> process_;
};

// A loopback HTTP server whose answer to each request is written by the test: once a request's
// headers have arrived, `answer` gets them (the request line first) and the socket, and may write,
// close or leave the connection hanging. Requests are taken to have no body.
class ScriptedHttp {
  public:
    using Answer = std::function<void(const QByteArray& head, QTcpSocket* socket)>;

    explicit ScriptedHttp(Answer answer) : answer_(std::move(answer)) {
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // Requests without bodies, one after another on a kept connection.
                auto pending = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, pending] {
                    *pending += socket->readAll();
                    for (qsizetype end; (end = pending->indexOf("\r\n\r\n")) >= 0;) {
                        const QByteArray head = pending->left(end);
                        pending->remove(0, end + 4);
                        ++requests;
                        answer_(head, socket);
                    }
                });
            }
        });
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }

    int requests = 0;

  private:
    QTcpServer server_;
    Answer answer_;
};

}  // namespace tw::testpeers
