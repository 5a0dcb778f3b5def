// Reading and merging environment files.
#include "server/config/env_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/text.hpp"

namespace fs = std::filesystem;

namespace tw::server {

// Builds one set of settings from up to three environment files. mergeEnvFiles collects the
// candidate paths, drops those that samePath finds to be one file, and passes the rest in order to
// readEnvFile, which opens each and hands the stream to parseDotEnv. That splits lines into names
// and values, checking names with validEnvKey and this list and decoding values with
// parseEnvValue. The first error abandons the whole merge, so a caller gets either every readable
// setting or a message. A name missing from this list makes its file fail, so a new setting must
// be added here.
const std::vector<std::string_view> knownEnvKeys = {
    "TW_BIND",         "TW_TCP_PORT",     "TW_UDP_PORT",      "TW_TOKEN",      "TW_NODE_TOKEN",
    "TW_MODE",         "TW_CONTROL_ADDR", "TW_ALLOW_PRIVATE", "TW_ALLOW_NETS", "TW_TLS_CERT",
    "TW_TLS_KEY",      "TW_VERBOSE",      "TW_CENTER_DIR",    "TW_CENTER_KEY", "TW_SERVER_ID",
    "TW_METRICS_ADDR", "TW_UDP_SOCKETS",
};

namespace {

// In bytes, without the line break. A line of exactly this length is still accepted.
constexpr size_t maxLineLength = 1 << 20;

std::string lowerFirst(std::string s) {
    // System messages read as sentence fragments after a colon.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

// Works by exclusion above ASCII: whatever none of the ranges below rejects counts as a letter or
// digit.
bool isLetterOrDigitCodePoint(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    // Letters and digits of other scripts; spaces and punctuation blocks are not.
    if (core::isSpace(c)) return false;
    // Among these code points only a few letter-like signs and superscript digits pass; the other
    // symbols fail.
    if (c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xB2 && c <= 0xB3) || c == 0xB9;
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;
    if (c >= 0x3000 && c <= 0x303F) return false;
    if (c >= 0xFE30 && c <= 0xFE4F) return false;
    // The gaps between these ranges are deliberate room for fullwidth digits and letters, which
    // stay valid.
    if ((c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
        (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65)) {
        return false;
    }
    if (c >= 0xE000 && c <= 0xF8FF) return false;
    if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF)) return false;  // format characters, specials
    return true;
}

// Purely textual and never touches the disk, so it also works for paths that do not exist. For
// example, "a/./b/" becomes "a/b", "/" stays as it is and an empty path becomes ".".
std::string cleanPath(const std::string& p) {
    const auto clean = fs::path(p).lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') return clean.substr(0, clean.size() - 1);
    return clean.empty() ? "." : clean;
}

}  // namespace

bool validEnvKey(std::string_view name) {
    if (name.empty()) return false;
    bool first = true;
    for (size_t i = 0; i < name.size();) {
        bool valid = true;
        // decodeUtf8 moves i past the character it read, which is why the loop header has no
        // increment.
        const char32_t c = core::decodeUtf8(name, i, valid);
        if (!valid) return false;
        const bool digit = c >= '0' && c <= '9';
        // Only ASCII digits are barred from the first place: "a1" passes and "1a" does not.
        const bool ok = c == '_' || (isLetterOrDigitCodePoint(c) && !(first && digit));
        if (!ok) return false;
        first = false;
    }
    return true;
}

core::Result<std::string> parseEnvValue(std::string_view raw) {
    const std::string_view v = core::trimSpace(raw);
    if (v.empty()) return std::string();
    const char q = v[0];
    if (q == '"' || q == '\'') {
        std::string out;
        size_t i = 1;
        for (; i < v.size(); ++i) {
            const char c = v[i];
            // Inside double quotes a backslash makes the next character literal, whatever it is,
            // so \" does not close the value and \n yields a plain n. Single quotes have no
            // escapes.
            if (q == '"' && c == '\\' && i + 1 < v.size()) {
                out += v[++i];
                continue;
            }
            if (c == q) break;
            out += c;
        }
        // The loop reached the end without meeting the closing quote.
        if (i >= v.size()) return core::Error("引号没有结束");
        const std::string_view rest = core::trimSpace(v.substr(i + 1));
        if (!rest.empty() && rest[0] != '#') return core::Error("引号结束后还有多余内容");
        return out;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        // A # starts a comment only at the beginning or after a space or tab: "a #b" gives "a",
        // while "a#b" is kept whole.
        if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
            return std::string(core::trimSpace(v.substr(0, i)));
        }
    }
    return std::string(v);
}

core::Result<EnvValues> parseDotEnv(std::istream& in) {
    EnvValues values;
    std::string line;
    int number = 0;
    while (true) {
        line.clear();
        // Read one line, refusing lines longer than the limit.
        bool any = false;
        char ch;
        while (in.get(ch)) {
            any = true;
            if (ch == '\n') break;
            // Checked before the byte is added, so memory stays bounded even when the input has no
            // line break at all.
            if (line.size() >= maxLineLength) return core::Error("line too long");
            line += ch;
        }
        // Nothing was read, not even a line break, so the input has ended. A last line without a
        // line break has set the flag and is still parsed.
        if (!any) break;
        if (in.bad()) return core::Error("read error");
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // what an editor shows.
        ++number;
        std::string_view text = line;
        if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        text = core::trimSpace(text);
        if (text.empty() || text[0] == '#') continue;
        if (text.starts_with("export ")) text = core::trimSpace(text.substr(7));
        const std::string prefix = "第 " + std::to_string(number) + " 行";
        const size_t eq = text.find('=');
        // Only the first = separates, so a value may contain more of them.
        if (eq == std::string_view::npos) return core::Error(prefix + "不是 KEY=VALUE");
        const std::string name(core::trimSpace(text.substr(0, eq)));
        if (!validEnvKey(name)) return core::Error(prefix + "配置名无效: " + name);
        // Runs after the syntax check so that a well-formed but unknown name gets its own message.
        if (std::find(knownEnvKeys.begin(), knownEnvKeys.end(), name) == knownEnvKeys.end()) {
            return core::Error(prefix + "不认识的配置项 " + name);
        }
        auto value = parseEnvValue(text.substr(eq + 1));
        if (!value) return value.error().prefixed(prefix + ": ");
        // Assignment, not insertion: a repeated name takes its last value.
        values[name] = std::move(value).value();
    }
    if (in.bad()) return core::Error("read error");
    return values;
}

core::Result<EnvFile> readEnvFile(const std::string& path, bool required) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because later library calls may overwrite errno.
        const int err = errno;
        if (err == ENOENT) {
            // The default has read set to false, by which mergeEnvFiles tells a missing file from
            // an empty one.
            if (!required) return EnvFile{};
            return core::Error("找不到配置文件: " + path);
        }
        return core::Error("无法读取配置文件 " + path + ": open " + path + ": " + errnoText(err));
    }
    std::error_code ec;
    // Opening a directory for reading can succeed on Linux and fail only at the first read, so it
    // is caught here with a clear message.
    if (fs::is_directory(path, ec)) {
        return core::Error(path + ": read " + path + ": is a directory");
    }
    auto values = parseDotEnv(in);
    if (!values) return values.error().prefixed(path + ": ");
    return EnvFile{std::move(values).value(), true};
}

bool samePath(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const fs::path absA = fs::absolute(a, ea);
    const fs::path absB = fs::absolute(b, eb);
    // Without absolute forms the comparison falls back to the paths as text.
    if (ea || eb) return cleanPath(a) == cleanPath(b);
    const auto resolve = [](const fs::path& p) {
        std::error_code ec;
        const fs::path real = fs::canonical(p, ec);
        // canonical follows symbolic links but fails for a path that does not exist; such a path
        // is compared in its cleaned textual form instead.
        return ec ? cleanPath(p.string()) : real.string();
    };
    return resolve(absA) == resolve(absB);
}

core::Result<MergedEnv> mergeEnvFiles(const std::string& exeDir, const std::string& workDir,
                                      const std::string& explicitFile) {
    std::vector<std::string> candidates;
    const auto addCandidate = [&](const std::string& dir) {
        // Joining an empty directory with ".env" would give a relative path and so pick up the
        // current directory's file.
        if (dir.empty()) return;
        const std::string path = (fs::path(dir) / ".env").string();
        if (core::trimSpace(path).empty()) return;
        for (const auto& c : candidates) {
            if (samePath(c, path)) return;
        }
        candidates.push_back(path);
    };
    addCandidate(exeDir);
    addCandidate(workDir);

    if (!explicitFile.empty()) {
        std::error_code ec;
        (void)fs::status(explicitFile, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) {
                return core::Error("找不到 -env 指定的文件: " + explicitFile);
            }
            return core::Error("无法读取 -env 文件 " + explicitFile + ": stat " + explicitFile +
                               ": " + lowerFirst(ec.message()));
        }
        // Removing the same file from its earlier place and appending it last keeps it from being
        // read twice and lets it override the others. With exe/.env, work/.env and an explicit
        // work/.env, the order becomes exe, then work.
        std::erase_if(candidates, [&](const std::string& c) { return samePath(c, explicitFile); });
        candidates.push_back(explicitFile);
    }

    MergedEnv merged;
    for (const auto& file : candidates) {
        // Only the explicit file must exist, so its vanishing after the check above is still an
        // error.
        const bool required = !explicitFile.empty() && samePath(file, explicitFile);
        auto read = readEnvFile(file, required);
        if (!read) return read.error();
        if (!read->read) continue;
        for (auto& [k, v] : read->values) merged.values[k] = v;
        merged.files.push_back(file);
    }
    return merged;
}

}  // namespace tw::server
