// Release tags as a hostile update source may write them: a version that reads back from its
// own text is the same version, parts are never negative, and the order of the versions read
// from the input's lines is a total order (antisymmetric, transitive, equal only when equal).
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/update/semver.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<SemVer> versions;
    const auto check = [&](std::string_view tag) {
        const auto v = SemVer::parse(tag);
        if (!v) return;
        TW_FUZZ_CHECK(v->major >= 0 && v->minor >= 0 && v->patch >= 0);
        const std::string written = v->text();
        const auto back = SemVer::parse(written);
        TW_FUZZ_CHECK(back && *back == *v && back->text() == written);
        // A tag written with a "v" and extra parts reads the same.
        TW_FUZZ_CHECK(SemVer::parse("v" + written + "-rc.1+build.7") == v);
        if (versions.size() < 12) versions.push_back(*v);
    };
    check(text);
    // Each line a tag of its own.
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t cut = text.find('\n', from);
        const std::size_t end = cut == std::string_view::npos ? text.size() : cut;
        check(text.substr(from, end - from));
        if (cut == std::string_view::npos) break;
        from = cut + 1;
    }

    for (const SemVer& a : versions) {
        TW_FUZZ_CHECK(a.compareTo(a) == 0 && !a.isNewerThan(a));
        for (const SemVer& b : versions) {
            const int ab = a.compareTo(b);
            const int ba = b.compareTo(a);
            TW_FUZZ_CHECK((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
            TW_FUZZ_CHECK((ab == 0) == (a == b));
            TW_FUZZ_CHECK(a.isNewerThan(b) == (ab > 0));
            for (const SemVer& c : versions) {
                if (ab <= 0 && b.compareTo(c) <= 0) TW_FUZZ_CHECK(a.compareTo(c) <= 0);
            }
        }
    }
    return 0;
}
