// Reading and checking the center directory. Errors carry short English texts (or the system's
// file and JSON errors); callers log them and show users a generic message.
#include "server/center/directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/text.hpp"
#include "server/credential/credential.hpp"
#include "server/httpprobe/http_url.hpp"

namespace tw::server {

namespace {

// Tags the error from a failed open when the cause is ENOENT, so that loadCenterKeyFile can tell a
// missing file, which it accepts, from other failures.
constexpr core::ErrorKind errNoFile{"no such file"};

std::string sysErrorText(int err) {
    std::string m = std::strerror(err);
    // The text lands in the middle of a message, after a path and a colon, so an ASCII capital at
    // its start is lowered: "No such file" becomes "no such file".
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

// Reads up to `limit` bytes of a file; errors name the operation and the path.
core::Result<std::string> readFileBounded(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message below may allocate and change errno.
        const int err = errno;
        return core::Error("open " + path + ": " + sysErrorText(err),
                           err == ENOENT ? &errNoFile : nullptr);
    }
    std::string data;
    char buf[65536];
    // Reaching the limit is no error here: a longer file is cut silently, and the caller has to
    // notice if what it needs lay beyond the cut.
    while (data.size() < limit) {
        // Asks for no more than what is left of the limit, so data can't grow past it. One call
        // may return less than asked, hence the loop.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
        if (n < 0) {
            // A signal interrupted the call before it delivered anything; the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return core::Error("read " + path + ": " + sysErrorText(err));
        }
        // Zero bytes means end of file, the usual way out for files shorter than the limit.
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

// Adds a slash only where one is needed: "/a" and "/a/" both give "/a/x". An empty dir gives the
// bare name, which the system resolves against the working directory.
std::string joinPath(const std::string& dir, std::string_view name) {
    if (dir.empty() || dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

bool isServerFileName(std::string_view name) {
    return name.ends_with(".json");
}

// Compares ids byte by byte, so "LAB" does not match "lab".
bool CenterDirectory::hasGroup(std::string_view id) const {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const centerGroup& g) { return g.ID == id; });
}

core::Result<json::Value> readJSONFile(const std::string& path) {
    auto data = readFileBounded(path, json::fileLimit);
    if (!data) return data.error();
    auto value = json::readFirst(*data, json::fileLimit);
    if (!value) {
        // The parser quotes the text around a syntax error, and these files hold node tokens
        // and password hashes: keep only where the error is.
        const std::string& m = value.error().message();
        std::string where;
        if (const size_t at = m.find(" at line "); at != std::string::npos) {
            const size_t end = m.find(':', at);
            where = m.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        // The parser words its size error for HTTP requests, so files get a text of their own.
        // Other messages that do not begin with "invalid JSON" are kept after a colon.
        if (m == "request body too large") {
            where = ": value does not end within 1 MiB";
        } else if (!m.starts_with("invalid JSON")) {
            where = ": " + m;
        }
        return core::Error("parse " + path + ": invalid JSON" + where);
    }
    return value;
}

core::Status readJSONFile(const std::string& path, std::vector<centerGroup>& groups) {
    auto value = readJSONFile(path);
    if (!value) return value.error();
    // The overload is chosen by the type of the output, so each file form gets its own decoder.
    return decodeFileForm(*value, groups);
}

core::Status decodeFileForm(const json::Value& value, std::vector<centerGroup>& groups) {
    json::Reader r(value);
    // Collected apart from the output, since problems are known only once the loop is over; a
    // failed decode then leaves the caller's groups untouched.
    std::vector<centerGroup> out;
    for (auto& g : r.objects("groups")) {
        centerGroup item;
        g.get("id", item.ID);
        g.get("name", item.Name);
        out.push_back(std::move(item));
    }
    // Single get calls are not checked; the reader is asked once for its status, and this has to
    // come before the output is replaced.
    if (auto st = r.status(); !st) return st;
    groups = std::move(out);
    return {};
}

core::Status readJSONFile(const std::string& path, std::vector<centerToken>& tokens) {
    auto value = readJSONFile(path);
    if (!value) return value.error();
    return decodeFileForm(*value, tokens);
}

core::Status decodeFileForm(const json::Value& value, std::vector<centerToken>& tokens) {
    json::Reader r(value);
    std::vector<centerToken> out;
    for (auto& t : r.objects("tokens")) {
        centerToken item;
        t.get("id", item.ID);
        t.get("group", item.Group);
        t.get("account", item.Account);
        // Stored exactly as written, with any blanks around it; loadCenterDirectory trims only a
        // temporary view when it checks the prefix.
        t.get("tokenHash", item.TokenHash);
        t.get("passwordHash", item.PasswordHash);
        out.push_back(std::move(item));
    }
    if (auto st = r.status(); !st) return st;
    tokens = std::move(out);
    return {};
}

core::Status readJSONFile(const std::string& path, centerServer& server) {
    auto value = readJSONFile(path);
    if (!value) return value.error();
    return decodeFileForm(*value, server);
}

core::Status decodeFileForm(const json::Value& value, centerServer& server) {
    json::Reader r(value);
    // Starts from the defaults, so a field absent from the file keeps its own: without
    // "confidential" the server is not confidential.
    centerServer out;
    r.get("id", out.ID);
    r.get("name", out.Name);
    r.get("controlUrl", out.ControlURL);
    r.get("groups", out.Groups);
    r.get("confidential", out.Confidential);
    r.get("nodeToken", out.NodeToken);
    if (auto st = r.status(); !st) return st;
    server = std::move(out);
    return {};
}

// Judges one server by itself. Whether its id is unique and its groups exist depends on the rest
// of the directory and is checked in loadCenterDirectory.
core::Status validateCenterServer(const centerServer& server) {
    if (!validServerID(server.ID) || core::trimSpace(server.Name).empty()) {
        return core::Error("bad server");
    }
    auto url = parseAbsoluteURL(core::trimSpace(server.ControlURL));
    // The test of url comes first because the later ones dereference it. Only http and https with
    // a host pass, and a user name or password in the URL is refused.
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty() ||
        url->url().has_userinfo()) {
        return core::Error("bad control url");
    }
    if (server.Groups.empty()) return core::Error("server has no group");
    return {};
}

core::Result<CenterDirectory> loadCenterDirectory(const std::string& dir) {
    CenterDirectory d;
    if (auto st = readJSONFile(joinPath(dir, groupsFileName), d.groups); !st) return st.error();
    if (auto st = readJSONFile(joinPath(dir, tokensFileName), d.tokens); !st) return st.error();

    const std::string serversDir = joinPath(dir, serversDirName);
    std::vector<std::string> names;
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::directory_iterator it(serversDir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code typeEc;
            if (it->is_directory(typeEc)) continue;
            const std::string name = it->path().filename().string();
            if (isServerFileName(name)) {
                names.push_back(name);
            }
        }
        if (ec) return core::Error("open " + serversDir + ": " + sysErrorText(ec.value()));
    }
    std::sort(names.begin(), names.end());
    std::set<std::string> serverIDs;
    for (const auto& name : names) {
        centerServer s;
        if (auto st = readJSONFile(joinPath(serversDir, name), s); !st) return st.error();
        if (auto st = validateCenterServer(s); !st) return st.error();
        if (!serverIDs.insert(s.ID).second) return core::Error("duplicate server id");
        d.servers.push_back(std::move(s));
    }

    std::set<std::string> groupIDs;
    for (const auto& g : d.groups) {
        if (!validServerID(g.ID)) return core::Error("bad group id");
        if (!groupIDs.insert(g.ID).second) return core::Error("duplicate group");
    }
    for (const auto& t : d.tokens) {
        if (!groupIDs.count(t.Group)) return core::Error("token group missing");
        if (!core::trimSpace(t.TokenHash).starts_with("sha256:")) {
            return core::Error("token hash missing");
        }
    }
    for (const auto& s : d.servers) {
        for (const auto& g : s.Groups) {
            if (!groupIDs.count(g)) return core::Error("server group missing");
        }
    }
    return d;
}

core::Result<std::string> loadCenterKeyFile(const std::string& dir) {
    // Returns before a path is built: with an empty dir, joinPath would point at a "center.key" in
    // the working directory.
    if (core::trimSpace(dir).empty()) return std::string();
    const std::string path = joinPath(dir, "center.key");
    auto data = readFileBounded(path, json::fileLimit);
    if (!data) {
        // Having no key file is a normal setup; a file that exists but can't be read is still an
        // error.
        if (data.error().is(errNoFile)) return std::string();
        return data.error();
    }
    for (auto line : core::split(*data, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trimSpace(line);
        // Trimming came first, so an indented "#" also starts a comment. A "#" further along the
        // line belongs to the key.
        if (line.empty() || line.front() == '#') continue;
        return std::string(line);
    }
    // The file held nothing but blank lines and comments, which counts as no key.
    return std::string();
}

}  // namespace tw::server
