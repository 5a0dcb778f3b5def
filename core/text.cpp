// Text helpers shared by both programs.
#include "core/text.hpp"

namespace tw::core {

// Classifies, decodes, encodes, trims, quotes, joins and splits text held as UTF-8 bytes.
// Validation, trimming and quoting all step through a string with decodeUtf8 and rely on it moving
// the index forward even on broken input, which is what ends their loops. No state is kept between
// calls. trimSpace and split return views into the caller's bytes, which must outlive the result.
bool isSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops before U+200B, so trimSpace keeps that character and quote escapes
            // it.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The caller must pass i < s.size(), as the first byte is read unchecked. For E7 82 B9 the lead
// byte gives length 3 and cp 7; the next bytes add six bits each, making 0x1C2 and then 0x70B9.
char32_t decodeUtf8(std::string_view s, size_t& i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        valid = false;
        ++i;
        return 0xFFFD;
    }
    // Tested before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    if (i + len > s.size()) {
        valid = false;
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            valid = false;
            // Only the lead byte is skipped, so C3 41 yields one invalid byte and then a proper
            // 'A'.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF would give 0x2F, below 0x80. Surrogates and values
    // above U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// The size of c picks one to four bytes; U+00E9, for example, becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        bool valid = true;
        // The returned code point is ignored because U+FFFD may also stand in valid text; only the
        // flag tells them apart.
        decodeUtf8(s, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string_view trimSpace(std::string_view s) {
    // Leading.
    size_t start = 0;
    while (start < s.size()) {
        size_t next = start;
        bool valid = true;
        const char32_t c = decodeUtf8(s, next, valid);
        if (!valid || !isSpace(c)) break;
        start = next;
    }
    s.remove_prefix(start);
    // Trailing: walk back over whole sequences.
    size_t end = s.size();
    while (end > 0) {
        size_t begin = end - 1;
        // Steps back over continuation bytes to a possible lead byte, at most four bytes from end,
        // the longest sequence.
        while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
               end - begin < 4) {
            --begin;
        }
        size_t probe = begin;
        bool valid = true;
        const char32_t c = decodeUtf8(s, probe, valid);
        // The decoded sequence must finish exactly at end. For a space followed by a stray 0x80,
        // decoding stops one byte short, so both bytes are kept.
        if (!valid || probe != end || !isSpace(c)) break;
        end = begin;
    }
    return s.substr(0, end);
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

namespace {

bool isPrintable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls
    if (c == 0xAD || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    if (c >= 0x200B && c <= 0x200F) return false;  // zero-width and direction marks
    if (c >= 0x2028 && c <= 0x202E) return false;  // separators and embeddings
    if (c >= 0x2060 && c <= 0x206F) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
    // Spaces other than the plain one, such as U+3000, are escaped so that they can be told apart
    // in a message.
    if (isSpace(c) && c != U' ') return false;
    return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    // Writes the highest digit first and pads with zeros, so 1 with two digits gives "01".
    for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (k * 4)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        if (!valid) {
            out += "\\x";
            // Shows the original byte, not the U+FFFD that decoding returned.
            appendHex(out, static_cast<unsigned char>(s[at]), 2);
            continue;
        }
        // Each continue here goes on with the for loop, skipping the printable test below.
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\a': out += "\\a"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\v': out += "\\v"; continue;
            default: break;
        }
        if (isPrintable(c)) {
            out.append(s.substr(at, i - at));
        } else if (c < 0x80) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += "\\U";
            appendHex(out, c, 8);
        }
    }
    out += '"';
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        // After a final separator start equals s.size(), which find and substr accept, so "a,"
        // gives "a" and an empty part; empty input gives one empty part.
        start = pos + 1;
    }
}

}  // namespace tw::core
