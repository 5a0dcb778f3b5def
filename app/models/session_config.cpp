// The configuration record: its JSON form, defaults, first-form migration and validation, and
// the node address rules.
#include "app/models/session_config.hpp"

#include <QUrl>

#include "app/models/address_family.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

// Reads, writes and checks the configuration record. Stored JSON goes through fromJson, or through
// migrateV1 for the first stored form; both replace wrongly typed values by defaults but keep
// numbers that are out of range. Those are left to validate, which returns the first message that
// applies. Nodes and centers are nested records with their own conversions, and a confidential
// node loses its address on reading, writing and copying alike. The address functions at the end
// share one URL parser, and validate uses normalizeNodeUrl to judge whether a remote run has a
// usable address.
std::string trimmed(std::string_view s) {
    return std::string(core::trimSpace(s));
}

bool inRange(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

std::string upper(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toUpper().toStdString();
}

// An empty text is an invalid QUrl and gives none, but a bare host name parses as a path, so
// callers must look at scheme and host themselves.
std::optional<QUrl> parseUri(std::string_view text) {
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
             QUrl::TolerantMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// Elements that are not objects are skipped and the rest keep their order, so an array of two
// objects and a number gives two records. Anything but an array gives an empty list.
template <class T>
std::vector<T> readList(const Json& value) {
    std::vector<T> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        if (element.is_object()) out.push_back(T::fromJson(element));
    }
    return out;
}

}  // namespace

// ---- RemoteNode -------------------------------------------------------------------------------

Json RemoteNode::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    // Blanked here as well, because baseUrl is a public field that can be set without going
    // through copyWith.
    j["baseUrl"] = confidential ? std::string() : baseUrl;
    j["visibility"] = visibility;
    j["fromCenter"] = fromCenter;
    j["confidential"] = confidential;
    j["centerLinkId"] = centerLinkId;
    j["serverId"] = serverId;
    return j;
}

RemoteNode RemoteNode::fromJson(const Json& object) {
    RemoteNode n;
    n.id = stringOr(member(object, "id"), "");
    n.name = stringOr(member(object, "name"), "未命名节点");
    n.confidential = isTrue(member(object, "confidential"));
    // The flag has to be read first, since it decides whether a stored address is taken at all.
    n.baseUrl = n.confidential ? "" : stringOr(member(object, "baseUrl"), "");
    n.visibility = stringOr(member(object, "visibility"), "");
    n.fromCenter = isTrue(member(object, "fromCenter"));
    n.centerLinkId = stringOr(member(object, "centerLinkId"), "");
    n.serverId = stringOr(member(object, "serverId"), "");
    return n;
}

RemoteNode RemoteNode::copyWith(std::string newVisibility, std::optional<std::string> newName,
                                std::optional<std::string> newBaseUrl) const {
    RemoteNode copy = *this;
    copy.visibility = std::move(newVisibility);
    if (newName) copy.name = std::move(*newName);
    if (newBaseUrl) copy.baseUrl = std::move(*newBaseUrl);
    // Comes last so that it also discards an address passed in by the caller.
    if (copy.confidential) copy.baseUrl.clear();
    return copy;
}

// ---- CenterLink -------------------------------------------------------------------------------

Json CenterLink::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["url"] = url;
    j["account"] = account;
    return j;
}

CenterLink CenterLink::fromJson(const Json& object) {
    return CenterLink{stringOr(member(object, "id"), ""), stringOr(member(object, "url"), ""),
                      stringOr(member(object, "account"), "")};
}

// ---- SessionConfig ----------------------------------------------------------------------------

const SessionConfig& defaultConfig() {
    static const SessionConfig config;
    return config;
}

std::optional<RemoteNode> SessionConfig::node() const {
    for (const auto& n : nodes) {
        if (n.id == nodeId) return n;
    }
    return std::nullopt;
}

std::optional<CenterLink> SessionConfig::centerLink(std::string_view id) const {
    for (const auto& c : centers) {
        if (c.id == id) return c;
    }
    return std::nullopt;
}

std::optional<HttpTarget> SessionConfig::httpTarget() const {
    if (profileId != "http") return std::nullopt;
    return parseHttpTarget(host);
}

Json SessionConfig::toJson() const {
    Json j = Json::object();
    j["remote"] = remote;
    j["nodeId"] = nodeId;
    j["nodes"] = Json::array();
    for (const auto& n : nodes) j["nodes"].push_back(n.toJson());
    j["host"] = host;
    j["port"] = port;
    j["profileId"] = profileId;
    j["intervalMs"] = intervalMs;
    j["timeoutMs"] = timeoutMs;
    j["durationSec"] = durationSec;
    j["packetSize"] = packetSize;
    j["dnsName"] = dnsName;
    j["payloadHex"] = payloadHex;
    j["expectHex"] = expectHex;
    j["allowIPv4"] = allowIPv4;
    j["allowIPv6"] = allowIPv6;
    j["autoUpdate"] = autoUpdate;
    // The same rule as in fromJson, so the text holds one of the two names even if the field was
    // set to something else.
    j["updateSource"] = updateSource == "github" ? "github" : "gitea";
    j["httpVersion"] = httpVersion;
    j["httpResolve"] = httpResolve;
    j["httpMethod"] = httpMethod;
    j["httpBody"] = httpBody;
    j["httpReferer"] = httpReferer;
    j["httpUserAgent"] = httpUserAgent;
    j["httpCookies"] = httpCookies;
    j["httpMaxRedirects"] = httpMaxRedirects;
    j["centers"] = Json::array();
    for (const auto& c : centers) j["centers"].push_back(c.toJson());
    return j;
}

// When the value is no object, each lookup gives null and the result equals defaultConfig().
// Ranges are not checked here: a port of 70000 is kept, and validate refuses it for profiles other
// than http.
SessionConfig SessionConfig::fromJson(const Json& o) {
    const SessionConfig& d = defaultConfig();
    SessionConfig c;
    c.remote = isTrue(member(o, "remote"));
    c.nodeId = stringOr(member(o, "nodeId"), d.nodeId);
    c.nodes = readList<RemoteNode>(member(o, "nodes"));
    c.host = stringOr(member(o, "host"), d.host);
    c.port = asInt(member(o, "port"), d.port);
    c.profileId = stringOr(member(o, "profileId"), d.profileId);
    c.intervalMs = asInt(member(o, "intervalMs"), d.intervalMs);
    c.timeoutMs = asInt(member(o, "timeoutMs"), d.timeoutMs);
    c.durationSec = asInt(member(o, "durationSec"), d.durationSec);
    c.packetSize = asInt(member(o, "packetSize"), d.packetSize);
    c.dnsName = stringOr(member(o, "dnsName"), d.dnsName);
    c.payloadHex = stringOr(member(o, "payloadHex"), d.payloadHex);
    c.expectHex = stringOr(member(o, "expectHex"), d.expectHex);
    c.allowIPv4 = boolOrTrue(member(o, "allowIPv4"));
    c.allowIPv6 = boolOrTrue(member(o, "allowIPv6"));
    c.autoUpdate = boolOrTrue(member(o, "autoUpdate"));
    const Json& source = member(o, "updateSource");
    // The type is tested first because get<std::string>() throws on a value of another type.
    c.updateSource =
        source.is_string() && source.get<std::string>() == "github" ? "github" : "gitea";
    c.httpVersion = stringOr(member(o, "httpVersion"), d.httpVersion);
    c.httpResolve = stringOr(member(o, "httpResolve"), d.httpResolve);
    c.httpMethod = stringOr(member(o, "httpMethod"), d.httpMethod);
    c.httpBody = stringOr(member(o, "httpBody"), d.httpBody);
    c.httpReferer = stringOr(member(o, "httpReferer"), d.httpReferer);
    c.httpUserAgent = stringOr(member(o, "httpUserAgent"), d.httpUserAgent);
    c.httpCookies = stringOr(member(o, "httpCookies"), d.httpCookies);
    c.httpMaxRedirects = asInt(member(o, "httpMaxRedirects"), d.httpMaxRedirects);
    c.centers = readList<CenterLink>(member(o, "centers"));
    return c;
}

core::Result<MigratedConfig> migrateV1(std::string_view text) {
    const Json v1 = parseJson(text);
    if (v1.is_discarded()) return core::Error("the stored first-form configuration is not JSON");
    // JSON that is not an object, such as [] or 5, is no error and gives plain defaults with an
    // empty token.
    if (!v1.is_object()) return MigratedConfig{defaultConfig(), ""};

    const std::string token = stringOr(member(v1, "token"), "");
    const int tcpPort = asInt(member(v1, "tcpPort"), 19090);
    const int udpPort = asInt(member(v1, "udpPort"), 19091);
    const Json& enableTcp = member(v1, "enableTcp");
    // A missing key or the string "false" still counts as on. With enableTcp false and udpPort
    // "5000" the result is tw-udp on port 5000.
    const bool tcp = !(enableTcp.is_boolean() && !enableTcp.get<bool>());

    // Fields not set below keep today's defaults. The others have their fallbacks written out, so
    // changing the defaults does not alter how first-form records are read.
    SessionConfig c = defaultConfig();
    c.host = stringOr(member(v1, "host"), "127.0.0.1");
    c.intervalMs = asInt(member(v1, "intervalMs"), 300);
    c.timeoutMs = asInt(member(v1, "timeoutMs"), 1000);
    c.packetSize = asInt(member(v1, "packetSize"), 128);
    c.profileId = tcp ? "tw-tcp" : "tw-udp";
    c.port = tcp ? tcpPort : udpPort;
    return MigratedConfig{std::move(c), token};
}

// White space goes first, then the digits are judged: "0a 0B" becomes "0a0B" and passes, while
// "abc" fails on its odd length. The messages are sentence endings, and validate puts the field's
// name in front.
std::optional<std::string> hexError(std::string_view text, bool emptyAllowed) {
    std::string compact;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        bool valid = true;
        const char32_t c = core::decodeUtf8(text, i, valid);
        if (valid && core::isSpace(c)) continue;
        // Bytes that do not decode are kept, so they fail the hex test below instead of vanishing.
        compact.append(text.substr(start, i - start));
    }
    if (compact.empty()) {
        if (emptyAllowed) return std::nullopt;
        return "需要是十六进制";
    }
    const bool allHex = std::all_of(compact.begin(), compact.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (compact.size() % 2 != 0 || !allHex) return "需要是偶数位的十六进制";
    // 2800 digits are 1400 bytes, the same upper limit that validate sets for packetSize.
    if (compact.size() > 2800) return "太长了";
    return std::nullopt;
}

// The order of the rules decides which message appears when several fail. Most rules compare
// profileId directly, but the packet size rule uses profile().id, so an unknown id takes the
// non-http branches and is held to the tw-tcp size range.
std::optional<std::string> SessionConfig::validate() const {
    const bool http = profileId == "http";
    std::optional<HttpTarget> target;

    if (http) {
        auto reading = readHttpTarget(host);
        if (reading.error) return reading.error;
        target = std::move(reading.target);
    }
    if (auto refusal = familyRefusal(http ? target->host : host, allowIPv4, allowIPv6)) {
        return refusal;
    }
    if (http && !trimmed(httpResolve).empty()) {
        if (auto refusal = familyRefusal(httpResolve, allowIPv4, allowIPv6)) {
            // The refusal speaks of the target, so the first 目标 is exchanged for this field's
            // name; a message without that word is passed on as it is.
            const auto at = refusal->find("目标");
            if (at != std::string::npos)
                refusal->replace(at, std::string("目标").size(), "指定解析");
            return refusal;
        }
    }
    if (!http && trimmed(host).empty()) return "请填写目标地址";

    if (http) {
        const auto method = upper(trimmed(httpMethod));
        if (method != "GET" && method != "POST") return "HTTP 方法只支持 GET 和 POST";
        if (!inRange(httpMaxRedirects, 0, 20)) return "跳转次数需要在 0 到 20 之间";
        if (httpVersion != "auto" && httpVersion != "1.1" && httpVersion != "2" &&
            httpVersion != "3") {
            return "HTTP 版本需要是自动、1.1、2 或 3";
        }
    } else if (!inRange(port, 1, 65535)) {
        return "端口需要在 1 到 65535 之间";
    }

    if (remote) {
        // The lower limit is higher for remote runs: 150 ms passes locally and fails once remote
        // is set.
        if (!inRange(intervalMs, 200, 30000)) {
            return "远程节点的发送间隔需要在 200 到 30000 毫秒之间";
        }
    } else if (!inRange(intervalMs, 100, 30000)) {
        return "发送间隔需要在 100 到 30000 毫秒之间";
    }
    if (!inRange(timeoutMs, 100, 15000)) return "超时需要在 100 到 15000 毫秒之间";
    // durationSec is not looked at for a local run, so an old value there cannot block it.
    if (remote && !inRange(durationSec, 1, 300)) {
        return "远程探测时长需要在 1 到 300 秒之间，节点还会再加自己的上限";
    }

    // Profiles not named below have no size rule, so for dns even a packetSize of 0 passes.
    const auto& sized = profile().id;
    if (sized == "udp-generic") {
        if (!inRange(packetSize, 1, 1400)) return "报文大小需要在 1 到 1400 字节之间";
    } else if (sized == "tw-tcp" || sized == "tw-udp") {
        if (!inRange(packetSize, 62, 1400)) return "报文大小需要在 62 到 1400 字节之间";
    }

    if (profileId == "dns" && trimmed(dnsName).empty()) return "请填写要查询的域名";
    if (profileId == "custom-udp") {
        if (auto e = hexError(payloadHex, false)) return "自定义载荷" + *e;
        if (auto e = hexError(expectHex, true)) return "预期响应" + *e;
    }

    if (remote) {
        const auto selected = node();
        if (!selected) return "请先添加并选择一个远程节点";
        // A confidential node has an empty address, so its center's address is tested instead; a
        // centerLinkId that matches no center fails too.
        if (selected->confidential) {
            const auto center = centerLink(selected->centerLinkId);
            if (!center || !normalizeNodeUrl(center->url)) return "保密节点需要一个可用的中心地址";
        } else if (!normalizeNodeUrl(selected->baseUrl)) {
            return "节点地址需要是 http 或 https，且不能把口令写在地址里";
        }
    }
    return std::nullopt;
}

// ---- Node addresses ---------------------------------------------------------------------------

std::optional<std::string> normalizeNodeUrl(std::string_view text) {
    // QUrl lower-cases scheme and host, and the result is rebuilt from the parts, without query or
    // fragment. An https address therefore comes out the same with or without port 443.
    const auto uri = parseUri(core::trimSpace(text));
    if (!uri) return std::nullopt;
    const QString scheme = uri->scheme();
    const QString host = uri->host(QUrl::FullyEncoded);
    if (host.isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    if (!uri->userInfo().isEmpty()) return std::nullopt;

    QString out = scheme + QLatin1String("://");
    // QUrl gives an IPv6 host without brackets; they are put back, or its colons would run into
    // the port.
    out += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    if (uri->port() >= 0 && uri->port() != defaultPort)
        out += QLatin1Char(':') + QString::number(uri->port());
    const QString path = uri->path(QUrl::FullyEncoded);
    // A lone slash is dropped, but one ending a longer path stays, so "/api" and "/api/" remain
    // different.
    if (!path.isEmpty() && path != QLatin1String("/")) out += path;
    return out.toStdString();
}

bool nodeUrlLooksPublic(std::string_view text) {
    const auto uri = parseUri(text);
    if (!uri) return false;
    // The host comes without brackets, which is why ::1 is compared without them.
    const QString host = uri->host().toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
        host == QLatin1String("::1")) {
        return false;
    }
    // Any other host counts when the scheme is http, including one on the local network.
    return uri->scheme() == QLatin1String("http");
}

}  // namespace tw::app
