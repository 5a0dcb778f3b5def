// The probe profile table and the field defaults that follow from it.
#include "app/models/probe_profile.hpp"

#include <array>

#include "app/models/number_text.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

// Keeps one constant table of profiles and answers lookups from it by a linear search for the
// exact id. The first entry doubles as the fallback for an unknown id, so moving it changes more
// than the selector order. The time-out default stands outside the table, and a separate rule
// decides whether a form field follows a switch of profile.
const std::array<ProbeProfile, 9> profiles{{
    {"tw-tcp", "合作反射 TCP", 19090,
     "和 Tidewell 反射器保持一条 TCP "
     "长连接，按回显计算往返时间。超时只表示探测没有应答，不是物理丢包。",
     "探测无应答"},
    {"tw-udp", "合作反射 UDP", 19091, "向 Tidewell 反射器发 UDP，收到对应序号的回显才算成功。",
     "探测无应答"},
    {"tcp-connect", "普通 TCP 连通", 80, "只测量能否连上以及连接耗时，不发送自定义探测帧。",
     "失败率"},
    {"udp-generic", "普通 UDP", 9, "发出 UDP 后如果没有协议应答，记为无应答/未知，不能当成丢包。",
     "无应答（未知）"},
    {"dns", "DNS", 53, "发送标准 DNS 查询，序号和应答标志都对上才算成功。", "无应答（未知）"},
    {"minecraft-java", "Minecraft Java", 25565,
     "按 Java 版状态握手读取 MOTD，再用 ping/pong 计算往返时间。", "失败率"},
    {"minecraft-bedrock", "Minecraft 基岩版", 19132,
     "发送 RakNet Unconnected Ping，校验 magic 和原时间戳。", "无应答（未知）"},
    {"custom-udp", "自定义 UDP", 19132, "发送你填写的十六进制载荷。可以要求响应以前若干字节开头。",
     "无应答（未知）"},
    {"http", "HTTP", 443,
     "按 HTTP 请求测量。目标填完整网址；只填主机名或 IP 时按 http，端口 80。默认优先 HTTP/"
     "2，服务器不支持时降到 HTTP/1.1。强制的版本不支持就失败，不会偷偷降级。4xx 和 5xx "
     "会显示状态码，不算丢包。",
     "失败率"},
}};

}  // namespace

std::span<const ProbeProfile> probeProfiles() {
    return profiles;
}

// The reference points into the static table, so it stays valid while the program runs.
const ProbeProfile& ProbeProfile::byId(std::string_view id) {
    for (const auto& p : profiles) {
        if (p.id == id) return p;
    }
    return profiles.front();
}

std::string rateLabelFor(std::string_view id) {
    return ProbeProfile::byId(id).rateLabel;
}

std::string portHint(const ProbeProfile& profile) {
    return profile.label + " 默认 " + std::to_string(profile.defaultPort);
}

std::string portAfterProfileChange(std::string_view current, int newDefault, int oldDefault) {
    const auto trimmed = core::trimSpace(current);
    if (!trimmed.empty()) {
        const auto typed = parseInteger(trimmed);
        // The comparison is by number, so "019090" also counts as an old default of 19090 and is
        // replaced. Text that is no integer comes back unchanged, blanks included.
        if (!typed || *typed != oldDefault) return std::string(current);
    }
    return std::to_string(newDefault);
}

int timeoutDefaultFor(std::string_view profileId) {
    return profileId == "http" ? 5000 : 1000;
}

}  // namespace tw::app
