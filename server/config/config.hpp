// The server's settled configuration: options, process environment, environment files and
// defaults, in that order of strength, then validation and the effective-configuration line.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "server/common/ip_net.hpp"

namespace tw::server {

inline constexpr int defaultTCPPort = 19090;
inline constexpr int defaultUDPPort = 19091;
inline constexpr int maxUDPSockets = 1024;
inline constexpr const char* version = TW_VERSION;

struct Config {
    std::string Bind = "0.0.0.0";
    int TCPPort = defaultTCPPort;
    int UDPPort = defaultUDPPort;
    // UDP sockets on the reflector's port, each served by a thread of its own; 0: one per
    // processor the server may run on.
    int UDPSockets = 0;
    std::string Token;
    std::string NodeToken;
    std::string Mode = "reflector";
    std::string ControlAddr = "127.0.0.1:8443";
    bool AllowPrivate = false;
    std::string AllowNets;
    std::string TLSCert;
    std::string TLSKey;
    bool Verbose = false;
    std::string CenterDir;
    std::string CenterKey;
    std::string ServerID;
    // Empty: no metrics listener.
    std::string MetricsAddr;
    std::vector<std::string> LoadedFiles;

    core::Status validate() const;
    std::string Summary() const;
};

using EnvMap = std::map<std::string, std::string>;

// "KEY=VALUE" strings to a map, cut at the first "="; entries without "=" or with an empty key
// are dropped.
EnvMap envMap(const std::vector<std::string>& environ);

// Settles the configuration from the program's arguments (without the program name) and
// environment. The option parser writes its complaints and the usage to `err`.
core::Result<Config> loadConfig(const std::vector<std::string>& args, const EnvMap& env,
                                std::ostream& err);
core::Result<Config> loadConfigAt(const std::vector<std::string>& args, const EnvMap& env,
                                  const std::string& exeDir, const std::string& workDir,
                                  std::ostream& err);

core::Result<int> parsePort(std::string_view variable, std::string_view raw);
// A decimal integer from `low` to `high`, signs and surrounding spaces allowed.
core::Result<int> parseIntIn(std::string_view variable, std::string_view raw, int low, int high);
core::Result<bool> parseBool(std::string_view variable, std::string_view raw);
core::Result<std::vector<IPNet>> parseNets(std::string_view text);

// The usage text: header lines and every option.
std::string usageText();

}  // namespace tw::server
