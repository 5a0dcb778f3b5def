// Environment files (".env") beside the executable, in the working directory and at an explicit
// path: which are read, in which order, and their line syntax.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tw::server {

using EnvValues = std::map<std::string, std::string>;

// The only names an environment file may set.
extern const std::vector<std::string_view> knownEnvKeys;

struct MergedEnv {
    EnvValues values;
    std::vector<std::string> files;  // files actually read, in reading order
};

// Reads the executable directory's .env, then the working directory's, then the explicit file;
// later files win. Empty directories are unknown and skipped.
core::Result<MergedEnv> mergeEnvFiles(const std::string& exeDir, const std::string& workDir,
                                      const std::string& explicitFile);

struct EnvFile {
    EnvValues values;
    bool read = false;  // false when an optional file does not exist
};
core::Result<EnvFile> readEnvFile(const std::string& path, bool required);

core::Result<EnvValues> parseDotEnv(std::istream& in);

bool validEnvKey(std::string_view name);

core::Result<std::string> parseEnvValue(std::string_view raw);

bool samePath(const std::string& a, const std::string& b);

}  // namespace tw::server
