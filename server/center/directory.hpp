// The center's directory of hand-edited JSON files: groups, accounts with their hashed secrets,
// one file per probe node, and the optional credential key. Read afresh whenever it is needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "server/common/json.hpp"

namespace tw::server {

struct centerGroup {
    std::string ID;
    std::string Name;
};

struct centerToken {
    std::string ID;
    std::string Group;
    std::string Account;
    std::string TokenHash;
    std::string PasswordHash;
};

struct centerServer {
    std::string ID;
    std::string Name;
    std::string ControlURL;
    std::vector<std::string> Groups;
    bool Confidential = false;
    std::string NodeToken;
};

// One consistent reading of the directory; servers in the order of their file names.
struct CenterDirectory {
    std::vector<centerGroup> groups;
    std::vector<centerToken> tokens;
    std::vector<centerServer> servers;

    bool hasGroup(std::string_view id) const;
};

// Reads the first JSON value of a file, at most 1 MiB of it.
core::Result<json::Value> readJSONFile(const std::string& path);
// The same, decoded leniently into one of the directory's file forms.
core::Status readJSONFile(const std::string& path, std::vector<centerGroup>& groups);
core::Status readJSONFile(const std::string& path, std::vector<centerToken>& tokens);
core::Status readJSONFile(const std::string& path, centerServer& server);
// The file forms decoded from a value already read from a file (what the readers above do
// after reading it): a value that is no such form leaves the output as it was.
core::Status decodeFileForm(const json::Value& value, std::vector<centerGroup>& groups);
core::Status decodeFileForm(const json::Value& value, std::vector<centerToken>& tokens);
core::Status decodeFileForm(const json::Value& value, centerServer& server);

core::Status validateCenterServer(const centerServer& server);

// What the directory holds: two files, and a folder with a file for each server.
inline constexpr std::string_view groupsFileName = "groups.json";
inline constexpr std::string_view tokensFileName = "tokens.json";
inline constexpr std::string_view serversDirName = "servers";
// Whether a name in the servers folder is a server's file.
bool isServerFileName(std::string_view name);
// `name` inside `dir`.
std::string joinPath(const std::string& dir, std::string_view name);

// Reads and checks the whole directory; the first problem is the error.
core::Result<CenterDirectory> loadCenterDirectory(const std::string& dir);

// The key in "center.key": the first line that is neither blank nor a "#" comment. A missing
// file or a blank directory gives no key and no error.
core::Result<std::string> loadCenterKeyFile(const std::string& dir);

}  // namespace tw::server
