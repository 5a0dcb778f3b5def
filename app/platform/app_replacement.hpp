// Bringing an unpacked update into place after the application has exited: a script that waits
// for the running process to end, copies the new files over the installation folder and starts
// the application again. PowerShell on Windows, a POSIX shell elsewhere; both scripts are plain
// text built here so that their quoting is tested on every system.
#pragma once

#include <QString>
#include <QtGlobal>
#include <string>
#include <string_view>

namespace tw::app {

struct ReplacementPlan {
    qint64 pid = 0;      // the process to wait for
    QString source;      // the unpacked update
    QString target;      // the installation folder
    QString executable;  // started when the copy is done
};

// A PowerShell literal: the text in single quotes, each single quote doubled.
std::string ps(std::string_view text);
// A POSIX shell literal: the text in single quotes, each single quote as '\''.
std::string shellQuote(std::string_view text);

std::string powerShellReplaceScript(const ReplacementPlan& plan);
std::string shellReplaceScript(const ReplacementPlan& plan);

// "tw-update-<pid>.ps1" on Windows, "tw-update-<pid>.sh" elsewhere, in `tempDir`.
QString replacementScriptPath(const QString& tempDir, qint64 pid);

// Writes this system's script into `tempDir`, created afresh. Gives its path, or empty when it
// could not be written.
QString writeReplacementScript(const ReplacementPlan& plan, const QString& tempDir);

// Writes the script and starts it without waiting. False when either step failed.
bool startReplacement(const ReplacementPlan& plan, const QString& tempDir);

}  // namespace tw::app
