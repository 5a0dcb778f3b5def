// Hexadecimal text: the reflector's and the application's rules for what they accept.
#include "core/hex.hpp"

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// Pins down the lowercase output of encodeHex and the two rule sets of decodeHex. Decoding runs
// from one table in which each row names the side and either the expected bytes or the expected
// error kind, so the same text can appear under both sides with different results.
TEST(Hex, Encode) {
    // 0x00 and 0x0f show that a leading zero digit is kept.
    const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xca, 0xfe, 0xff};
    EXPECT_EQ(encodeHex(bytes), "000fcafeff");
    EXPECT_EQ(encodeHex({}), "");
}

TEST(Hex, Decode) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* text;
        Side side;
        // Bytes{} expects success with no bytes, as for empty server text, and is not the same as
        // none.
        std::optional<Bytes> want;  // none: fails
        // Read only for rows that expect a failure, so it is null in the others.
        const ErrorKind* err;
    };
    const Case cases[] = {
        {"CAfe01", Side::server, Bytes{0xca, 0xfe, 0x01}, nullptr},
        {"  ca fe  ", Side::server, Bytes{0xca, 0xfe}, nullptr},
        {"\tca fe\n", Side::server, Bytes{0xca, 0xfe}, nullptr},
        {"", Side::server, Bytes{}, nullptr},
        {"caf", Side::server, std::nullopt, &errOddHex},
        {"ca\tfe", Side::server, std::nullopt, &errOddHex},  // only spaces go from inside
        {"c\tfe", Side::server, std::nullopt, &errBadHex},
        {"zz", Side::server, std::nullopt, &errBadHex},
        {"CAfe01", Side::app, Bytes{0xca, 0xfe, 0x01}, nullptr},
        {" c a\tf\ne\u3000", Side::app, Bytes{0xca, 0xfe}, nullptr},
        {"", Side::app, std::nullopt, &errHexFormat},
        {"  ", Side::app, std::nullopt, &errHexFormat},
        {"caf", Side::app, std::nullopt, &errHexFormat},
        {"cg", Side::app, std::nullopt, &errHexFormat},
    };
    for (const auto& c : cases) {
        auto got = decodeHex(c.text, c.side);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_TRUE(got.error().is(*c.err)) << c.text << ": " << got.error().message();
        }
    }
}

}  // namespace
}  // namespace tw::core
