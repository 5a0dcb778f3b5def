// Request bodies, helper lines and login bodies through the lenient JSON reader: a value read
// whole is also the first value, writing it and reading it back gives the same value, and the
// field reader never calls a value of the wrong type readable.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "server/common/json.hpp"

using namespace tw::server;

namespace {

// The fields of an object read the way the server's bodies are read.
void readFields(json::Reader r, int depth) {
    std::string s;
    bool b = false;
    int i = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    std::optional<bool> ob;
    std::vector<std::string> list;
    std::map<std::string, std::string> detail;
    const bool gotInt = r.get("port", i);
    if (gotInt) {
        const json::Value* v = r.find("port");
        TW_FUZZ_CHECK(v && v->is_number());
    }
    r.get("account", s);
    r.get("password", s);
    r.get("insecure", b);
    r.get("intervalMs", i64);
    r.get("count", u64);
    r.get("ratio", d);
    r.get("allowIPv4", ob);
    r.get("groups", list);
    r.get("detail", detail);
    if (r.get("target", s)) TW_FUZZ_CHECK(r.find("target")->is_string());
    if (depth < 3) {
        readFields(r.object("http"), depth + 1);
        for (auto& item : r.objects("items")) readFields(item, depth + 1);
    }
    TW_FUZZ_CHECK(r.ok() == r.status().ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto whole = json::readExactly(text);
    auto first = json::readFirst(text);
    if (whole) {
        TW_FUZZ_CHECK(first.ok());
        TW_FUZZ_CHECK(*first == *whole);
    }
    auto small = json::readFirst(text, 16);
    if (small) TW_FUZZ_CHECK(first.ok() && *small == *first);
    if (!first) return 0;

    const std::string written = json::write(*first);
    TW_FUZZ_CHECK(!written.empty() && written.back() == '\n');
    TW_FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos);
    auto reread = json::readExactly(written, written.size() + 1);
    TW_FUZZ_CHECK(reread.ok());
    TW_FUZZ_CHECK(*reread == *first);
    TW_FUZZ_CHECK(json::writeCompact(*reread) + "\n" == written);

    if (first->is_object() || first->is_null()) readFields(json::Reader(*first), 0);
    return 0;
}
