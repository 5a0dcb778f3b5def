// The replacement scripts: quoting for PowerShell and the POSIX shell, the script texts, and the
// shell script run for real on folders with hostile names.
#include "app/platform/app_replacement.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace tw::app {
namespace {

// Checks the text of the update replacement scripts and, except on Windows, runs the shell script
// for real. Quoting and the PowerShell text are compared with literal strings, so those tests need
// no shell and run on every system. The run test fills a source and a target folder in a temporary
// directory, gives the script the id of a process that has ended, and then inspects the target.
// The link test calls writeReplacementScript() itself and looks at the file it leaves.
TEST(AppReplacement, Quoting) {
    struct Case {
        const char* text;
        const char* powerShell;
        const char* shell;
    };
    // For the two-quote input, PowerShell doubles each quote inside the outer pair, giving six in
    // a row. The shell form closes the string, adds an escaped quote and reopens it, once for each
    // quote.
    const Case cases[] = {
        {"", "''", "''"},
        {"C:\\Program Files\\Tidewell", "'C:\\Program Files\\Tidewell'",
         "'C:\\Program Files\\Tidewell'"},
        {"O'Brien", "'O''Brien'", "'O'\\''Brien'"},
        {"''", "''''''", "''\\'''\\'''"},
        {"$(rm -rf ~) `x` $HOME \"q\"", "'$(rm -rf ~) `x` $HOME \"q\"'",
         "'$(rm -rf ~) `x` $HOME \"q\"'"},
        {"张三的 文件夹", "'张三的 文件夹'", "'张三的 文件夹'"},
        {"a\nb", "'a\nb'", "'a\nb'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ps(c.text), c.powerShell) << c.text;
        EXPECT_EQ(shellQuote(c.text), c.shell) << c.text;
    }
}

TEST(AppReplacement, PowerShellScript) {
    // The apostrophe in the source must come out doubled, while the brackets and spaces in the
    // target stay as they are. The process id is a number and goes in unquoted.
    const ReplacementPlan plan{4242, "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\tw-update-AbC",
                               "C:\\Program Files\\Tidewell [x64]",
                               "C:\\Program Files\\Tidewell [x64]\\tidewell.exe"};
    // Comparing the whole text also fixes the order of wait, copy and start, and the CRLF line
    // ends.
    EXPECT_EQ(powerShellReplaceScript(plan),
              "# Replaces Tidewell with the unpacked update once the running copy has exited.\r\n"
              "$waitForId = 4242\r\n"
              "$source = 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\tw-update-AbC'\r\n"
              "$target = 'C:\\Program Files\\Tidewell [x64]'\r\n"
              "while (Get-Process -Id $waitForId -ErrorAction SilentlyContinue) {\r\n"
              "    Start-Sleep -Milliseconds 200\r\n"
              "}\r\n"
              "Get-ChildItem -LiteralPath $source -Force | "
              "Copy-Item -Destination $target -Recurse -Force\r\n"
              "Start-Process -FilePath 'C:\\Program Files\\Tidewell [x64]\\tidewell.exe'\r\n");
}

TEST(AppReplacement, ScriptPath) {
#ifdef _WIN32
    // QDir joins with a forward slash on Windows too.
    EXPECT_EQ(replacementScriptPath("C:/Temp", 77), "C:/Temp/tw-update-77.ps1");
#else
    EXPECT_EQ(replacementScriptPath("/tmp", 77), "/tmp/tw-update-77.sh");
#endif
}

#ifndef _WIN32

// A file that cannot be opened reads as empty, so a missing file fails any comparison with
// non-empty text.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper; the
// calling test goes on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// A process id that was just in use and is gone (and reaped) now.
qint64 finishedPid() {
    QProcess p;
    p.start(QStringLiteral("/bin/true"), {});
    EXPECT_TRUE(p.waitForStarted());
    // The id has to be read while the process is known to QProcess; after the end it would be 0.
    const qint64 pid = p.processId();
    // Waiting also reaps the child. An unreaped one would still answer kill -0, and the script
    // would loop on it.
    EXPECT_TRUE(p.waitForFinished());
    return pid;
}

TEST(AppReplacement, ShellScriptCopiesOverHostileFoldersAndRestarts) {
    QTemporaryDir dir;
    // Holds quotes, both forms of command substitution, separators, a newline, a wildcard and a
    // dash. If any of it reached the shell unquoted, a file named "pwned" could appear.
    const QString hostile = QStringLiteral("a 'b' \"c\" $(touch pwned) `touch pwned` ;| &\n* -x");
    const QString source = dir.filePath(hostile + " source");
    const QString target = dir.filePath(hostile + " target");
    writeFile(source + "/" + hostile + ".txt", "new hostile");
    writeFile(source + "/sub/-n", "dash");
    writeFile(source + "/.hidden", "hidden");
    // Stands in for the application: it records its argument count and its own path, so "0|<path>"
    // shows that it was started by its full path without arguments.
    writeFile(source + "/app",
              "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$0\" > \"$(dirname \"$0\")/ran\"\n");
    writeFile(target + "/keep.txt", "kept");
    writeFile(target + "/sub/-n", "old");
    // The script ends by executing the copied file, which exists only in the source beforehand, so
    // the execute bit has to come across with the copy.
    QFile::setPermissions(source + "/app",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const ReplacementPlan plan{finishedPid(), source, target, target + "/app"};
    const QString script = dir.filePath("replace.sh");
    writeFile(script, QByteArray::fromStdString(shellReplaceScript(plan)));
    QProcess sh;
    // A stray "touch pwned" would write here, which is where the last check looks.
    sh.setWorkingDirectory(dir.path());
    sh.start(QStringLiteral("/bin/sh"), {script});
    ASSERT_TRUE(sh.waitForFinished(30000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();

    // Together these show that the copy merges: new, nested and dot files arrive, "old" is
    // overwritten, and a file known only to the target stays.
    EXPECT_EQ(readAll(target + "/" + hostile + ".txt"), "new hostile");
    EXPECT_EQ(readAll(target + "/sub/-n"), "dash");
    EXPECT_EQ(readAll(target + "/.hidden"), "hidden");
    EXPECT_EQ(readAll(target + "/keep.txt"), "kept");
    EXPECT_EQ(readAll(target + "/ran"), "0|" + (target + "/app").toUtf8());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("pwned")));
}

TEST(AppReplacement, ScriptNeverGoesThroughAPlantedLink) {
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    writeFile(victim, "precious");
    const ReplacementPlan plan{4242, "/src", "/dst", "/dst/tidewell"};
    const QString planted = replacementScriptPath(dir.path(), plan.pid);
    // The link sits at exactly the path the writer will use, so writing through it would overwrite
    // the victim.
    ASSERT_TRUE(QFile::link(victim, planted));

    const QString script = writeReplacementScript(plan, dir.path());
    EXPECT_EQ(script, planted);
    EXPECT_EQ(readAll(victim), "precious");
    // Removing the path deletes the link and not what it points to, and the script then has to be
    // a regular file of its own.
    EXPECT_FALSE(QFileInfo(script).isSymLink());
    EXPECT_EQ(readAll(script), QByteArray::fromStdString(shellReplaceScript(plan)));
    EXPECT_EQ(QFile::permissions(script) & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

#endif

}  // namespace
}  // namespace tw::app
