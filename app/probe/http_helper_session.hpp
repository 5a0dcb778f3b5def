// The desktop side of helper mode: tidewell-reflector started as a child process, one JSON
// request line per HTTP probe, one reply line back.
#pragma once

#include <qcoro/qcorotask.h>
#include <QProcess>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/json.hpp"
#include "app/probe/wakeup.hpp"
#include "core/outcome.hpp"

namespace tw::app {

// The helper program: TW_PROBE_HELPER when it names an existing file, else tidewell-reflector
// (or tidewell-helper) beside the application; none when there is none.
std::optional<std::string> locateProbeHelper();

// Why a local HTTP run cannot start (the helper is missing or does not start), or none.
QCoro::Task<std::optional<std::string>> localHttpBlockedReason();

// The two reasons a local HTTP run cannot start; also the notes of the outcomes that end it.
inline constexpr std::string_view helperMissingMessage =
    "本机 HTTP 探测需要 tidewell-reflector，但没有找到这个程序，所以探测没有开始。"
    "请把探测来源改成「远程节点」。桌面端也可以把 tidewell-reflector 放在应用旁边，"
    "或设置环境变量 TW_PROBE_HELPER。";
inline constexpr std::string_view helperFailedMessage =
    "本机 HTTP 探测找到了 tidewell-reflector，但没有启动成功，所以探测没有开始。"
    "请把探测来源改成「远程节点」。桌面端也可以检查这个程序能否运行，或改用环境变量 "
    "TW_PROBE_HELPER。";

// The helper program given the value of TW_PROBE_HELPER and the application's directory.
std::optional<std::string> locateProbeHelperIn(const std::string& fromEnvironment,
                                               const std::string& applicationDir);

// An outcome from one reply line of the helper; a line that is not a JSON object gives
// error/query "探测引擎返回的内容无效".
core::Outcome outcomeFromHelper(std::string_view line);

// One helper process for one local HTTP run, started on the first probe and killed by close()
// or when the session goes.
class HttpHelperSession {
  public:
    // `replyLimit`: how long a probe waits for its reply line.
    explicit HttpHelperSession(std::chrono::milliseconds replyLimit = std::chrono::seconds(20));
    ~HttpHelperSession();
    HttpHelperSession(const HttpHelperSession&) = delete;
    HttpHelperSession& operator=(const HttpHelperSession&) = delete;

    // Sends one request line and turns the reply into an outcome. Without a helper: the
    // outcome error/query with one of the two messages above.
    QCoro::Task<core::Outcome> probe(Json request);

    // Kills the helper, wakes a waiting probe; later probes start nothing.
    void close();

    // The running helper's process id, or none.
    std::optional<qint64> processId() const;

  private:
    QCoro::Task<std::optional<core::Outcome>> ensure();
    QCoro::Task<std::optional<std::string>> nextLine();
    void readOutput();
    void forgetProcess();

    std::chrono::milliseconds replyLimit_;
    // Shared with a start that is still waiting, so close() can kill it under that wait.
    std::shared_ptr<QProcess> process_;
    bool exited_ = false;
    QByteArray partial_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    Wakeup wake_;
};

}  // namespace tw::app
