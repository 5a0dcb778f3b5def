// tidewell-probe: options become a node job request, checked and run by a node engine that lives
// only in this process, or sent to a real node (directly or through a center) whose sample stream
// is followed; either way every limit, message and statistic is the node's own.
#include "server/probecli/probe_cli.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "core/text.hpp"
#include "server/center/node_client.hpp"
#include "server/config/flags.hpp"
#include "server/httpprobe/worker_pool.hpp"
#include "server/node/node.hpp"
#include "server/node/records.hpp"

namespace tw::server {

namespace {

const char header[] =
    "tidewell-probe：对一个目标跑一次探测，在本机或在远端节点上，和节点上的探测任务使用同一套"
    "规则。\n"
    "\n"
    "  tidewell-probe [选项] 目标\n"
    "  tidewell-probe -node 节点网址 [选项] 目标\n"
    "  tidewell-probe -center 中心网址 -server 服务器ID [选项] 目标\n"
    "\n"
    "标准输出是终端时实时刷新显示；不是终端或加 -json 时，每个样本一行 JSON（与节点的样本流"
    "相同），最后一行是 {\"summary\": …}。\n"
    "口令和密码不从命令行读取：回显口令用环境变量 TW_ECHO_TOKEN 或 -echo-token-file，节点口令用 "
    "TW_NODE_TOKEN 或 -node-token-file，中心口令用 TW_CENTER_TOKEN 或 -center-token-file；"
    "用 -center-account 登录中心时，密码用 TW_CENTER_PASSWORD 或 -center-password-file。\n"
    "HTTPS 的节点和中心按系统信任的根证书校验证书（SSL_CERT_FILE 可以指定别的根证书文件）。\n"
    "Ctrl-C 提前结束探测（远端的任务随之删除），仍然输出汇总。\n"
    "\n"
    "例子：\n"
    "  tidewell-probe -profile tw-udp -count 20 127.0.0.1\n"
    "  TW_NODE_TOKEN=… tidewell-probe -node https://node.example.net:8443 -profile dns "
    "-dns-name example.com 192.0.2.53\n"
    "  TW_CENTER_TOKEN=… tidewell-probe -center https://center.example.net -server tokyo-1 "
    "-profile tcp-connect -port 443 -json example.net\n"
    "\n"
    "退出状态：\n"
    "  0  探测完成，目标至少应答过一次\n"
    "  1  设置错误：选项无效、探测参数被拒绝、连不上节点或中心、样本流中途断开\n"
    "  2  目标一次也没有应答\n"
    "\n";

// Ports the profiles use when -port is not given; http takes its port from the URL.
int defaultPort(std::string_view profile) {
    static const std::pair<std::string_view, int> table[] = {{"tw-tcp", 19090},
                                                             {"tw-udp", 19091},
                                                             {"tcp-connect", 80},
                                                             {"udp-generic", 9},
                                                             {"dns", 53},
                                                             {"minecraft-java", 25565},
                                                             {"minecraft-bedrock", 19132},
                                                             {"custom-udp", 19132},
                                                             {"http", 0}};
    for (const auto& [id, port] : table) {
        if (id == profile) return port;
    }
    return 0;
}

FlagSet probeFlags() {
    using K = FlagSet::Kind;
    FlagSet f("tidewell-probe", header);
    f.add("profile", K::String, "tw-tcp",
          "探测类型：tw-tcp、tw-udp、tcp-connect、udp-generic、dns、minecraft-java、"
          "minecraft-bedrock、custom-udp、http");
    f.add("port", K::Int, "", "目标端口；不填时用探测类型的默认端口（http 看网址）");
    f.add("interval", K::Int, "500", "发送间隔，毫秒");
    f.add("timeout", K::Int, "1500", "单次探测超时，毫秒");
    f.add("count", K::Int, "", "正式结果达到这个次数后结束");
    f.add("duration", K::Int, "", "探测时长，秒（不填且没有 -count 时为 60）");
    f.add("size", K::Int, "128", "回显报文大小，字节");
    f.add("echo-token-file", K::String, "", "从这个文件读取目标回显口令");
    f.add("echo-token", K::String, "", "不接受：口令不能写在命令行上");
    f.add("dns-name", K::String, "", "dns 探测查询的域名");
    f.add("payload", K::String, "", "custom-udp 的十六进制载荷");
    f.add("expect", K::String, "", "custom-udp 预期响应开头的十六进制");
    f.add("4", K::Bool, "", "只用 IPv4");
    f.add("6", K::Bool, "", "只用 IPv6");
    f.add("json", K::Bool, "", "即使在终端上也输出 JSON 行");
    f.add("http-version", K::String, "", "HTTP 版本：auto、1.1、2、3");
    f.add("http-method", K::String, "", "HTTP 方法：GET 或 POST");
    f.add("http-body", K::String, "", "POST 的请求体");
    f.add("http-referer", K::String, "", "Referer 请求头");
    f.add("http-user-agent", K::String, "", "User-Agent 请求头");
    f.add("http-cookies", K::String, "", "Cookie 请求头");
    f.add("http-resolve", K::String, "", "把网址的主机名解析为这个地址");
    f.add("http-max-redirects", K::Int, "", "最多跟随的重定向次数");
    f.add("insecure", K::Bool, "", "本机的 http 探测：不校验服务器证书");
    f.add("node", K::String, "", "在这个节点上运行探测：节点的控制网址");
    f.add("node-token-file", K::String, "", "从这个文件读取节点口令");
    f.add("node-token", K::String, "", "不接受：口令不能写在命令行上");
    f.add("center", K::String, "", "通过这个中心运行探测：中心的网址，和 -server 一起用");
    f.add("server", K::String, "", "中心里的服务器 ID");
    f.add("center-token-file", K::String, "", "从这个文件读取中心 API 口令");
    f.add("center-token", K::String, "", "不接受：口令不能写在命令行上");
    f.add("center-account", K::String, "", "用这个账号登录中心");
    f.add("center-password-file", K::String, "", "从这个文件读取中心账号的密码");
    f.add("center-password", K::String, "", "不接受：密码不能写在命令行上");
    return f;
}

std::string envValue(const std::vector<std::string>& environ, std::string_view name) {
    for (const auto& e : environ) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
            e[name.size()] == '=') {
            return e.substr(name.size() + 1);
        }
    }
    return {};
}

// A secret that never comes from the command line: the option that would carry it is refused,
// and the value is read from a file or the environment.
struct SecretSource {
    const char* option;  // refused
    const char* file;    // option naming a file that holds it
    const char* env;
    const char* noun;
};

constexpr SecretSource echoToken{"echo-token", "echo-token-file", "TW_ECHO_TOKEN", "口令"};
constexpr SecretSource nodeToken{"node-token", "node-token-file", "TW_NODE_TOKEN", "口令"};
constexpr SecretSource centerToken{"center-token", "center-token-file", "TW_CENTER_TOKEN", "口令"};
constexpr SecretSource centerPassword{"center-password", "center-password-file",
                                      "TW_CENTER_PASSWORD", "密码"};
constexpr const SecretSource* secretSources[] = {&echoToken, &nodeToken, &centerToken,
                                                 &centerPassword};

// The secret from its file when one is named, otherwise from the environment (maybe empty).
core::Result<std::string> readSecret(const FlagSet::Parsed& p, const std::vector<std::string>& env,
                                     const SecretSource& src) {
    auto file = p.given.find(src.file);
    if (file == p.given.end()) return envValue(env, src.env);
    std::ifstream in(file->second, std::ios::binary);
    if (!in) return core::Error("无法读取" + std::string(src.noun) + "文件 " + file->second);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string secret = ss.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return secret;
}

// Where the session runs: here, on a node, or on a center's server.
enum class Place { local, node, center };

struct Options {
    createReq req;
    int64_t count = 0;
    bool json = false;
    bool insecure = false;
    Place place = Place::local;
    HTTPURL url;  // the node or the center
    std::string serverID;
    std::string token;  // node token, or center API token
    std::string account;
    std::string password;
};

core::Result<HTTPURL> remoteURL(const std::string& option, const std::string& text) {
    auto url = parseAbsoluteURL(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
        return core::Error("-" + option + " 需要 http:// 或 https:// 开头的网址：" + text);
    }
    return url;
}

// The options as a job request; the message of the first problem otherwise.
core::Result<Options> readOptions(const FlagSet::Parsed& p, const std::vector<std::string>& env) {
    const auto has = [&](const char* n) { return p.given.count(n) > 0; };
    const auto text = [&](const char* n) { return has(n) ? p.given.at(n) : std::string(); };
    const auto number = [&](const char* n) { return has(n) ? std::stoll(p.given.at(n)) : 0LL; };

    if (p.positional.empty()) return core::Error("缺少目标：tidewell-probe [选项] 目标");
    if (p.positional.size() > 1) {
        return core::Error("只能有一个目标，多余的参数：" + p.positional[1]);
    }
    for (const SecretSource* src : secretSources) {
        if (has(src->option)) {
            return core::Error(std::string(src->noun) + "不能写在命令行上：用环境变量 " + src->env +
                               " 或 -" + src->file);
        }
    }
    Options o;
    createReq& r = o.req;
    r.Target = p.positional.front();
    r.Profile = has("profile") ? text("profile") : "tw-tcp";
    r.Port = has("port") ? number("port") : defaultPort(r.Profile);
    r.IntervalMs = number("interval");
    r.TimeoutMs = number("timeout");
    r.DurationSec = number("duration");
    r.PacketSize = number("size");
    r.DNSName = text("dns-name");
    r.PayloadHex = text("payload");
    r.ExpectHex = text("expect");
    if (text("4") == "true") r.AllowIPv6 = false;
    if (text("6") == "true") r.AllowIPv4 = false;
    r.HTTP.Version = text("http-version");
    r.HTTP.Method = text("http-method");
    r.HTTP.Body = text("http-body");
    r.HTTP.Referer = text("http-referer");
    r.HTTP.UserAgent = text("http-user-agent");
    r.HTTP.Cookies = text("http-cookies");
    r.HTTP.Resolve = text("http-resolve");
    if (has("http-max-redirects")) {
        const long long m = number("http-max-redirects");
        if (m < 0 || m > 100) return core::Error("-http-max-redirects 需要在 0 到 100 之间");
        r.HTTP.MaxRedirects = static_cast<int>(m);
    }
    auto echo = readSecret(p, env, echoToken);
    if (!echo) return echo.error();
    r.EchoToken = std::move(*echo);
    o.count = number("count");
    if (o.count < 0) return core::Error("-count 不能是负数");
    // A count without a duration runs as long as the count needs; the node's duration limit
    // still applies to the result.
    if (o.count > 0 && r.DurationSec == 0) {
        const int64_t interval = r.IntervalMs == 0 ? 500 : r.IntervalMs;
        const int64_t timeout = r.TimeoutMs == 0 ? 1500 : r.TimeoutMs;
        if (interval > 0 && timeout > 0 && o.count < 1'000'000) {
            r.DurationSec = (o.count * interval + timeout) / 1000 + 2;
        }
    }
    o.json = text("json") == "true";
    o.insecure = text("insecure") == "true";

    if (has("node") && has("center")) return core::Error("-node 和 -center 只能用一个");
    if (has("server") && !has("center")) return core::Error("-server 只和 -center 一起用");
    if (has("node")) {
        auto url = remoteURL("node", text("node"));
        if (!url) return url.error();
        o.place = Place::node;
        o.url = std::move(*url);
        auto token = readSecret(p, env, nodeToken);
        if (!token) return token.error();
        o.token = std::move(*token);  // a public node needs none
    } else if (has("center")) {
        auto url = remoteURL("center", text("center"));
        if (!url) return url.error();
        if (text("server").empty()) return core::Error("-center 需要 -server 指定服务器 ID");
        o.place = Place::center;
        o.url = std::move(*url);
        o.serverID = text("server");
        o.account = std::string(core::trimSpace(text("center-account")));
        if (!o.account.empty()) {
            auto password = readSecret(p, env, centerPassword);
            if (!password) return password.error();
            if (password->empty()) {
                return core::Error(
                    "-center-account 需要密码：用环境变量 TW_CENTER_PASSWORD 或 "
                    "-center-password-file");
            }
            o.password = std::move(*password);
        } else {
            auto token = readSecret(p, env, centerToken);
            if (!token) return token.error();
            if (token->empty()) {
                return core::Error(
                    "通过中心探测需要中心口令：用环境变量 TW_CENTER_TOKEN 或 -center-token-file，"
                    "或者用 -center-account 登录");
            }
            o.token = std::move(*token);
        }
    }
    // A node checks every certificate of its own probes; skipping the check is only ours to
    // offer for probes from this machine.
    if (o.place != Place::local && o.insecure) {
        return core::Error("-insecure 只用于本机的 http 探测，节点上的探测总是校验证书");
    }
    return o;
}

// ---- the terminal view

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string ms(const std::optional<double>& v) {
    if (!v) return "—";
    const double a = *v < 0 ? -*v : *v;
    const int d = a < 1 ? 3 : a < 10 ? 2 : a < 100 ? 1 : 0;
    return fixed(*v, d) + " ms";
}

std::string pct(const std::optional<double>& v) {
    if (!v) return "—";
    if (*v == 0) return "0%";
    return fixed(*v, *v < 10 ? 1 : 0) + "%";
}

std::string statusText(const std::string& s) {
    if (s == core::status::ok) return "成功";
    if (s == core::status::timeout) return "超时";
    if (s == core::status::refused) return "被拒绝";
    if (s == core::status::dns) return "域名解析失败";
    if (s == core::status::protocol) return "协议错误";
    if (s == core::status::unknown) return "无应答（未知）";
    return "失败";
}

bool isEcho(std::string_view id) {
    return id == "tw-tcp" || id == "tw-udp";
}
bool isConnect(std::string_view id) {
    return id == "tcp-connect" || id == "minecraft-java";
}

std::string detailOf(const sampleMsg& s, const std::string& key) {
    if (!s.Detail) return {};
    auto it = s.Detail->find(key);
    return it == s.Detail->end() ? std::string() : it->second;
}

// The lines of the live view after `last` (none before the first sample).
std::vector<std::string> viewLines(const std::string& title, const std::string& profile,
                                   const std::optional<sampleMsg>& last, bool finished) {
    std::vector<std::string> lines;
    lines.push_back(title);
    if (!last) {
        lines.push_back(finished ? "没有正式结果" : "正在探测…");
        return lines;
    }
    const core::SummaryMsg& m = last->Summary;
    std::string latest = "最近结果 #" + std::to_string(last->Seq) + " " + statusText(last->Status);
    if (last->RttMs) latest += " " + ms(last->RttMs);
    if (!last->Note.empty()) latest += " · " + last->Note;
    lines.push_back(latest);
    std::string timeout = isEcho(profile) ? std::to_string(m.timeout) : "不适用";
    std::string rateLabel = "无应答（未知）";
    std::optional<double> rate = m.unknownPct;
    if (isEcho(profile)) {
        rateLabel = "探测无应答";
        rate = m.probeLossPct;
    } else if (isConnect(profile) || profile == "http") {
        rateLabel = "失败率";
        rate = m.failurePct;
    }
    lines.push_back("已发送 " + std::to_string(m.sent) + "   已收到 " + std::to_string(m.ok) +
                    "   超时 " + timeout + "   " + rateLabel + " " + pct(rate));
    lines.push_back("最小延迟 " + ms(m.minRttMs) + "   中位延迟 " + ms(m.medianRttMs) +
                    "   P95 延迟 " + ms(m.p95RttMs) + "   最大延迟 " + ms(m.maxRttMs));
    lines.push_back("当前延迟 " + ms(m.rttMs) + "   抖动 " + ms(m.jitterMs));
    const std::string address = detailOf(*last, "address");
    if (!address.empty()) {
        const std::string family = detailOf(*last, "family");
        lines.push_back("实际地址 " + address + (family.empty() ? "" : "（" + family + "）"));
    }
    const std::string fallback = detailOf(*last, "fallback");
    if (!fallback.empty()) lines.push_back(fallback);
    return lines;
}

// Text from a remote node may carry anything: on a terminal, control characters would move the
// cursor or worse, and elsewhere they would break the one-line messages.
std::string oneLine(std::string s) {
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return s;
}

// Writes the view over the one drawn before it.
class LiveView {
  public:
    LiveView(std::string title, std::string profile)
        : title_(std::move(title)), profile_(std::move(profile)) {}

    void draw(const std::optional<sampleMsg>& last, bool finished) {
        std::string out;
        if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
        const auto lines = viewLines(title_, profile_, last, finished);
        for (const auto& l : lines) out += oneLine(l) + "\n";
        drawn_ = lines.size();
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::string title_;
    std::string profile_;
    size_t drawn_ = 0;
};

std::string summaryText(const core::SummaryMsg& m) {
    std::string s = "本次结果 完成 " + std::to_string(m.completed) + " 次 · 成功 " +
                    std::to_string(m.ok) + " 次";
    const std::pair<const char*, int64_t> parts[] = {
        {"超时", m.timeout}, {"无应答", m.unknown},    {"被拒绝", m.refused},
        {"域名失败", m.dns}, {"协议错误", m.protocol}, {"其他失败", m.other}};
    for (const auto& [label, n] : parts) {
        if (n > 0) s += std::string(" · ") + label + " " + std::to_string(n) + " 次";
    }
    return s;
}

void writeLine(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// What the user sees of a session wherever it runs: the live view or one JSON line per sample,
// the samples after a reached count left out, and the summary of the last sample shown.
class SessionOutput {
  public:
    SessionOutput(std::string title, std::string profile, bool live, int64_t count)
        : view_(std::move(title), std::move(profile)), live_(live), count_(count) {
        if (live_) view_.draw(std::nullopt, false);
    }

    // Shows the sample unless the count was reached before it; true when it reaches the count.
    bool show(sampleMsg s) {
        if (countReached()) return false;
        ++taken_;
        if (live_) {
            view_.draw(s, false);
        } else {
            writeLine(json::writeCompact(toJson(s)));
        }
        last_ = std::move(s);
        return countReached();
    }

    bool countReached() const { return count_ > 0 && taken_ >= count_; }

    // Writes the summary; the exit status it gives.
    int finish() {
        const core::SummaryMsg summary = last_ ? last_->Summary : core::SummaryMsg{};
        if (live_) {
            view_.draw(last_, true);
            writeLine(summaryText(summary));
        } else {
            json::Record line;
            line["summary"] = core::toJson(summary);
            writeLine(json::writeCompact(line));
        }
        return summary.ok > 0 ? probeExitAnswered : probeExitSilent;
    }

  private:
    LiveView view_;
    bool live_;
    int64_t count_;
    int64_t taken_ = 0;
    std::optional<sampleMsg> last_;
};

struct SessionResult {
    int status = probeExitSetup;
    std::string error;
};

// The whole session on the node engine: prepare, start, read every sample, summarise.
awaitable<SessionResult> session(std::shared_ptr<Node> node, Options o, Context stop, bool live) {
    SessionResult result;
    Prepared prepared = co_await node->prepare(stop, o.req);
    if (!prepared.ok()) {
        result.error = stop.cancelled() ? "已中断" : prepared.error->msg;
        co_return result;
    }
    jobSpec spec = std::move(*prepared.spec);
    if (o.insecure) spec.HTTP.Insecure = true;
    const std::string profile = spec.Profile;
    std::string title = "tidewell-probe " + profile + " " + spec.Host;
    if (profile != "http") title += " 端口 " + std::to_string(spec.Port);
    if (!node->tryTake()) {
        result.error = "无法开始探测";
        co_return result;
    }
    auto started = node->start(std::move(spec));
    if (!started) {
        node->giveBack();
        result.error = started.error().message();
        co_return result;
    }
    std::shared_ptr<probeJob> job = *started;
    job->markAttached();
    const uint64_t sub = stop.onCancel([job] { job->cancel(); });

    SessionOutput out(title, profile, live, o.count);
    while (true) {
        sampleMsg s;
        if (co_await job->events.take(Context(), s) != SampleQueue::Took::sample) break;
        if (out.show(std::move(s))) job->cancel();
    }
    co_await waitWake(Context(), job->done.context());
    stop.unsubscribe(sub);
    result.status = out.finish();
    co_return result;
}

// ---- a session on a node, directly or through a center

using Steady = std::chrono::steady_clock;

// A whole answer to a request: creation, login or deletion.
constexpr auto requestLimit = std::chrono::seconds(20);
// Removing the job when the session ends early.
constexpr auto deleteLimit = std::chrono::seconds(5);
// Answers are small JSON objects; a larger one is not an answer of ours.
constexpr size_t answerLimit = 1 << 20;
// Bytes of the stream that may wait for the end of their event.
constexpr size_t pendingLimit = 1 << 20;

// Ends a context when nothing happened for too long or a hard end passed, and remembers that
// it did, so a closed connection is told apart from one given up on.
struct Watchdog {
    std::atomic<Steady::rep> last{Steady::now().time_since_epoch().count()};
    std::atomic<bool> fired{false};

    void touch() { last = Steady::now().time_since_epoch().count(); }
};

awaitable<void> watch(Context ctx, std::shared_ptr<Watchdog> w, Steady::duration idle,
                      Steady::time_point end) {
    while (co_await ctx.sleep(std::chrono::milliseconds(100))) {
        const auto now = Steady::now();
        const Steady::time_point last{Steady::duration(w->last.load())};
        if (now - last > idle || now >= end) {
            w->fired = true;
            ctx.cancel();
            co_return;
        }
    }
}

// A child of `parent` that ends by itself after `idle` without touch() or at `end`.
awaitable<std::pair<Context, std::shared_ptr<Watchdog>>> watched(const Context& parent,
                                                                 Steady::duration idle,
                                                                 Steady::time_point end) {
    Context ctx = parent.withCancel();
    auto w = std::make_shared<Watchdog>();
    asio::co_spawn(co_await asio::this_coro::executor, watch(ctx, w, idle, end), asio::detached);
    co_return std::make_pair(ctx, w);
}

struct Answer {
    unsigned status = 0;
    std::string body;
};

// The node or center of a session: where its routes are, the credential, and the job once it
// exists. Shared with the task that removes the job on Ctrl-C.
class Remote {
  public:
    Remote(NodeClient& client, const Options& o)
        : client_(client), base_(o.url), center_(o.place == Place::center), server_(o.serverID) {
        if (!o.token.empty()) authorization_ = "Bearer " + o.token;
    }

    std::string who() const { return center_ ? "中心" : "节点"; }
    std::string where() const {
        std::string s = who() + " " + base_.hostPort();
        if (center_) s += " 的服务器 " + server_;
        return s;
    }

    // The URL of the path below the base URL's own path, each part one segment.
    HTTPURL url(const std::vector<std::string>& parts) const {
        HTTPURL u = base_;
        u.url().remove_query();
        u.url().remove_fragment();
        auto segs = u.url().segments();
        while (!segs.empty() && segs.back().empty()) segs.pop_back();
        for (const auto& p : parts) segs.push_back(p);  // escaped as one segment each
        return u;
    }
    // The jobs collection, or a job and what follows it.
    HTTPURL jobs(std::vector<std::string> tail = {}) const {
        std::vector<std::string> parts = {"v1", "jobs"};
        if (center_) parts = {"v1", "center", "servers", server_, "jobs"};
        parts.insert(parts.end(), tail.begin(), tail.end());
        return url(parts);
    }

    // Sends a request and reads its whole answer within `limit`.
    awaitable<core::Result<Answer>> call(boost::beast::http::verb method, HTTPURL url,
                                         std::string body, const Context& parent,
                                         Steady::duration limit = requestLimit) {
        auto [ctx, dog] = co_await watched(parent, limit, Steady::now() + limit);
        auto sent = co_await client_.send(request(method, std::move(url), std::move(body)), ctx);
        core::Result<Answer> result = core::Error("");
        if (sent) {
            Answer a;
            a.status = (*sent)->status;
            std::vector<char> buf(16384);
            while (true) {
                auto n = co_await (*sent)->readSome(buf.data(), buf.size());
                if (!n) {
                    result = n.error();
                    break;
                }
                if (*n == 0) {
                    result = std::move(a);
                    break;
                }
                a.body.append(buf.data(), *n);
                if (a.body.size() > answerLimit) {
                    result = core::Error("the answer is too large");
                    break;
                }
            }
        } else {
            result = sent.error();
        }
        ctx.cancel();
        if (!result && dog->fired) {
            result = core::Error("超过 " + std::to_string(limit / std::chrono::seconds(1)) +
                                 " 秒没有应答");
        }
        co_return result;
    }

    // Opens the job's sample stream; the answer's body is read by the caller.
    awaitable<core::Result<std::unique_ptr<NodeResponse>>> openStream(const Context& ctx) {
        // Named first: GCC 12 cannot keep a braced list alive across a suspension.
        const std::vector<std::string> tail = {job_, "stream"};
        NodeRequest req = request(boost::beast::http::verb::get, jobs(tail), std::string());
        co_return co_await client_.send(std::move(req), ctx);
    }

    // The line for a request the node or center did not take: its own message when it gave one.
    std::string refusal(const std::string& what, const Answer& a) const {
        std::string message;
        if (auto v = json::readFirst(a.body); v && v->is_object()) {
            json::Reader r(*v);
            r.get("message", message);
        }
        std::string line = who() + what + "（HTTP " + std::to_string(a.status) + "）";
        if (!message.empty()) line += "：" + message;
        return oneLine(line);
    }

    std::string unreachable(const core::Error& e) const {
        return oneLine("连不上" + who() + " " + base_.text() + "：" + e.message());
    }

    // Logs in with the account and password; the session token replaces the credential. The
    // line to show when that failed.
    awaitable<std::optional<std::string>> login(const Options& o, const Context& stop) {
        json::Record body;
        body["account"] = o.account;
        body["password"] = o.password;
        const std::vector<std::string> path = {"v1", "center", "login"};
        auto a = co_await call(boost::beast::http::verb::post, url(path), json::write(body), stop);
        if (!a) co_return stop.cancelled() ? "已中断" : unreachable(a.error());
        if (a->status != 200) co_return refusal("拒绝了登录", *a);
        std::string token;
        if (auto v = json::readFirst(a->body); v && v->is_object()) {
            json::Reader(*v).get("token", token);
        }
        if (token.empty()) co_return "中心的登录应答里没有口令";
        authorization_ = "Bearer " + token;
        co_return std::nullopt;
    }

    // Creates the job; the line to show when that failed.
    awaitable<std::optional<std::string>> create(const createReq& req, const Context& stop) {
        HTTPURL collection = jobs();
        auto created = co_await call(boost::beast::http::verb::post, std::move(collection),
                                     json::write(toJson(req)), stop);
        if (!created) co_return stop.cancelled() ? "已中断" : unreachable(created.error());
        if (created->status != 201) co_return refusal("拒绝了探测任务", *created);
        if (auto v = json::readFirst(created->body); v && v->is_object()) {
            json::Reader(*v).get("jobId", job_);
        }
        if (job_.empty()) co_return who() + "的应答里没有任务编号";
        co_return std::nullopt;
    }

    // Removes the job, once whoever asks; a node also ends a job whose stream goes away, so a
    // removal that fails leaves nothing running for long.
    awaitable<void> removeJob() {
        if (removed_.exchange(true)) co_return;
        const std::vector<std::string> tail = {job_};
        (void)co_await call(boost::beast::http::verb::delete_, jobs(tail), std::string(), Context(),
                            deleteLimit);
    }
    bool removed() const { return removed_; }

  private:
    NodeRequest request(boost::beast::http::verb method, HTTPURL url, std::string body) const {
        NodeRequest req;
        req.method = method;
        req.url = std::move(url);
        req.authorization = authorization_;
        if (!body.empty()) req.contentType = "application/json";
        req.body = std::move(body);
        return req;
    }

    NodeClient& client_;
    const HTTPURL base_;
    const bool center_;
    const std::string server_;
    std::string authorization_;
    std::string job_;
    std::atomic<bool> removed_{false};
};

// On Ctrl-C the job is removed before its stream is closed, so the node sees it removed rather
// than abandoned.
awaitable<void> removeOnInterrupt(std::shared_ptr<Remote> remote, Context stream, Signal done) {
    co_await remote->removeJob();
    stream.cancel();
    done.fire();
}

// One server-sent event: its type and its data lines joined.
struct Event {
    std::string type = "message";
    std::string data;
};

// Takes the whole events at the front of `pending`.
std::vector<Event> takeEvents(std::string& pending) {
    std::vector<Event> events;
    size_t start = 0;
    while (true) {
        const size_t end = pending.find("\n\n", start);
        if (end == std::string::npos) break;
        Event e;
        bool any = false;
        std::istringstream lines(pending.substr(start, end - start));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line.front() == ':') continue;
            const size_t colon = line.find(':');
            const std::string field = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (field == "event") {
                e.type = value;
                any = true;
            } else if (field == "data") {
                if (!e.data.empty()) e.data += "\n";
                e.data += value;
                any = true;
            }
        }
        if (any) events.push_back(std::move(e));
        start = end + 2;
    }
    pending.erase(0, start);
    return events;
}

awaitable<SessionResult> remoteSession(NodeClient& client, Options o, Context stop, bool live) {
    SessionResult result;
    auto remote = std::make_shared<Remote>(client, o);
    if (!o.account.empty()) {
        if (auto failed = co_await remote->login(o, stop)) {
            result.error = *failed;
            co_return result;
        }
    }
    if (auto failed = co_await remote->create(o.req, stop)) {
        result.error = *failed;
        co_return result;
    }

    std::string title = "tidewell-probe " + o.req.Profile + " " + o.req.Target;
    if (o.req.Profile != "http") title += " 端口 " + std::to_string(o.req.Port);
    title += " · " + remote->where();

    // A job sends a sample at least every interval or timeout; the session has its duration.
    const int64_t intervalMs = o.req.IntervalMs > 0 ? o.req.IntervalMs : 500;
    const int64_t timeoutMs = o.req.TimeoutMs > 0 ? o.req.TimeoutMs : 1500;
    const int64_t durationSec = o.req.DurationSec > 0 ? o.req.DurationSec : 60;
    const auto idle = std::chrono::milliseconds(intervalMs + timeoutMs) + std::chrono::seconds(10);
    const auto end = Steady::now() + std::chrono::seconds(durationSec) +
                     std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(20);
    auto watchedStream = co_await watched(Context(), idle, end);
    const Context streamCtx = watchedStream.first;
    const std::shared_ptr<Watchdog> dog = watchedStream.second;
    Signal interrupted;  // fired once the interrupt's removal is over
    const auto ex = co_await asio::this_coro::executor;
    const uint64_t sub = stop.onCancel([ex, remote, streamCtx, interrupted] {
        asio::co_spawn(ex, removeOnInterrupt(remote, streamCtx, interrupted), asio::detached);
    });

    std::string broken;  // why the stream ended before its end event
    bool ended = false;
    auto opened = co_await remote->openStream(streamCtx);
    if (!opened) {
        broken = dog->fired ? remote->who() + "没有应答样本流的请求"
                            : remote->unreachable(opened.error());
    } else if ((*opened)->status != 200) {
        Answer a;
        a.status = (*opened)->status;
        std::vector<char> buf(4096);
        while (a.body.size() < 65536) {
            auto n = co_await (*opened)->readSome(buf.data(), buf.size());
            if (!n || *n == 0) break;
            a.body.append(buf.data(), *n);
        }
        broken = remote->refusal("拒绝了样本流", a);
    }

    std::optional<SessionOutput> out;
    if (broken.empty()) {
        NodeResponse& stream = **opened;
        out.emplace(title, o.req.Profile, live, o.count);
        std::string pending;
        std::vector<char> buf(16384);
        while (!ended && broken.empty()) {
            auto n = co_await stream.readSome(buf.data(), buf.size());
            if (!n) {
                broken = dog->fired ? remote->who() + "超过 " +
                                          std::to_string(idle / std::chrono::seconds(1)) +
                                          " 秒没有发来样本"
                                    : remote->who() + "的样本流中途断开：" + n.error().message();
                break;
            }
            if (*n == 0) {
                broken = remote->who() + "的样本流没有结束就断开了";
                break;
            }
            dog->touch();
            for (size_t i = 0; i < *n; ++i) {
                if (buf[i] != '\r') pending += buf[i];
            }
            for (Event& e : takeEvents(pending)) {
                if (e.type == "end") {
                    ended = true;
                    break;
                }
                if (e.type != "sample") continue;
                auto sample = decodeSample(e.data);
                if (!sample) {
                    broken = remote->who() + "发来的样本无法解析";
                    break;
                }
                // The job's later samples are left out; its stream still ends the usual way.
                if (out->show(std::move(*sample))) co_await remote->removeJob();
            }
            if (pending.size() > pendingLimit) broken = remote->who() + "发来的样本流无法解析";
        }
    }
    opened = core::Error("");  // closes the stream
    stop.unsubscribe(sub);
    if (stop.cancelled()) {
        // The subscription has run or is running: its removal ends within its own limit.
        co_await waitWake(Context(), interrupted.context());
    } else if (!ended) {
        co_await remote->removeJob();
    }
    streamCtx.cancel();

    const bool countedOut = out && out->countReached() && remote->removed();
    if (!out) {
        result.error = stop.cancelled() ? "已中断" : oneLine(broken);
        co_return result;
    }
    if (!ended && !stop.cancelled() && !countedOut) {
        result.error = oneLine(broken);
        co_return result;
    }
    result.status = out->finish();
    co_return result;
}

}  // namespace

int probeMain(const std::vector<std::string>& args, const std::vector<std::string>& environ,
              bool terminal) {
    const FlagSet flags = probeFlags();
    std::ostringstream complaints;
    auto parsed = flags.parse(args, complaints);
    if (!parsed) {
        if (parsed.error().is(errHelp)) {
            std::cout << flags.usage();
            return probeExitAnswered;
        }
        std::cerr << "tidewell-probe: " << parsed.error().message() << "（-help 查看用法）\n";
        return probeExitSetup;
    }
    auto options = readOptions(*parsed, environ);
    if (!options) {
        std::cerr << "tidewell-probe: " << options.error().message() << "\n";
        return probeExitSetup;
    }
    const bool live = terminal && !options->json;

    // Outlives the io_context, whose destruction drops the handlers that still refer to it.
    NodeClient client;
    asio::io_context ctx;
    Context stop;
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) stop.cancel();
    });
    SessionResult result;
    const auto done = [&](std::exception_ptr e, SessionResult r) {
        if (e) {
            result.error = "内部错误";
        } else {
            result = std::move(r);
        }
        signals.cancel();
        ctx.stop();
    };
    std::shared_ptr<Node> node;
    if (options->place == Place::local) {
        // Probing from this machine: its own networks are the user's to probe, as in the
        // application, so the node's guard against private targets is off.
        node = newNode(ctx.get_executor(), "", true, {});
        asio::co_spawn(ctx, session(node, std::move(*options), stop, live), done);
    } else {
        asio::co_spawn(ctx, remoteSession(client, std::move(*options), stop, live), done);
    }
    std::thread helper([&ctx] { ctx.run(); });
    ctx.run();
    helper.join();
    // The session may end with an HTTP probe still on the worker pool, which holds this context
    // and posts its result to it.
    if (node) node->StopAll();
    WorkerPool::shared().waitIdle();
    if (!result.error.empty()) {
        std::cerr << "tidewell-probe: " << result.error << "\n";
        return probeExitSetup;
    }
    return result.status;
}

}  // namespace tw::server
