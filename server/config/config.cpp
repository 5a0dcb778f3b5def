// Settling, validating and summarising the server configuration.
#include "server/config/config.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/echo_packet.hpp"
#include "core/text.hpp"
#include "server/config/env_file.hpp"
#include "server/config/flags.hpp"

namespace fs = std::filesystem;

namespace tw::server {

namespace {

// Builds the server's Config from layered sources and checks it before handing it out. loadConfig
// finds the executable's directory and the working directory, then loadConfigAt parses the
// options, merges the environment files, picks one string per setting, converts the numbers and
// booleans and finishes with validate. Failures travel back as error results, and the first one
// found ends the work. The option table is a single static that serves both parsing and the usage
// text. Summary renders a Config as one line that shows only whether each secret is set.
constexpr const char* usageHeader =
    "澜汐仪节点\n"
    "\n"
    "优先级：命令行参数 > 环境变量 > .env 文件 > 内置默认值。\n"
    "启动时读取程序所在目录和当前目录下的 .env（路径相同则只读一次）。\n"
    "找不到这些 .env 不会报错。-env 指定的文件必须存在，并覆盖前面的 .env。\n"
    "-mode 可以是 reflector、node、both、center 或 helper。\n"
    "center 读取 -center-dir。helper 从标准输入读 HTTP 探测，供本机客户端使用。\n"
    "-hash-secret 从标准输入读一行，只打印哈希，不启动服务。\n"
    "\n";

// The table is built on the first call and shared afterwards. Its default strings do not settle
// the configuration: loadConfigAt falls back to its own literals, so a changed default must be
// changed in both places, and in the Config initialisers.
const FlagSet& flagSet() {
    static const FlagSet set = [] {
        using K = FlagSet::Kind;
        FlagSet f("tidewell-reflector", usageHeader);
        f.add("bind", K::String, "0.0.0.0", "反射监听地址，对应 TW_BIND");
        f.add("tcp-port", K::Int, "19090", "TCP 反射端口，0 表示关闭，对应 TW_TCP_PORT");
        f.add("udp-port", K::Int, "19091", "UDP 反射端口，0 表示关闭，对应 TW_UDP_PORT");
        f.add("udp-sockets", K::Int, "0",
              "UDP 反射端口上的套接字数，各用一个线程，0 表示可用的 CPU 有几个就开几个，对应 "
              "TW_UDP_SOCKETS");
        f.add("token", K::String, "", "回显口令，最长 32 字节，留空不校验，对应 TW_TOKEN");
        f.add("node-token", K::String, "", "节点口令，留空则节点公开，对应 TW_NODE_TOKEN");
        f.add("mode", K::String, "reflector",
              "reflector、node、both、center 或 helper，对应 TW_MODE");
        f.add("control-addr", K::String, "127.0.0.1:8443", "节点控制地址，对应 TW_CONTROL_ADDR");
        f.add("allow-private", K::Bool, "false", "允许探测本机和局域网，对应 TW_ALLOW_PRIVATE");
        f.add("allow-nets", K::String, "", "额外允许的网段，逗号分隔，对应 TW_ALLOW_NETS");
        f.add("tls-cert", K::String, "", "控制端口证书，对应 TW_TLS_CERT");
        f.add("tls-key", K::String, "", "控制端口私钥，对应 TW_TLS_KEY");
        f.add("center-dir", K::String, "", "中心配置目录，对应 TW_CENTER_DIR");
        f.add("center-key", K::String, "",
              "中心短期凭证密钥，对应 TW_CENTER_KEY。不要把真实密钥写进命令历史");
        f.add("server-id", K::String, "", "本节点在中心里的编号，对应 TW_SERVER_ID");
        f.add("metrics-addr", K::String, "",
              "指标监听地址，只写端口时只听本机，留空关闭，对应 TW_METRICS_ADDR");
        // The one option without a variable: loadConfigAt looks for it only among the given
        // options.
        f.add("env", K::String, "", "额外的 .env 路径，会覆盖其他 .env；文件必须存在");
        f.add("v", K::Bool, "false", "打印每一包日志，对应 TW_VERBOSE");
        return f;
    }();
    return set;
}

bool blank(std::string_view s) { return core::trimSpace(s).empty(); }

// Tests for empty, not blank, so a secret made of spaces is reported as set. valueOrNot does treat
// a blank value as unset.
std::string setOrNot(const std::string& secret) { return secret.empty() ? "未设置" : "已设置"; }
std::string valueOrNot(const std::string& v) { return blank(v) ? "未设置" : v; }

}  // namespace

std::string usageText() { return flagSet().usage(); }

// Later duplicates of a key replace earlier ones. Only the first "=" separates, so "C=a=b" gives C
// the value "a=b", and "B=" keeps B with an empty value, which still outranks the files in
// loadConfigAt.
EnvMap envMap(const std::vector<std::string>& environ) {
    EnvMap out;
    for (const auto& entry : environ) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

// Zero is in range because it is how a reflector port is switched off.
core::Result<int> parsePort(std::string_view variable, std::string_view raw) {
    return parseIntIn(variable, raw, 0, 65535);
}

core::Result<int> parseIntIn(std::string_view variable, std::string_view raw, int low, int high) {
    std::string_view t = core::trimSpace(raw);
    // Quotes the raw text, spaces included, so the message shows what was actually supplied.
    const auto fail = [&] {
        return core::Error(std::string(variable) + " 必须是 " + std::to_string(low) + " 到 " +
                           std::to_string(high) + " 的整数，当前是 " + core::quote(raw));
    };
    bool negative = false;
    // std::from_chars does not accept a leading "+", so the sign is taken off here and applied
    // after the conversion.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // Eighteen decimal digits always fit in a long long, so neither the conversion nor the
    // negation below can overflow. Leading zeros count towards the limit.
    if (t.empty() || t.size() > 18) return fail();
    long long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end check refuses trailing text: "80a" converts to 80 but stops before the "a".
    if (ec != std::errc() || end != t.data() + t.size()) return fail();
    if (negative) v = -v;
    if (v < low || v > high) return fail();
    return static_cast<int>(v);
}

// Ignores case and surrounding spaces. Empty text is an error and not false, so a variable that is
// present but empty stops the load instead of falling back to the default.
core::Result<bool> parseBool(std::string_view variable, std::string_view raw) {
    const std::string t = core::asciiLower(core::trimSpace(raw));
    if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
    if (t == "0" || t == "false" || t == "no" || t == "off") return false;
    return core::Error(std::string(variable) + " 必须是 true 或 false，当前是 " + core::quote(raw));
}

core::Result<std::vector<IPNet>> parseNets(std::string_view text) {
    std::vector<IPNet> nets;
    const std::string_view all = core::trimSpace(text);
    if (all.empty()) return nets;
    for (std::string_view part : core::split(all, ',')) {
        const std::string entry(core::trimSpace(part));
        if (entry.empty()) continue;
        std::string cidr = entry;
        if (entry.find('/') == std::string::npos) {
            auto ip = parseIP(entry);
            if (!ip) return core::Error("bad allow entry " + core::quote(entry));
            // A single host. The IPv4-mapped form stands for its IPv4 address, so the network
            // is that one host and not a /32 of the IPv6 space.
            const IPAddress host = unmap(*ip);
            cidr = host.to_string() + (host.is_v4() ? "/32" : "/128");
        }
        auto net = parseCIDR(cidr);
        if (!net) return net.error().prefixed("bad allow entry " + core::quote(entry) + ": ");
        nets.push_back(*net);
    }
    return nets;
}

// Works on the fields alone, so it also covers a Config that was filled in by hand. The order of
// the checks decides which message is returned when several things are wrong.
core::Status Config::validate() const {
    // An exact comparison with no trimming or case folding: "Node" is refused.
    if (Mode != "reflector" && Mode != "node" && Mode != "both" && Mode != "center" &&
        Mode != "helper") {
        return core::Error("TW_MODE 必须是 reflector、node、both、center 或 helper，当前是 " +
                           core::quote(Mode));
    }
    if (Mode == "center" && blank(CenterDir)) {
        return core::Error("中心模式需要 TW_CENTER_DIR 或 -center-dir");
    }
    if (TCPPort < 0 || TCPPort > 65535 || UDPPort < 0 || UDPPort > 65535) {
        return core::Error("端口必须在 0 到 65535 之间");
    }
    if (UDPSockets < 0 || UDPSockets > maxUDPSockets) {
        return core::Error("TW_UDP_SOCKETS 必须是 0 到 " + std::to_string(maxUDPSockets) +
                           " 的整数");
    }
    // Node, center and helper modes may have both ports at zero; only the modes that include the
    // reflector need one of them.
    if ((Mode == "reflector" || Mode == "both") && TCPPort == 0 && UDPPort == 0) {
        return core::Error("反射模式至少要打开 TCP 或 UDP 其中一个端口");
    }
    if (blank(Bind)) return core::Error("TW_BIND 不能为空");
    if (blank(ControlAddr)) return core::Error("TW_CONTROL_ADDR 不能为空");
    // Both or neither: the two emptiness tests differ exactly when one of the pair is missing.
    if (TLSCert.empty() != TLSKey.empty()) {
        return core::Error("TW_TLS_CERT 和 TW_TLS_KEY 必须同时填写");
    }
    // The converted token is discarded; the conversion runs only for its error. The network list
    // below is handled the same way, so anyone who needs the networks must parse AllowNets again.
    if (auto token = core::echo::tokenBytes(Token); !token) {
        return token.error().prefixed("回显口令无效: ");
    }
    if (auto nets = parseNets(AllowNets); !nets) return nets.error();
    return {};
}

std::string Config::Summary() const {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    std::string s = "生效配置 mode=" + Mode;
    s += " bind=" + Bind;
    s += " tcp_port=" + std::to_string(TCPPort);
    s += " udp_port=" + std::to_string(UDPPort);
    // Only when set, like metrics_addr below.
    if (UDPSockets != 0) s += " udp_sockets=" + std::to_string(UDPSockets);
    s += " control_addr=" + ControlAddr;
    s += " echo_token=" + setOrNot(Token);
    s += " node_token=" + setOrNot(NodeToken);
    s += std::string(" allow_private=") + b(AllowPrivate);
    // Printed as it is, so an empty list leaves nothing after the equals sign.
    s += " allow_nets=" + AllowNets;
    s += " tls_cert=" + valueOrNot(TLSCert);
    s += " tls_key=" + valueOrNot(TLSKey);
    s += std::string(" verbose=") + b(Verbose);
    s += " center_dir=" + valueOrNot(CenterDir);
    s += " center_key=" + setOrNot(CenterKey);
    s += " server_id=" + valueOrNot(ServerID);
    // Only when set, so the line stays as it was for servers without metrics.
    if (!blank(MetricsAddr)) s += " metrics_addr=" + MetricsAddr;
    s += " 配置文件=" + (LoadedFiles.empty() ? std::string("无") : core::join(LoadedFiles, ", "));
    return s;
}

// Takes both directories as parameters, so the result does not depend on where the process runs.
// Parsing comes first, so a bad option or a help request returns before any environment file is
// read.
core::Result<Config> loadConfigAt(const std::vector<std::string>& args, const EnvMap& env,
                                  const std::string& exeDir, const std::string& workDir,
                                  std::ostream& err) {
    auto parsed = flagSet().parse(args, err);
    if (!parsed) return parsed.error();
    // Options are the whole interface, so leftover words are refused. This catches "-v extra",
    // where a boolean option does not consume the next word.
    if (!parsed->positional.empty()) {
        std::vector<std::string> rest(parsed->positional.begin(), parsed->positional.end());
        return core::Error("不认识的参数: " + core::join(rest, " "));
    }
    const auto& given = parsed->given;

    std::string explicitEnv;
    if (auto it = given.find("env"); it != given.end()) {
        explicitEnv = std::string(core::trimSpace(it->second));
    }
    auto merged = mergeEnvFiles(exeDir, workDir, explicitEnv);
    if (!merged) return merged.error();

    // Option given explicitly, else process variable (even empty), else files, else default.
    const auto pick = [&](const char* option, const char* variable,
                          const std::string& fallback) -> std::string {
        // Presence decides, not the value: an option that repeats its default or is empty still
        // beats the variable and the files.
        if (auto it = given.find(option); it != given.end()) return it->second;
        if (auto it = env.find(variable); it != env.end()) return it->second;
        if (auto it = merged->values.find(variable); it != merged->values.end()) return it->second;
        return fallback;
    };

    Config c;
    c.Bind = pick("bind", "TW_BIND", "0.0.0.0");
    c.Token = pick("token", "TW_TOKEN", "");
    c.NodeToken = pick("node-token", "TW_NODE_TOKEN", "");
    c.Mode = pick("mode", "TW_MODE", "reflector");
    c.ControlAddr = pick("control-addr", "TW_CONTROL_ADDR", "127.0.0.1:8443");
    c.AllowNets = pick("allow-nets", "TW_ALLOW_NETS", "");
    c.TLSCert = pick("tls-cert", "TW_TLS_CERT", "");
    c.TLSKey = pick("tls-key", "TW_TLS_KEY", "");
    c.CenterDir = pick("center-dir", "TW_CENTER_DIR", "");
    c.CenterKey = pick("center-key", "TW_CENTER_KEY", "");
    c.ServerID = pick("server-id", "TW_SERVER_ID", "");
    // Trimmed here, so a blank address becomes empty, which means no metrics listener.
    c.MetricsAddr = std::string(core::trimSpace(pick("metrics-addr", "TW_METRICS_ADDR", "")));
    c.LoadedFiles = merged->files;

    // Errors name the variable even when the value came from the option. Conversions run in a
    // fixed order, so a bad TCP port is reported ahead of a bad boolean.
    auto tcp = parsePort("TW_TCP_PORT", pick("tcp-port", "TW_TCP_PORT", "19090"));
    if (!tcp) return tcp.error();
    auto udp = parsePort("TW_UDP_PORT", pick("udp-port", "TW_UDP_PORT", "19091"));
    if (!udp) return udp.error();
    auto udpSockets =
        parseIntIn("TW_UDP_SOCKETS", pick("udp-sockets", "TW_UDP_SOCKETS", "0"), 0, maxUDPSockets);
    if (!udpSockets) return udpSockets.error();
    auto priv = parseBool("TW_ALLOW_PRIVATE", pick("allow-private", "TW_ALLOW_PRIVATE", "false"));
    if (!priv) return priv.error();
    auto verbose = parseBool("TW_VERBOSE", pick("v", "TW_VERBOSE", "false"));
    if (!verbose) return verbose.error();
    c.TCPPort = *tcp;
    c.UDPPort = *udp;
    c.UDPSockets = *udpSockets;
    c.AllowPrivate = *priv;
    c.Verbose = *verbose;

    // Runs last because the rules combine fields, such as the mode with both ports.
    if (auto valid = c.validate(); !valid) return valid.error();
    return c;
}

core::Result<Config> loadConfig(const std::vector<std::string>& args, const EnvMap& env,
                                std::ostream& err) {
    std::string exeDir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Failing to find the executable is not fatal: exeDir stays empty and loading goes on. If only
    // canonical fails, the link's own target is used.
    if (!ec && !self.empty()) {
        const fs::path real = fs::canonical(self, ec);
        exeDir = (ec ? self : real).parent_path().string();
    }
    // A successful call clears ec, so an error left from the executable lookup cannot be mistaken
    // for one here. Without a working directory the load fails.
    const fs::path cwd = fs::current_path(ec);
    if (ec) return core::Error("getwd: " + ec.message());
    return loadConfigAt(args, env, exeDir, cwd.string(), err);
}

}  // namespace tw::server
