// Child processes for end-to-end tests.
#include "tests/e2e/support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tw::e2e {

// Starts a program with fork and execve, its standard streams on pipes, and provides the paths,
// directories and ports tests need around it. No thread reads the pipes: output reaches err_ and
// out_ only when pump runs, which the waiting and text calls do. A child that fills a pipe
// therefore stalls until one of them is called. A descriptor becomes -1 at end of file, and wait
// stores the exit status in status_, after which the pid is no longer signalled or waited for.
std::string binPath(const std::string& name) {
    const char* dir = std::getenv("TW_BIN_DIR");
    // Made absolute because the child changes directory before execve, which would make a relative
    // path point elsewhere.
    return std::filesystem::absolute(std::string(dir ? dir : "build/bin") + "/" + name).string();
}

std::string makeTempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tw-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the kernel pick a free TCP port. getsockname writes the choice back into a,
        // and the UDP bind then tries the same number.
        sockaddr_in a = loopbackAddress(0);
        ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool udpFree = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(udp);
        ::close(tcp);
        // Both sockets are closed by now, so the caller can bind the port. If UDP was taken, the
        // next round asks for another one.
        if (udpFree) return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free port");
}

Process::Process(const std::string& program, ProcessOptions options) {
    workDir_ = options.workDir.empty() ? makeTempDir() : options.workDir;
    int errPipe[2], outPipe[2], inPipe[2];
    if (::pipe(errPipe) || ::pipe(outPipe) || ::pipe(inPipe)) throw std::runtime_error("pipe");
    std::vector<std::string> envStrings = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                           std::string("HOME=") + (getenv("HOME") ?: "/root")};
    // A sanitizer run's settings (halting on the first report, suppressions) reach the
    // programs the tests start, or their reports would pass unnoticed.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        // A value set in options.env wins, so the inherited one is left out instead of appearing
        // twice.
        if (const char* v = getenv(name); v && !options.env.count(name)) {
            envStrings.push_back(std::string(name) + "=" + v);
        }
    }
    for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // The originals go once they are duplicated. If the child kept its own write end of
        // inPipe, it would never see the end of its input.
        for (int fd : {errPipe[0], errPipe[1], outPipe[0], outPipe[1], inPipe[0], inPipe[1]}) {
            ::close(fd);
        }
        // Status 126 means the setup failed and 127 that execve did; both reach the caller through
        // wait(). _exit skips the exit handlers and buffered output copied from the parent.
        if (::chdir(workDir_.c_str()) != 0) _exit(126);
        if (options.fileLimit) {
            const rlimit r{*options.fileLimit, *options.fileLimit};
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(126);
        }
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        // The pointers refer to strings in options and envStrings, which stay alive in the child
        // until execve replaces it.
        for (auto& a : options.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    // The parent has given up its write ends, so these reads can reach end of file once the
    // child's side is closed.
    errFd_ = errPipe[0];
    outFd_ = outPipe[0];
    if (options.stdinText) {
        const std::string& t = *options.stdinText;
        size_t off = 0;
        while (off < t.size()) {
            // write may accept only part of the text, so the loop continues from off.
            const ssize_t w = ::write(inPipe[1], t.data() + off, t.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        ::close(inPipe[1]);
    } else {
        // Keep standard input open but empty for the child's lifetime.
        ::fcntl(inPipe[1], F_SETFD, FD_CLOEXEC);
    }
}

Process::~Process() {
    // A set status_ means wait() has already collected the child. Otherwise waitpid follows the
    // kill so that no zombie remains.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
    if (outFd_ >= 0) ::close(outFd_);
}

void Process::pump(int timeoutMs) {
    // poll skips negative descriptors, so a stream that has already ended needs no special case.
    pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // A hangup can arrive without data, and the read that then returns 0 is what marks the
        // stream as ended.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? err_ : out_).append(buf, static_cast<size_t>(n));
        if (n == 0) {
            ::close(fds[i].fd);
            (i == 0 ? errFd_ : outFd_) = -1;
        }
    }
}

bool Process::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers all output so far, so text printed before this call matches at once. pump
    // also drains standard output here, which keeps the child from blocking on that pipe.
    while (err_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // With both pipes at their end, no more text can arrive, so there is no point in waiting
        // for the deadline.
        if (errFd_ < 0 && outFd_ < 0) return false;
        pump(50);
    }
    return true;
}

bool Process::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (errFd_ < 0 && outFd_ < 0) return false;
        pump(50);
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A status stored by an earlier call is returned again, since a child can be collected only
    // once.
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3, while a child ended by SIGKILL gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Reading while waiting lets a child that is blocked on a full pipe go on and exit.
        if (errFd_ >= 0 || outFd_ >= 0) {
            pump(20);
        } else {
            ::usleep(10000);
        }
    }
    while (errFd_ >= 0 || outFd_ >= 0) pump(100);
    // The pipes have been read to their end at this point, so the text calls return the complete
    // output.
    return status_;
}

void Process::signal(int sig) {
    // Once the child has been collected, the system may give its pid to another process, so no
    // signal is sent.
    if (!status_) ::kill(pid_, sig);
}

std::string Process::stderrText() {
    // Takes one round of what is ready, at most 65536 bytes per stream, without waiting.
    pump(0);
    return err_;
}

std::string Process::stdoutText() {
    pump(0);
    return out_;
}

}  // namespace tw::e2e
