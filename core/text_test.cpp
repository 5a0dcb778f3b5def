// Quoting and trimming as they appear in user-facing messages.
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// Pins the exact text that quote and trimSpace return. The quoting cases form a table run through
// one comparison, which prints the input on failure; they cover plain text, short escapes, a
// control character, an invalid byte, printable Unicode and a byte order mark.
TEST(Text, Quote) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"70000", "\"70000\""},
             {"Node", "\"Node\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"tab\tnl\n", "\"tab\\tnl\\n\""},
             {"\x01", "\"\\x01\""},
             {"\xff", "\"\\xff\""},
             {"节点", "\"节点\""},
             {"\xef\xbb\xbf", "\"\\ufeff\""},
         }) {
        EXPECT_EQ(quote(c.in), c.out) << c.in;
    }
}

TEST(Text, TrimSpaceHandlesUnicodeSpaces) {
    EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
    EXPECT_EQ(trimSpace("\xe3\x80\x80x\xe3\x80\x80"), "x");  // ideographic space
    EXPECT_EQ(trimSpace("节点 "), "节点");
    EXPECT_EQ(trimSpace(""), "");
    // The leading pass consumes everything here, leaving the trailing pass nothing to read.
    EXPECT_EQ(trimSpace(" \t "), "");
}

}  // namespace
}  // namespace tw::core
