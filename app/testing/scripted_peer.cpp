// The scripted HTTP peer of the application's tests.
#include "app/testing/scripted_peer.hpp"

#include <QHostAddress>

namespace tw::app::testing {

ScriptedPeer::ScriptedPeer(Handler handler) : handler_(std::move(handler)) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            ++connections_;
            socket->setParent(&server_);
            socket->setProperty("connection", connections_);
            QObject::connect(socket, &QTcpSocket::readyRead, &server_,
                             [this, socket] { readFrom(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

ScriptedPeer::~ScriptedPeer() {
    for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) socket->abort();
    server_.close();
}

int ScriptedPeer::count(const QByteArray& method, const QByteArray& path) const {
    int n = 0;
    for (const auto& r : requests_) n += r.method == method && r.path == path;
    return n;
}

void ScriptedPeer::readFrom(QTcpSocket* socket) {
    // A request is handled once its head and its announced body are in; the bytes stay in the
    // socket until then.
    const QByteArray seen = socket->peek(1 << 20);
    const qsizetype headEnd = seen.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    PeerRequest request;
    const QList<QByteArray> lines = seen.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0) continue;
        request.headers[lines[i].left(colon).trimmed().toLower()] =
            lines[i].mid(colon + 1).trimmed();
    }
    const qsizetype length = request.header("content-length").toLongLong();
    if (seen.size() < headEnd + 4 + length) return;
    socket->read(headEnd + 4);
    request.body = socket->read(length);
    request.connection = socket->property("connection").toInt();
    requests_.push_back(request);
    QObject::disconnect(socket, &QTcpSocket::readyRead, &server_, nullptr);
    open_.push_back(socket);
    handler_(requests_.back(), *socket);
}

void writeAnswer(QTcpSocket& socket, int status, const QByteArray& body,
                 const QByteArray& contentType, const QByteArray& extraHeaders) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    if (!contentType.isEmpty()) head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += extraHeaders;
    head += "Connection: close\r\n\r\n";
    socket.write(head + body);
    socket.disconnectFromHost();
}

void writeStreamHead(QTcpSocket& socket) {
    socket.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n");
    socket.flush();
}

QByteArray sampleEvent(int seq, const char* status) {
    const QByteArray n = QByteArray::number(seq);
    return "event: sample\ndata: {\"seq\":" + n + ",\"status\":\"" + status +
           "\",\"kind\":\"connect\",\"rttMs\":1.5,\"note\":\"第" + n +
           "次\",\"detail\":{\"address\":\"127.0.0.1\",\"family\":\"IPv4\"},"
           "\"summary\":{\"sent\":" +
           n + ",\"ok\":" + n + ",\"minRttMs\":1.5}}\n\n";
}

}  // namespace tw::app::testing
