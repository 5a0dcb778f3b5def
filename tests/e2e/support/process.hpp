// Starting the built programs for a test: arguments, environment, working directory, captured
// output, signals and bounded waits. Every process started here is killed when its handle goes.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::e2e {

// Path of a built program, from TW_BIN_DIR.
std::string binPath(const std::string& name);

struct ProcessOptions {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to a clean environment with PATH and HOME
    std::string workDir;                     // empty: a fresh temporary directory
    std::optional<std::string> stdinText;    // written, then stdin is closed
    std::optional<unsigned> fileLimit;       // the child's open-file limit, soft and hard
};

class Process {
  public:
    Process(const std::string& program, ProcessOptions options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until standard error holds `text`; false on timeout or exit.
    bool waitForStderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until standard output holds `text`; false on timeout or exit.
    bool waitForStdout(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit status; nullopt on timeout. A process killed by a signal gives 128+sig.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig);

    std::string stderrText();
    std::string stdoutText();
    const std::string& workDir() const { return workDir_; }
    pid_t pid() const { return pid_; }

  private:
    void pump(int timeoutMs);
    pid_t pid_ = -1;
    int errFd_ = -1;
    int outFd_ = -1;
    std::string err_;
    std::string out_;
    std::optional<int> status_;
    std::string workDir_;
};

// A fresh temporary directory.
std::string makeTempDir();
// A fresh temporary directory, removed with its content at the end of the scope.
struct ScratchDir {
    std::string path = makeTempDir();
    ScratchDir() = default;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
};
void writeFile(const std::string& path, const std::string& content);

// A port that is free on 127.0.0.1 for both TCP and UDP right now.
int freePort();

// 127.0.0.1 with `port` (0: any), for the plain socket calls of tests and benchmarks.
sockaddr_in loopbackAddress(int port);

}  // namespace tw::e2e
