// tidewell-probe: options become a node job request, checked and run by a node engine that lives
// only in this process, so every limit, message and statistic is the node's own.
#include "server/probecli/probe_cli.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "core/text.hpp"
#include "server/config/flags.hpp"
#include "server/node/node.hpp"
#include "server/node/records.hpp"

namespace tw::server {

namespace {

const char header[] =
    "tidewell-probe：在本机对一个目标跑一次探测，和节点上的探测任务使用同一套规则。\n"
    "\n"
    "  tidewell-probe [选项] 目标\n"
    "\n"
    "标准输出是终端时实时刷新显示；不是终端或加 -json 时，每个样本一行 JSON（与节点的样本流"
    "相同），最后一行是 {\"summary\": …}。\n"
    "回显口令不从命令行读取：用环境变量 TW_ECHO_TOKEN 或 -echo-token-file 指定的文件。\n"
    "Ctrl-C 提前结束探测，仍然输出汇总。\n"
    "\n"
    "退出状态：\n"
    "  0  探测完成，目标至少应答过一次\n"
    "  1  设置错误：选项无效或探测参数被拒绝\n"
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
    f.add("insecure", K::Bool, "", "http：不校验服务器证书");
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

struct Options {
    createReq req;
    int64_t count = 0;
    bool json = false;
    bool insecure = false;
};

// The options as a job request; the message of the first problem otherwise.
core::Result<Options> readOptions(const FlagSet::Parsed& p, const std::vector<std::string>& env) {
    const auto has = [&](const char* n) { return p.given.count(n) > 0; };
    const auto text = [&](const char* n) { return has(n) ? p.given.at(n) : std::string(); };
    const auto number = [&](const char* n) { return has(n) ? std::stoll(p.given.at(n)) : 0LL; };

    if (p.positional.empty()) return core::Error("缺少目标：tidewell-probe [选项] 目标");
    if (p.positional.size() > 1) {
        return core::Error("只能有一个目标，多余的参数：" + p.positional[1]);
    }
    if (has("echo-token")) {
        return core::Error("口令不能写在命令行上：用环境变量 TW_ECHO_TOKEN 或 -echo-token-file");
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
    if (has("echo-token-file")) {
        std::ifstream in(text("echo-token-file"), std::ios::binary);
        if (!in) return core::Error("无法读取口令文件 " + text("echo-token-file"));
        std::stringstream ss;
        ss << in.rdbuf();
        std::string token = ss.str();
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        r.EchoToken = token;
    } else {
        r.EchoToken = envValue(env, "TW_ECHO_TOKEN");
    }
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

// Writes the view over the one drawn before it.
class LiveView {
  public:
    LiveView(std::string title, std::string profile)
        : title_(std::move(title)), profile_(std::move(profile)) {}

    void draw(const std::optional<sampleMsg>& last, bool finished) {
        std::string out;
        if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
        const auto lines = viewLines(title_, profile_, last, finished);
        for (const auto& l : lines) out += l + "\n";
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

    LiveView view(title, profile);
    if (live) view.draw(std::nullopt, false);
    std::optional<sampleMsg> last;
    int64_t taken = 0;
    while (true) {
        sampleMsg s;
        if (co_await job->events.take(Context(), s) != SampleQueue::Took::sample) break;
        if (o.count > 0 && taken >= o.count) continue;  // booked after the count was reached
        ++taken;
        if (live) {
            view.draw(s, false);
        } else {
            writeLine(json::writeCompact(toJson(s)));
        }
        last = std::move(s);
        if (o.count > 0 && taken >= o.count) job->cancel();
    }
    co_await waitWake(Context(), job->done.context());
    stop.unsubscribe(sub);

    const core::SummaryMsg summary = last ? last->Summary : core::SummaryMsg{};
    if (live) {
        view.draw(last, true);
        writeLine(summaryText(summary));
    } else {
        json::Record line;
        line["summary"] = core::toJson(summary);
        writeLine(json::writeCompact(line));
    }
    result.status = summary.ok > 0 ? probeExitAnswered : probeExitSilent;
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

    asio::io_context ctx;
    // Probing from this machine: its own networks are the user's to probe, as in the
    // application, so the node's guard against private targets is off.
    auto node = newNode(ctx.get_executor(), "", true, {});
    Context stop;
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) stop.cancel();
    });
    SessionResult result;
    asio::co_spawn(ctx, session(node, std::move(*options), stop, live),
                   [&](std::exception_ptr e, SessionResult r) {
                       if (e) {
                           result.error = "内部错误";
                       } else {
                           result = std::move(r);
                       }
                       signals.cancel();
                       ctx.stop();
                   });
    std::thread helper([&ctx] { ctx.run(); });
    ctx.run();
    helper.join();
    if (!result.error.empty()) {
        std::cerr << "tidewell-probe: " << result.error << "\n";
        return probeExitSetup;
    }
    return result.status;
}

}  // namespace tw::server
