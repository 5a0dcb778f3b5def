// A release's checksum file as a hostile source may serve it: the package is accepted only for
// a digest written on a line that names it, whatever the case of the digest, and a proper line
// for the package is found whatever text stands around it.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/update/package_archive.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The first run of exactly 64 hexadecimal digits in the text, or "".
std::string firstDigest(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!isHex(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && isHex(text[j])) ++j;
        if (j - i == 64) return std::string(text.substr(i, 64));
        i = j;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first line names the package; the rest is the checksum file.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string_view name = input.substr(0, std::min<std::size_t>(cut, 80));
    const std::string_view text = cut == std::string_view::npos ? "" : input.substr(cut + 1);

    // A digest the text does not hold is never accepted.
    const std::string absent(64, '0');
    if (lowered(text).find(absent) == std::string::npos)
        TW_FUZZ_CHECK(!checksumMatches(text, name, absent));

    const std::string digest = firstDigest(text);
    if (!digest.empty()) {
        const bool lower = checksumMatches(text, name, lowered(digest));
        std::string upper = digest;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        TW_FUZZ_CHECK(checksumMatches(text, name, upper) == lower);
        if (lower) TW_FUZZ_CHECK(lowered(text).find(lowered(digest)) != std::string::npos);
    }

    // A well-formed line for the package is found after and before any other text. A name
    // with line breaks, blanks or a star in front, blanks at its end or nothing after its last
    // slash cannot be written on such a line.
    const std::string_view segment = name.substr(name.find_last_of("/\\") + 1);
    const bool writable = !segment.empty() && name.find_first_of("\r\n") == std::string::npos &&
                          name.front() != ' ' && name.front() != '\t' && name.front() != '*' &&
                          segment.back() != ' ' && segment.back() != '\t';
    if (writable) {
        const std::string good = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
        const std::string line = good + "  " + std::string(name);
        TW_FUZZ_CHECK(checksumMatches(std::string(text) + "\n" + line + "\n", name, good));
        TW_FUZZ_CHECK(checksumMatches(line + "\r\n" + std::string(text), name, good));
        TW_FUZZ_CHECK(checksumMatches(std::string(text) + "\n" + good + " *" + std::string(name),
                                      name, good));
    }
    return 0;
}
