// The center's login and catalog requests over the shared request step, with the center's
// answers turned into the sentences the dialogs show.
#include "app/center/center_client.hpp"

#include <chrono>
#include <optional>

#include "app/models/session_config.hpp"
#include "app/protocol/http_call.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

using namespace std::chrono_literals;

// Performs the login and catalog requests to a center through one shared coroutine, send, which
// checks the address, makes the call and words the failures. Its callers receive a JSON object or
// an exception, and only pick the token or the servers out of it. The same limit bounds both the
// start of the answer and its completion.
constexpr auto centerWithin = 15s;

// One request to the center; the answer must be a JSON object.
QCoro::Task<Json> send(std::string url, QByteArray method, std::string path, std::string token,
                       std::optional<Json> body = std::nullopt) {
    // Checked before a client exists, so a rejected address causes no network traffic.
    const auto normalized = normalizeNodeUrl(url);
    if (!normalized)
        throw CenterClientException("中心地址需要是 http 或 https，且不能把口令写在地址里");
    HttpClient client;
    try {
        const HttpRequest request{
            .method = method,
            .url = resolvePath(QUrl(QString::fromStdString(*normalized)), path),
            .token = token,
            .jsonBody = body ? std::optional(dumpJson(*body)) : std::nullopt,
            .startWithin = centerWithin,
            .completeWithin = centerWithin};
        auto call = co_await client.open(request);
        const int status = call->status();
        const QByteArray text = co_await call->readAll();
        // Parsed before the status is judged, because a refusal takes its message from the body.
        const Json answer = parseJson(text.toStdString());
        // Must precede the general refusal below, which would otherwise claim redirects too.
        if (status >= 300 && status <= 399) {
            throw CenterClientException("中心地址发生了跳转。请填写最终的 HTTPS 地址");
        }
        if (status == 401) throw CenterClientException("中心口令不正确，或账号密码不对");
        if (status < 200 || status > 299) {
            const Json& message = member(answer, "message");
            throw CenterClientException(message.is_string() ? message.get<std::string>()
                                                            : "中心拒绝了这次请求");
        }
        if (!answer.is_object()) throw CenterClientException("中心返回的内容无效");
        co_return answer;
    } catch (const HttpCallError& e) {
        if (e.kind() == HttpFailure::socket) {
            throw CenterClientException("连不上中心。请检查地址和防火墙");
        }
        if (e.kind() == HttpFailure::tls) {
            throw CenterClientException("TLS 握手失败。请改用正确的 HTTPS 地址");
        }
        // Other failures, such as a time-out, pass on unchanged.
        throw;
    }
}

}  // namespace

// Parameters are taken by value so that they live in the coroutine frame across the co_await.
QCoro::Task<std::string> loginCenter(std::string account, std::string url, std::string password) {
    Json body = Json::object();
    // Only the account is trimmed; spaces in a password may belong to it.
    body["account"] = std::string(core::trimSpace(account));
    body["password"] = password;
    const Json answer = co_await send(std::move(url), "POST", "/v1/center/login", "", body);
    const Json& token = member(answer, "token");
    if (!token.is_string() || token.get<std::string>().empty()) {
        throw CenterClientException("中心没有返回口令");
    }
    co_return token.get<std::string>();
}

QCoro::Task<Catalog> fetchCatalog(std::string url, std::string token) {
    const Json answer =
        co_await send(std::move(url), "GET", "/v1/center/catalog", std::move(token));
    // send has already ensured an object, so the check in Catalog::parse is not needed here.
    co_return Catalog::fromJson(answer);
}

}  // namespace tw::app
