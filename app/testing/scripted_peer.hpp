// A small HTTP/1.1 peer for the answers no real node or center gives: redirects, odd statuses,
// streams cut short, silence, events split across writes. Every request is recorded; a handler
// chosen by the test writes the answer (and may keep the connection for later writes).
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tw::app::testing {

struct PeerRequest {
    QByteArray method;
    QByteArray path;                           // as sent, with any query
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    int connection = 0;  // the number of the connection it came on, from 1

    bool has(const QByteArray& name) const { return headers.count(name) != 0; }
    QByteArray header(const QByteArray& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

class ScriptedPeer {
  public:
    using Handler = std::function<void(const PeerRequest&, QTcpSocket&)>;

    // Listens on a free port of 127.0.0.1, plain HTTP.
    explicit ScriptedPeer(Handler handler);
    ~ScriptedPeer();

    int port() const { return server_.serverPort(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    const std::vector<PeerRequest>& requests() const { return requests_; }
    // How many requests had this method and path.
    int count(const QByteArray& method, const QByteArray& path) const;
    // The sockets of answers left open by the handler, in order.
    const std::vector<QPointer<QTcpSocket>>& openSockets() const { return open_; }
    // Connections accepted so far (also those that never sent a whole request).
    int connections() const { return connections_; }

  private:
    void readFrom(QTcpSocket* socket);

    Handler handler_;
    QTcpServer server_;
    std::vector<PeerRequest> requests_;
    std::vector<QPointer<QTcpSocket>> open_;
    int connections_ = 0;
};

// A whole answer; the connection closes after it.
void writeAnswer(QTcpSocket& socket, int status, const QByteArray& body,
                 const QByteArray& contentType = "application/json; charset=utf-8",
                 const QByteArray& extraHeaders = "");
// The head of an event stream whose body runs until the connection closes.
void writeStreamHead(QTcpSocket& socket);
// The bytes of one sample event shaped like the node's, with this sequence number and status.
QByteArray sampleEvent(int seq, const char* status = "ok");
inline const QByteArray endEvent = "event: end\ndata: {}\n\n";

}  // namespace tw::app::testing
