// Update packages as a hostile source may serve them, unpacked into a fresh work folder: nothing
// may appear, change or vanish outside that folder, nothing inside it may be a link, and every
// file written there is a plain file without special mode bits. Tar entries are fuzzed before
// compression so that the fuzzer reaches the entry names rather than the gzip stream.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QString>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/update/package_archive.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;
namespace fs = std::filesystem;

namespace {

struct Folders {
    fs::path base;     // everything the run may see
    fs::path package;  // where the package file goes, beside the work folder's ancestors
    fs::path work;     // the work folder, a few levels down so that "../" chains stay inside base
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
        return out;
    }();
    return f;
}

// Every path under `root` outside `skip`, with its type, size and mode.
std::map<std::string, std::string> listing(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        TW_FUZZ_CHECK(lstat(p.c_str(), &st) == 0);
        out[p.string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                          std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
    }
    TW_FUZZ_CHECK(!ec);
    return out;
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
    const auto before = listing(f.base, f.work);

    bool unpacked = true;
    try {
        extractArchive(QString::fromStdString(package.string()), name,
                       QString::fromStdString(f.work.string()));
    } catch (const ArchiveException&) {
        unpacked = false;
    }

    // Outside the work folder nothing changed.
    TW_FUZZ_CHECK(listing(f.base, f.work) == before);

    // Inside it only folders and plain files, none of them a link; no file with set-id or
    // sticky bits or writable by others.
    int files = 0;
    const fs::path real = fs::canonical(f.work);
    for (const auto& e : fs::recursive_directory_iterator(f.work)) {
        struct stat st {};
        TW_FUZZ_CHECK(lstat(e.path().c_str(), &st) == 0);
        TW_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        if (S_ISREG(st.st_mode))
            TW_FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0);
        const std::string canonical = fs::canonical(e.path()).string();
        TW_FUZZ_CHECK(canonical.starts_with(real.string() + "/"));
        if (S_ISREG(st.st_mode)) ++files;
    }
    // A package that unpacked brought at least one file.
    if (unpacked) TW_FUZZ_CHECK(files > 0);

    fs::remove_all(f.work);
    return 0;
}
