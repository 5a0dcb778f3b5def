// Single-dash option parsing.
#include "server/config/flags.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace tw::server {

// Turns command-line arguments into normalized text values, guided by a table of known options.
// Options are registered here before parse runs, and adding a name again replaces its entry. parse
// walks the arguments, looks each name up in the table and checks its value by kind; it reports
// only what was given and does not fill in defaults, which serve the usage text alone. Failures
// and help requests both print that text through usage.
void FlagSet::add(std::string name, Kind kind, std::string defaultValue, std::string help) {
    flags_[std::move(name)] = Flag{kind, std::move(defaultValue), std::move(help)};
}

namespace {

// Boolean spellings accepted after "=".
int parseFlagBool(const std::string& s) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (s == t) return 1;
    }
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (s == f) return 0;
    }
    // Neither spelling matched; the caller treats a negative result as a parse error.
    return -1;
}

// Decimal, or with a 0x / 0o / 0b / leading-zero base prefix; an optional sign.
bool parseFlagInt(const std::string& s, long long& out, bool& range) {
    // Lets the caller tell a number that is too large from text that is no number, as both return
    // false.
    range = false;
    if (s.empty()) return false;
    std::string body = s;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.erase(0, 1);
    }
    int base = 10;
    // The sign is already gone, so "-0x10" is read as -16. A lone "0" stays decimal, while "010"
    // is octal and gives 8.
    if (body.size() > 1 && body[0] == '0') {
        // Setting this bit lowercases an ASCII letter, so 0X works like 0x.
        const char p = static_cast<char>(body[1] | 0x20);
        if (p == 'x') base = 16, body.erase(0, 2);
        else if (p == 'b') base = 2, body.erase(0, 2);
        else if (p == 'o') base = 8, body.erase(0, 2);
        else base = 8, body.erase(0, 1);
    }
    if (body.empty()) return false;
    // strtoull itself would skip leading spaces and take a second sign; this check refuses both,
    // as in "+-5".
    for (char c : body) {
        const bool digit = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (!digit) return false;
    }
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(body.c_str(), &end, base);
    // A digit outside the base stops the conversion early: "08" is octal, so the 8 is left over
    // and the value is refused.
    if (*end != '\0') return false;
    const unsigned long long limit =
        negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (errno == ERANGE || v > limit) {
        range = true;
        return false;
    }
    // Negating while unsigned handles the smallest value, whose magnitude does not fit in a long
    // long.
    out = negative ? static_cast<long long>(0ULL - v) : static_cast<long long>(v);
    return true;
}

}  // namespace

core::Result<FlagSet::Parsed> FlagSet::parse(const std::vector<std::string>& args,
                                             std::ostream& err) const {
    Parsed out;
    const auto failure = [&](const std::string& message) -> core::Result<Parsed> {
        err << message << "\n" << usage();
        return core::Error(message);
    };
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a positional argument
        std::string name = arg.substr(1);
        if (name[0] == '-') {
            if (name.size() == 1) {  // "--" ends the options
                // Steps past the "--" so that it does not become a positional argument.
                ++i;
                break;
            }
            name.erase(0, 1);
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure("bad flag syntax: " + arg);
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first = only: "-a=b=c" gives the name a and the value "b=c". "-a=" gives
        // an empty value, which differs from none.
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Reached only when the name is not registered, so a program can define its own -h or
            // -help.
            if (name == "help" || name == "h") {
                err << usage();
                return core::Error::of(errHelp);
            }
            return failure("flag provided but not defined: -" + name);
        }
        const Flag& flag = it->second;
        if (flag.kind == Kind::Bool) {
            // A boolean never takes the next argument: in "-v false" the word false is positional
            // and ends the options.
            if (!hasValue) {
                out.given[name] = "true";
                continue;
            }
            const int b = parseFlagBool(value);
            if (b < 0) {
                return failure("invalid boolean value " + core::quote(value) + " for -" + name +
                               ": parse error");
            }
            out.given[name] = b ? "true" : "false";
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
            // Taken even when it begins with a dash, so "-n -5" passes -5 to n.
            value = args[++i];
        }
        if (flag.kind == Kind::Int) {
            long long v = 0;
            bool range = false;
            if (!parseFlagInt(value, v, range)) {
                return failure("invalid value " + core::quote(value) + " for flag -" + name +
                               (range ? ": value out of range" : ": parse error"));
            }
            // Rewritten in decimal, so "0x10" is stored as "16".
            out.given[name] = std::to_string(v);
        } else {
            out.given[name] = value;
        }
    }
    // Here i is the first argument not consumed, or the end of the list, which leaves this empty.
    out.positional.assign(args.begin() + static_cast<long>(i), args.end());
    return out;
}

std::string FlagSet::usage() const {
    std::string text = header_;
    text += "用法 " + name_ + ":\n";
    for (const auto& [name, flag] : flags_) {
        text += "  -" + name;
        if (flag.kind == Kind::String) text += " string";
        if (flag.kind == Kind::Int) text += " int";
        text += "\n    \t" + flag.help;
        // Defaults that only say off, zero or nothing are left out of the list.
        if (!flag.defaultValue.empty() && flag.defaultValue != "false" &&
            flag.defaultValue != "0") {
            text += " (默认 ";
            text += flag.kind == Kind::String ? core::quote(flag.defaultValue) : flag.defaultValue;
            text += ")";
        }
        text += "\n";
    }
    return text;
}

}  // namespace tw::server
