// The replacement scripts and their start.
#include "app/platform/app_replacement.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace tw::app {

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

std::string ps(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string powerShellReplaceScript(const ReplacementPlan& plan) {
    // $PID is PowerShell's own process id, hence another name. Items are piped into Copy-Item so
    // that brackets in folder names are not taken as wildcards.
    return "# Replaces Tidewell with the unpacked update once the running copy has exited.\r\n"
           "$waitForId = " +
           std::to_string(plan.pid) +
           "\r\n"
           "$source = " +
           ps(utf8(plan.source)) +
           "\r\n"
           "$target = " +
           ps(utf8(plan.target)) +
           "\r\n"
           "while (Get-Process -Id $waitForId -ErrorAction SilentlyContinue) {\r\n"
           "    Start-Sleep -Milliseconds 200\r\n"
           "}\r\n"
           "Get-ChildItem -LiteralPath $source -Force | "
           "Copy-Item -Destination $target -Recurse -Force\r\n"
           "Start-Process -FilePath " +
           ps(utf8(plan.executable)) + "\r\n";
}

std::string shellReplaceScript(const ReplacementPlan& plan) {
    // Fractional sleeps are common but not POSIX; a shell without them waits whole seconds.
    // The application is started whatever the copy did, so a failed copy leaves the old
    // version running rather than nothing.
    return "#!/bin/sh\n"
           "# Replaces Tidewell with the unpacked update once the running copy has exited.\n"
           "pid=" +
           std::to_string(plan.pid) +
           "\n"
           "source=" +
           shellQuote(utf8(plan.source)) +
           "\n"
           "target=" +
           shellQuote(utf8(plan.target)) +
           "\n"
           "app=" +
           shellQuote(utf8(plan.executable)) +
           "\n"
           "while kill -0 \"$pid\" 2>/dev/null; do\n"
           "    sleep 0.2 2>/dev/null || sleep 1\n"
           "done\n"
           "cp -R -f -- \"$source/.\" \"$target/\"\n"
           "exec \"$app\"\n";
}

QString replacementScriptPath(const QString& tempDir, qint64 pid) {
#ifdef _WIN32
    const QString ending = QStringLiteral(".ps1");
#else
    const QString ending = QStringLiteral(".sh");
#endif
    return QDir(tempDir).filePath(QStringLiteral("tw-update-") + QString::number(pid) + ending);
}

QString writeReplacementScript(const ReplacementPlan& plan, const QString& tempDir) {
    const QString path = replacementScriptPath(tempDir, plan.pid);
    // The name is fixed and the folder may be shared with other users: a stale script of ours is
    // removed, and the new one is created afresh so that nobody else's file (or link) is used.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return {};
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#ifdef _WIN32
    // Windows PowerShell reads a script without a byte order mark in the ANSI code page, which
    // would garble folder names outside it.
    const QByteArray text =
        QByteArray("\xEF\xBB\xBF") + QByteArray::fromStdString(powerShellReplaceScript(plan));
#else
    const QByteArray text = QByteArray::fromStdString(shellReplaceScript(plan));
#endif
    if (file.write(text) != text.size() || !file.flush()) return {};
    return path;
}

bool startReplacement(const ReplacementPlan& plan, const QString& tempDir) {
    const QString path = writeReplacementScript(plan, tempDir);
    if (path.isEmpty()) return false;
#ifdef _WIN32
    return QProcess::startDetached(
        QStringLiteral("powershell"),
        {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
         QStringLiteral("-File"), path});
#else
    return QProcess::startDetached(QStringLiteral("/bin/sh"), {path});
#endif
}

}  // namespace tw::app
