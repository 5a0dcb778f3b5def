// Reading the target of the `http` profile.
#include "app/models/http_target.hpp"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "app/models/number_text.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

const char* const badTarget = "HTTP 目标需要是主机名或 http/https 网址";
const char* const badPort = "端口需要在 1 到 65535 之间";

std::optional<QUrl> parseUri(std::string_view text) {
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
             QUrl::TolerantMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

HttpTargetReading fromUri(const QUrl& uri) {
    const QString scheme = uri.scheme();
    // Both callers have checked the scheme, so anything but https is http here.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    // port() is -1 when none is written, so an explicit 0 is kept and then refused.
    const int port = uri.port() >= 0 ? uri.port() : defaultPort;
    if (port < 1 || port > 65535) return {badPort, std::nullopt};

    const QString host = uri.host(QUrl::FullyEncoded);
    // User name and password are not carried over into the new address.
    QString url = scheme + QLatin1String("://");
    // host() gives an IPv6 address without brackets; they must return, or its colons would run
    // into the port.
    url += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    if (port != defaultPort) url += QLatin1Char(':') + QString::number(port);
    const QString path = uri.path(QUrl::FullyEncoded);
    url += path.isEmpty() ? QStringLiteral("/") : path;
    if (uri.hasQuery()) url += QLatin1Char('?') + uri.query(QUrl::FullyEncoded);
    if (uri.hasFragment()) url += QLatin1Char('#') + uri.fragment(QUrl::FullyEncoded);
    return {std::nullopt, HttpTarget{url.toStdString(), host.toStdString(), port}};
}

bool isWebScheme(const QUrl& uri) {
    return uri.scheme() == QLatin1String("http") || uri.scheme() == QLatin1String("https");
}

}  // namespace

std::string portOrUrlError(std::string_view trimmed) {
    // Finds the first colon whose digits reach "/", "?", "#" or the end: "a:b:70000?x" gives
    // 70000, "host:12ab" nothing.
    static const QRegularExpression portPattern(QStringLiteral(":([0-9]+)(?:[/?#]|$)"));
    const auto match = portPattern.match(
        QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())));
    if (!match.hasMatch()) return badTarget;
    const auto port = parseInteger(match.captured(1).toStdString());
    // The port is in range, so the message must blame the target as a whole.
    if (port && *port >= 1 && *port <= 65535) return badTarget;
    return badPort;
}

HttpTargetReading readHttpTarget(std::string_view text) {
    const std::string_view trimmed = core::trimSpace(text);
    if (trimmed.empty()) return {"请填写目标地址", std::nullopt};

    if (trimmed.find("://") != std::string_view::npos) {
        if (auto uri = parseUri(trimmed)) {
            if (!isWebScheme(*uri) || uri->host().isEmpty()) return {badTarget, std::nullopt};
            return fromUri(*uri);
        }
        return {portOrUrlError(trimmed), std::nullopt};
    }

    // A bare host: http is implied, and a path or query may follow the host.
    const auto cut = trimmed.find_first_of("/?");
    std::string hostPart(trimmed.substr(0, cut));
    const std::string_view rest = cut == std::string_view::npos ? "" : trimmed.substr(cut);
    if (hostPart.empty()) return {badTarget, std::nullopt};
    if (std::count(hostPart.begin(), hostPart.end(), ':') > 1 && hostPart.front() != '[') {
        hostPart = "[" + hostPart + "]";
    }
    if (auto uri = parseUri("http://" + hostPart + std::string(rest))) {
        if (!uri->host().isEmpty() && uri->scheme() == QLatin1String("http")) {
            return fromUri(*uri);
        }
    }
    return {portOrUrlError(trimmed), std::nullopt};
}

std::optional<HttpTarget> parseHttpTarget(std::string_view text) {
    return readHttpTarget(text).target;
}

}  // namespace tw::app
