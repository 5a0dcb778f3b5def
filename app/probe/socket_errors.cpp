// Classification of socket failures.
#include "app/probe/socket_errors.hpp"

#include <cerrno>

#include "core/reply_check.hpp"
#include "core/text.hpp"

namespace tw::app {

// The number is fixed per platform at compile time, so SocketError::of and classifySocket agree on
// what a refusal looks like.
int connectionRefusedCode() {
#ifdef _WIN32
    return 10061;  // WSAECONNREFUSED
#else
    return ECONNREFUSED;
#endif
}

// Every error other than a refusal gets code 0, and systemText stays empty, so classifySocket then
// has only Qt's error string to go by.
SocketError SocketError::of(const QAbstractSocket& socket) {
    // Qt's texts may be translated; the refusal is told by its number as well.
    const int code =
        socket.error() == QAbstractSocket::ConnectionRefusedError ? connectionRefusedCode() : 0;
    return SocketError(socket.errorString().toStdString(), code);
}

namespace {

bool containsAny(const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* p : parts)
        if (text.find(p) != std::string::npos) return true;
    return false;
}

}  // namespace

core::Outcome classifySocket(const SocketError& error) {
    using core::outcomeOf;
    namespace st = core::status;
    namespace kd = core::kind;
    const std::string message = error.message();
    // Tested on the message alone and before the code, so a refusal number cannot override it. The
    // note is the message itself, not a fixed text.
    if (containsAny(message, {"地址族", "已关闭"})) return outcomeOf(st::error, kd::query, message);
    // Joining both texts lets a phrase in either one match. The search is exact, so the patterns
    // below must be written in lower case.
    const std::string text = core::asciiLower(message + " " + error.systemText());
    if (containsAny(text, {"timed out", "timeout"}))
        return outcomeOf(st::timeout, kd::connect, "连接超时");
    if (containsAny(text, {"failed host lookup", "name or service not known",
                           "nodename nor servname", "no address associated"}))
        return outcomeOf(st::dns, kd::connect, "域名无法解析");
    // All three numbers count on every platform: code 10061 gives refused even when the text says
    // nothing useful.
    if (error.code() == 111 || error.code() == 61 || error.code() == 10061 ||
        containsAny(text, {"connection refused", "actively refused"}))
        return outcomeOf(st::refused, kd::connect, "连接被拒绝");
    return outcomeOf(st::error, kd::connect, "连接失败");
}

}  // namespace tw::app
