// Update packages as a hostile source may serve them, unpacked into a fresh work folder: nothing
// may appear, change or vanish outside that folder, nothing inside it may be a link, and every
// file written there is a plain file without special mode bits. Tar entries are fuzzed before
// compression so that the fuzzer reaches the entry names rather than the gzip stream.
#include <archive.h>
#include <archive_entry.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/update/package_archive.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;
namespace fs = std::filesystem;

namespace {

struct Folders {
    fs::path base;     // everything the run may see
    fs::path package;  // where the package file goes, beside the work folder's ancestors
    fs::path work;     // the work folder, a few levels down so that "../" chains stay inside base
    int watch = -1;    // inotify on every folder of base outside the work folder
    int workParent = -1;  // the watch on the work folder's parent
};

const Folders& folders() {
    static const Folders f = [] {
        std::string pattern = (fs::temp_directory_path() / "tw-archive-fuzz-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        TW_FUZZ_CHECK(made != nullptr);
        Folders out;
        out.base = made;
        out.package = out.base / "packages";
        out.work = out.base / "a" / "b" / "c" / "d" / "work";
        fs::create_directories(out.package);
        fs::create_directories(out.work.parent_path());
        fs::create_directories(out.base / "sentinel");
        std::ofstream(out.base / "sentinel" / "keep.txt") << "outside the work folder\n";
        std::ofstream(out.base / "a" / "b" / "keep.txt") << "outside too\n";
        // Whatever changes outside the work folder shows up as an event on the folder holding
        // it: a file or folder made, written, removed, moved or given other attributes. Cheaper
        // than listing the whole tree before and after each input, which took over a third of
        // the time.
        out.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        TW_FUZZ_CHECK(out.watch >= 0);
        const uint32_t changes = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const fs::path& dir : {out.base, out.package, out.base / "sentinel", out.base / "a",
                                    out.base / "a" / "b", out.base / "a" / "b" / "c"}) {
            TW_FUZZ_CHECK(inotify_add_watch(out.watch, dir.c_str(), changes) >= 0);
        }
        out.workParent = inotify_add_watch(out.watch, out.work.parent_path().c_str(), changes);
        TW_FUZZ_CHECK(out.workParent >= 0);
        return out;
    }();
    return f;
}

// Reads the changes seen since the last call. With `allowed` false, every change outside the
// work folder breaks the property; the work folder's own entry in its parent may change (its
// attributes), the check on its identity covers the rest.
void changesOutside(const Folders& f, bool allowed) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = read(f.watch, buf, sizeof buf);
        if (n < 0) {
            TW_FUZZ_CHECK(errno == EAGAIN);
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            TW_FUZZ_CHECK((e->mask & IN_Q_OVERFLOW) == 0);
            const bool workEntry = e->wd == f.workParent && e->len > 0 &&
                                   std::string_view(e->name) == f.work.filename().string();
            if (!allowed && !workEntry) {
                std::fprintf(stderr, "changed outside the work folder: %s (mask %x)\n",
                             e->len > 0 ? e->name : "", e->mask);
                TW_FUZZ_CHECK(!"changed outside the work folder");
            }
        }
    }
}

void writeGzip(const fs::path& path, const uint8_t* data, size_t size) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The fastest level: the stream only carries the entries, and fuzzing time goes to them.
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_raw(a);
    archive_write_set_bytes_in_last_block(a, 1);
    TW_FUZZ_CHECK(archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    TW_FUZZ_CHECK(archive_write_header(a, entry) == ARCHIVE_OK);
    if (size > 0) TW_FUZZ_CHECK(archive_write_data(a, data, size) == static_cast<la_ssize_t>(size));
    archive_entry_free(entry);
    TW_FUZZ_CHECK(archive_write_close(a) == ARCHIVE_OK);
    archive_write_free(a);
}

}  // namespace

// The application runs in the user's locale (QApplication sets it), a UTF-8 one on the systems
// it is made for, and libarchive reads entry names through its character type. In the C locale
// of a bare fuzzing process libarchive opened an iconv converter for every archive instead, a
// fifth of the time here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TW_FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Folders& f = folders();
    const bool zip = (data[0] & 1) != 0;
    const std::string name = zip ? "tidewell.zip" : "tidewell.tar.gz";
    const fs::path package = f.package / name;
    if (zip) {
        std::ofstream(package, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    } else {
        writeGzip(package, data + 1, size - 1);
    }
    fs::create_directory(f.work);
    struct stat workBefore {};
    TW_FUZZ_CHECK(lstat(f.work.c_str(), &workBefore) == 0);
    changesOutside(f, true);  // writing the package and making the work folder

    bool unpacked = true;
    try {
        extractArchive(QString::fromStdString(package.string()), name,
                       QString::fromStdString(f.work.string()));
    } catch (const ArchiveException&) {
        unpacked = false;
    }

    // Outside the work folder nothing changed, and the work folder is still the folder it was.
    changesOutside(f, false);
    struct stat workAfter {};
    TW_FUZZ_CHECK(lstat(f.work.c_str(), &workAfter) == 0);
    TW_FUZZ_CHECK(S_ISDIR(workAfter.st_mode) && workAfter.st_ino == workBefore.st_ino &&
                  workAfter.st_dev == workBefore.st_dev);

    // Inside it only folders and plain files, none of them a link (so everything found is
    // inside it); no file with set-id or sticky bits or writable by others.
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(f.work)) {
        struct stat st {};
        TW_FUZZ_CHECK(lstat(e.path().c_str(), &st) == 0);
        TW_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        if (S_ISREG(st.st_mode))
            TW_FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0);
        if (S_ISREG(st.st_mode)) ++files;
    }
    // A package that unpacked brought at least one file.
    if (unpacked) TW_FUZZ_CHECK(files > 0);

    fs::remove_all(f.work);
    return 0;
}
