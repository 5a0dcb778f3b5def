// The helper process of local HTTP runs: locating, starting, one line out and one line back,
// and killing it when the run ends.
#include "app/probe/http_helper_session.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cmath>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

#include "core/reply_check.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

constexpr auto startLimit = std::chrono::seconds(10);
// A helper that writes without line ends, or floods lines, cannot grow memory without bound.
constexpr qsizetype maxLineBytes = 1 << 20;
constexpr std::size_t maxQueuedLines = 1024;

core::Outcome queryError(std::string_view note) {
    return core::outcomeOf(core::status::error, core::kind::query, std::string(note));
}

// Stands for a closed session, a helper that exited and a reply that came too late alike; the
// caller cannot tell them apart.
core::Outcome noResult() {
    return queryError("探测引擎没有返回结果");
}

// Shared by the pre-check and the session, so both start the helper in the same way. Separate
// channels keep log text out of the output that is parsed as replies.
void prepare(QProcess& process, const std::string& program) {
    process.setProgram(QString::fromStdString(program));
    process.setArguments({QStringLiteral("-mode"), QStringLiteral("helper")});
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Nobody reads the helper's log; it must not fill a pipe or our memory.
    process.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
    // Should the application die without closing the run, the helper dies with it.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
}

// Starts the process and waits until it runs or has failed to start; `gaveUp` ends the wait
// early (the process is then left as it is).
QCoro::Task<bool> startProcess(std::shared_ptr<QProcess> process, Wakeup& wake,
                               const bool& gaveUp) {
    // Set for FailedToStart alone; other process errors just wake the loop, which then looks at
    // the state.
    bool failed = false;
    // Lives in the coroutine's frame and ends the connections with it. The lambdas refer to
    // locals, while the process may live on long after this call.
    QObject context;
    QObject::connect(process.get(), &QProcess::started, &context, [&] { wake.poke(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, &context,
                     [&](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) failed = true;
                         wake.poke();
                     });
    // Started after the connections are made, so an immediate failure is not missed.
    process->start(QIODevice::ReadWrite);
    const auto deadline = SteadyClock::now() + startLimit;
    // Checked again after each wake, because a session's wakeup is also poked by output, exit and
    // close(). The shared pointer held by this coroutine keeps the process valid even if close()
    // drops the session's own during the wait.
    while (!failed && !gaveUp && process->state() == QProcess::Starting) {
        if (SteadyClock::now() >= deadline) break;
        co_await wake.until(deadline);
    }
    co_return !failed && process->state() == QProcess::Running;
}

// Kills the process and collects it, so no zombie stays behind; the wait after SIGKILL is short.
void killProcess(QProcess& process) {
    // Cuts the signals first, so the finished handler cannot run during the wait below and touch a
    // session that is being cleared.
    process.disconnect();
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(5000);
}

}  // namespace

std::optional<std::string> locateProbeHelperIn(const std::string& fromEnvironment,
                                               const std::string& applicationDir) {
    // Only existence is checked here. A file that cannot be executed is still chosen and fails
    // later, at the start, without falling back to the application's directory.
    if (!fromEnvironment.empty() && QFileInfo(QString::fromStdString(fromEnvironment)).isFile())
        return fromEnvironment;
    // An empty path would make QDir mean the working directory, and a helper could be picked up
    // from there.
    if (applicationDir.empty()) return std::nullopt;
#ifdef _WIN32
    const char* names[] = {"tidewell-reflector.exe", "tidewell-helper.exe"};
#else
    const char* names[] = {"tidewell-reflector", "tidewell-helper"};
#endif
    const QDir dir(QString::fromStdString(applicationDir));
    // The order decides: with both programs present, the reflector wins.
    for (const char* name : names) {
        const QString path = QDir::toNativeSeparators(dir.filePath(QString::fromLatin1(name)));
        if (QFileInfo(path).isFile()) return path.toStdString();
    }
    return std::nullopt;
}

std::optional<std::string> locateProbeHelper() {
    // applicationDirPath() needs an application object; without one only the environment variable
    // can name a helper.
    const std::string dir = QCoreApplication::instance()
                                ? QCoreApplication::applicationDirPath().toStdString()
                                : std::string();
    return locateProbeHelperIn(qEnvironmentVariable("TW_PROBE_HELPER").toStdString(), dir);
}

QCoro::Task<std::optional<std::string>> localHttpBlockedReason() {
    const auto program = locateProbeHelper();
    if (!program || !QFileInfo(QString::fromStdString(*program)).isFile())
        co_return std::string(helperMissingMessage);
    auto process = std::make_shared<QProcess>();
    prepare(*process, *program);
    Wakeup wake;
    // The pre-check cannot be called off, so the flag that startProcess() watches stays false.
    const bool never = false;
    const bool started = co_await startProcess(process, wake, never);
    // Killed before the result is looked at, so a helper still starting when the time ran out is
    // collected too.
    killProcess(*process);
    if (!started) co_return std::string(helperFailedMessage);
    co_return std::nullopt;
}

core::Outcome outcomeFromHelper(std::string_view line) {
    // With exceptions off, a syntax error gives a discarded value; text after the closing brace
    // counts as one.
    const Json doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return queryError("探测引擎返回的内容无效");
    // A missing key and a value of the wrong type both give the default: status 7 becomes "error",
    // it is not turned into "7".
    auto text = [&](const char* key, const char* otherwise) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
    };
    core::Outcome o;
    o.Status = text("status", core::status::error);
    o.Kind = text("kind", core::kind::query);
    o.Note = text("note", "");
    if (auto rtt = doc.find("rttMs"); rtt != doc.end() && rtt->is_number()) {
        const double ms = rtt->get<double>();
        // Only times a duration can hold; anything else is a broken reply's number.
        if (std::isfinite(ms) && ms >= 0 && ms < 9.2e12) {
            // 3.25 ms becomes 3,250,000 ns. The bound above gives at most 9.2e18 ns, just under
            // the 64-bit limit of about 9.22e18.
            o.Rtt = std::chrono::nanoseconds(std::llround(ms * 1e6));
            o.HasRtt = true;
        }
    }
    if (auto detail = doc.find("detail"); detail != doc.end() && detail->is_object()) {
        auto map = std::make_shared<core::Detail>();
        for (const auto& [key, value] : detail->items()) {
            // Null leaves the key out. Strings go in without quotes and other values as JSON text,
            // so 1.5 becomes "1.5" and true becomes "true".
            if (value.is_null()) continue;
            (*map)[key] = value.is_string()
                              ? value.get<std::string>()
                              : value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        // The pointer stays null when nothing is left, as with {"x":null}, so readers must test
        // it.
        if (!map->empty()) o.Detail = std::move(map);
    }
    return o;
}

HttpHelperSession::HttpHelperSession(std::chrono::milliseconds replyLimit)
    : replyLimit_(replyLimit) {}

HttpHelperSession::~HttpHelperSession() {
    close();
}

std::optional<qint64> HttpHelperSession::processId() const {
    // process_ stays set after the helper exits, until the next probe replaces it, so the state is
    // checked too.
    if (!process_ || process_->state() == QProcess::NotRunning) return std::nullopt;
    return process_->processId();
}

// Clears the process, its exit flag and its output together, so that nothing one helper wrote can
// pass for the next one's reply.
void HttpHelperSession::forgetProcess() {
    if (!process_) return;
    killProcess(*process_);
    process_.reset();
    exited_ = false;
    partial_.clear();
    lines_.clear();
}

void HttpHelperSession::close() {
    // Set before the kill and the poke, so that a waiting coroutine finds the session closed when
    // it resumes.
    closed_ = true;
    forgetProcess();
    wake_.poke();
}

void HttpHelperSession::readOutput() {
    partial_ += process_->readAllStandardOutput();
    qsizetype start = 0;
    while (true) {
        qsizetype end = partial_.indexOf('\n', start);
        if (end < 0) {
            // An unfinished line stays in partial_ for the next read until it passes 1 MiB; then
            // it is cut off as a line of its own.
            if (partial_.size() - start <= maxLineBytes) break;
            end = partial_.size();
        }
        QByteArray line = partial_.mid(start, end - start);
        // A forced cut has no line end to step over, and end + 1 would lie past the data.
        start = std::min(end + 1, partial_.size());
        const std::string text = QString::fromUtf8(line).toStdString();
        // A blank line must not be queued, or nextLine() would hand it out as the reply.
        if (core::trimSpace(text).empty()) continue;
        lines_.push_back(text);
        if (lines_.size() > maxQueuedLines) lines_.pop_front();
    }
    partial_.remove(0, start);
    wake_.poke();
}

QCoro::Task<std::optional<core::Outcome>> HttpHelperSession::ensure() {
    // None means that no failure is to be reported, not that a helper is running: a close() during
    // the start ends that way too, which is why probe() checks again.
    if (process_ && !exited_) co_return std::nullopt;
    // A helper that died cannot answer; a fresh one can. Lines it left answered old requests.
    forgetProcess();
    const auto program = locateProbeHelper();
    if (!program || !QFileInfo(QString::fromStdString(*program)).isFile())
        co_return queryError(helperMissingMessage);
    auto process = std::make_shared<QProcess>();
    prepare(*process, *program);
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(),
                     [this] { readOutput(); });
    QObject::connect(process.get(), &QProcess::finished, process.get(), [this] {
        // Takes in the last output before the exit is marked, so a reply written just before the
        // helper ended still counts.
        readOutput();
        exited_ = true;
        wake_.poke();
    });
    // Stored before the wait, so close() can reach a helper that is still starting.
    process_ = process;
    exited_ = false;
    const bool started = co_await startProcess(process, wake_, closed_);
    if (closed_) co_return std::nullopt;  // close() has killed it already
    if (!started) {
        forgetProcess();
        co_return queryError(helperFailedMessage);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> HttpHelperSession::nextLine() {
    // Fixed once per call, so wakeups that bring no line do not extend the wait.
    const auto deadline = SteadyClock::now() + replyLimit_;
    // Queued lines are looked at before the exit flag and the deadline, so a reply that has
    // arrived is still returned.
    while (lines_.empty()) {
        if (closed_ || exited_ || SteadyClock::now() >= deadline) co_return std::nullopt;
        co_await wake_.until(deadline);
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    co_return line;
}

// Await one call before making the next: the first queued line is taken as the answer, with
// nothing in it matched to the request.
QCoro::Task<core::Outcome> HttpHelperSession::probe(Json request) {
    if (closed_) co_return noResult();
    if (auto failure = co_await ensure()) co_return *failure;
    if (closed_ || !process_) co_return noResult();
    QByteArray line = QByteArray::fromStdString(dumpJson(request));
    // The helper reads by lines, so without this the request would never be complete.
    line.append('\n');
    process_->write(line);
    auto reply = co_await nextLine();
    if (!reply) co_return noResult();
    co_return outcomeFromHelper(*reply);
}

}  // namespace tw::app
