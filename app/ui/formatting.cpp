// Number formats shared by every screen.
#include "app/ui/formatting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tw::app {

namespace {

// Digits printed beyond the kept ones before rounding by hand. A double that is not exactly
// half way between two kept values differs from that half by at least its own last bit, which
// for every magnitude where a half at 20 or fewer places exists shows up well within these
// digits; so the printed digits tell a true tie from a near one.
constexpr int exactDigits = 40;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

}  // namespace

std::string fixedDecimals(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    decimals = std::clamp(decimals, 0, 20);

    // printf rounds ties to even; screens round them away from zero, as people do by hand.
    std::vector<char> buffer(400);
    std::snprintf(buffer.data(), buffer.size(), "%.*f", exactDigits, std::fabs(value));
    std::string digits(buffer.data());
    const std::size_t dot = digits.find('.');
    std::string kept = digits.substr(0, dot) + digits.substr(dot + 1, decimals);
    const bool roundUp = digits[dot + 1 + decimals] >= '5';
    if (roundUp) {
        int i = int(kept.size()) - 1;
        for (; i >= 0 && kept[i] == '9'; --i) kept[i] = '0';
        if (i < 0) {
            kept.insert(kept.begin(), '1');
        } else {
            ++kept[i];
        }
    }
    std::string text = kept.substr(0, kept.size() - decimals);
    if (decimals > 0) text += "." + kept.substr(kept.size() - decimals);
    return value < 0 ? "-" + text : text;
}

std::string formatMs(std::optional<double> value) {
    if (!value) return missingValue;
    const double v = *value;
    // A value that is not a number fails every comparison and so gets no decimals.
    const int decimals = v < 1 ? 3 : v < 10 ? 2 : v < 100 ? 1 : 0;
    return fixedDecimals(v, decimals) + " ms";
}

std::string formatPct(std::optional<double> value) {
    if (!value) return missingValue;
    const double v = *value;
    if (v == 0) return "0%";
    return fixedDecimals(v, v < 10 ? 1 : 0) + "%";
}

std::string summaryLine(const ProbeSummary& s) {
    if (s.completed == 0) return "还没有完成的探测";
    std::vector<std::string> parts = {"完成 " + std::to_string(s.completed),
                                      "成功 " + std::to_string(s.ok)};
    const std::pair<const char*, std::int64_t> failures[] = {
        {"超时 ", s.timeout},    {"无应答 ", s.unknown},
        {"拒绝 ", s.refused},    {"域名 ", s.dns},
        {"协议 ", s.protocol},   {"其他失败 ", s.other},
        {"重连 ", s.reconnects}, {"连续失败 ", s.consecutiveFailures},
    };
    for (const auto& [name, count] : failures) {
        if (count > 0) parts.push_back(name + std::to_string(count));
    }
    return joined(parts, " · ");
}

}  // namespace tw::app
