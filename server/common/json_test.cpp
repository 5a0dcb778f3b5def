// Tests of the JSON writer's escaping and ordering and of the lenient reader.
#include "server/common/json.hpp"

#include <gtest/gtest.h>

namespace tw::server::json {
namespace {

TEST(JsonWrite, EscapesHtmlCharactersAndEndsWithLineFeed) {
    Record r;
    r["note"] = "a<b>&c \"q\" \\ \n\t\x01";
    r["zh"] = "域名无法解析";
    EXPECT_EQ(write(r),
              "{\"note\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ \\n\\t\\u0001\","
              "\"zh\":\"域名无法解析\"}\n");
    // Ending in the brace shows that the compact form adds no line feed.
    EXPECT_EQ(writeCompact(r).back(), '}');
}

TEST(JsonWrite, MapObjectsSortedRecordObjectsInFieldOrder) {
    Map m;
    m["zeta"] = 1;
    m["alpha"] = 2;
    // Sorting goes by byte value, so the capital M (0x4D) puts this key ahead of "alpha".
    m["Mid"] = 3;
    EXPECT_EQ(write(m), "{\"Mid\":3,\"alpha\":2,\"zeta\":1}\n");

    Record r;
    r["status"] = "ok";
    r["kind"] = "query";
    // A Record keeps the order it is given, but std::map has already sorted these entries, so
    // address comes out before totalMs.
    r["detail"] = std::map<std::string, std::string>{{"totalMs", "1.000"}, {"address", "::1"}};
    EXPECT_EQ(write(r),
              "{\"status\":\"ok\",\"kind\":\"query\","
              "\"detail\":{\"address\":\"::1\",\"totalMs\":\"1.000\"}}\n");
}

TEST(JsonWrite, NumbersAndInvalidUtf8) {
    struct Case {
        Record value;
        std::string want;
    };
    // 1e-7 and 1e21 lie in the two ranges written with an exponent. The invalid string is split
    // into two literals because in "\xffb" the b would be read as part of the hex escape.
    const Case cases[] = {
        {Record(12.5), "12.5"},
        {Record(0.1 + 0.2), "0.30000000000000004"},
        {Record(3.0), "3"},
        // "-0" would read back as the integer 0 and then be written "0": the text must not
        // change from one round trip to the next.
        {Record(-0.0), "0"},
        {Record(1e-7), "1e-7"},
        {Record(1e21), "1e+21"},
        {Record(-2), "-2"},
        {Record(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Record(std::string("a\xff"
                            "b")),
         "\"a\xEF\xBF\xBD"
         "b\""},
        {Record(nullptr), "null"},
        {Record::array({true, false}), "[true,false]"},
    };
    for (const auto& c : cases) EXPECT_EQ(writeCompact(c.value), c.want);
}

TEST(JsonRead, FirstValueOnlyAndSizeBound) {
    auto v = readFirst("{\"a\":1} trailing garbage");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["a"], 1);

    EXPECT_FALSE(readFirst("").ok());
    // No limit is involved here: the value is simply unfinished.
    EXPECT_FALSE(readFirst("{\"a\":").ok());

    std::string big = "{\"a\":\"" + std::string(100, 'x') + "\"}";
    // The text is 108 bytes long. A limit equal to its size cuts nothing, while 50 ends inside the
    // string of x characters.
    EXPECT_TRUE(readFirst(big, big.size()).ok());
    auto tooBig = readFirst(big, 50);
    ASSERT_FALSE(tooBig.ok());
    EXPECT_EQ(tooBig.error().message(), "request body too large");
    // A value that ends within the limit is read even when more follows.
    EXPECT_TRUE(readFirst("{}" + std::string(100, ' ') + "x", 10).ok());
    // A number cut by the limit is not read as a shorter number; one that ends within it is.
    EXPECT_FALSE(readFirst(" 12345678", 5).ok());
    // Keeps "1.5e" with '1' next: only number characters on both sides of the cut.
    EXPECT_FALSE(readFirst("1.5e10", 4).ok());
    // Keeps "1234 5". The space proves that the first number is complete, and the cut falls in the
    // second.
    EXPECT_EQ(*readFirst("1234 5678", 6), 1234);
    // The limit falls right behind the number, and the comma after it cannot continue it.
    EXPECT_EQ(*readFirst("1234,5", 4), 1234);
}

TEST(JsonRead, ExactlyOneValue) {
    EXPECT_TRUE(readExactly(" {\"a\":1} \t").ok());
    EXPECT_FALSE(readExactly("{\"a\":1} {}").ok());
    EXPECT_FALSE(readExactly("{\"a\":1} x").ok());
    // A null document is a successful read whose value is null, not a failure.
    auto n = readExactly("null");
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(n->is_null());
}

TEST(JsonRead, NumbersBeyondTheDoubleRangeAreUnreadable) {
    for (const char* text : {"1e999", "-1e400", "{\"a\":1e999}", "{\"timeoutMs\":-1e400}",
                             "[1,{\"x\":[2e308]}]", "{\"ignored\":1E+999,\"a\":1}"}) {
        // Default arguments are not available through a function pointer, which is why the limit
        // is passed explicitly below.
        for (auto read : {&readFirst, &readExactly}) {
            // Starts out as a success, so the failure checked below can only come from the read.
            core::Result<Value> v = Value();
            EXPECT_NO_THROW(v = read(text, bodyLimit)) << text;
            ASSERT_FALSE(v.ok()) << text;
            EXPECT_TRUE(v.error().message().starts_with("invalid JSON")) << v.error().message();
        }
    }
    // The largest finite numbers and ones that round to zero still read.
    auto edge = readExactly("[1.7976931348623157e308,-1.7976931348623157e308,1e-400]");
    ASSERT_TRUE(edge.ok());
    // 1e-400 is too small for a double and rounds to zero, which the parser does not treat as out
    // of range.
    EXPECT_EQ((*edge)[2].get<double>(), 0.0);
}

TEST(JsonRead, InvalidUtf8InStringsBecomesReplacementCharacter) {
    // The bad byte is replaced before parsing; left in place, it would make the parser reject the
    // whole document.
    auto v = readExactly("{\"t\":\"a\xff\"}");
    ASSERT_TRUE(v.ok());
    Reader r(*v);
    std::string t;
    EXPECT_TRUE(r.get("t", t));
    EXPECT_EQ(t, "a\xEF\xBF\xBD");
}

TEST(JsonRead, DeepNestingDoesNotOverflow) {
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    // The text is 120000 bytes, above the default limit of 65536, so a larger one is passed.
    auto v = readExactly(deep, 1 << 20);
    ASSERT_TRUE(v.ok());
    Reader r(*v);
    // The top value is an array, so the reader refuses it without going into the nesting.
    EXPECT_FALSE(r.ok());
}

TEST(JsonReader, KeysIgnoreCaseLastWinsUnknownIgnored) {
    auto v = readExactly(
        R"({"TARGET":"first","Port":8080,"target":"second","unknown":[1,2],"allowIPv4":false})");
    ASSERT_TRUE(v.ok());
    Reader r(*v);
    std::string target;
    int port = 0;
    bool allow4 = true, allow6 = true;
    // Both "TARGET" and "target" match, and the later one supplies the value.
    EXPECT_TRUE(r.get("target", target));
    EXPECT_TRUE(r.get("port", port));
    EXPECT_TRUE(r.get("allowIPv4", allow4));
    // A missing key returns false and leaves allow6 at true, and it is not an error, as status()
    // shows further down.
    EXPECT_FALSE(r.get("allowIPv6", allow6));
    EXPECT_EQ(target, "second");
    EXPECT_EQ(port, 8080);
    EXPECT_FALSE(allow4);
    EXPECT_TRUE(allow6);
    EXPECT_TRUE(r.status().ok());

    // The literal is split because the e of "ey" is a hex digit and would extend the \xAA escape.
    EXPECT_TRUE(
        keyMatches("\xE2\x84\xAA"
                   "ey",
                   "key"));  // Kelvin sign folds to k
    EXPECT_FALSE(keyMatches("keys", "key"));
}

TEST(JsonReader, WrongTypesMakeTheValueUnreadable) {
    struct Case {
        const char* doc;
        bool readable;
    };
    // 1e3 is refused although it is a whole number, since it is stored as a double. 99999999999
    // fits int64_t but not int. A null port is readable and leaves the target alone.
    const Case cases[] = {
        {R"({"port":"80"})", false},
        {R"({"port":1.5})", false},
        {R"({"port":1e3})", false},
        {R"({"port":99999999999})", false},
        {R"({"port":-3})", true},
        {R"({"port":null})", true},
        {R"({"target":5})", false},
        {R"({"flag":"true"})", false},
        {R"({"opts":[]})", false},
        {R"({"opts":{"max":"x"}})", false},
        {R"({"opts":{"max":null}})", true},
        {R"({"list":["a",1]})", false},
        {R"({"list":["a","b"]})", true},
        {R"({"items":[{"max":1},{"max":"x"}]})", false},
        {R"({"items":[{"max":1},null]})", true},
    };
    for (const auto& c : cases) {
        auto v = readExactly(c.doc);
        ASSERT_TRUE(v.ok()) << c.doc;
        Reader r(*v);
        int port = 0;
        std::string target;
        bool flag = false;
        std::vector<std::string> list;
        // The results are ignored on purpose: each document has only some of these keys, and a
        // wrong type is collected in the status checked at the end.
        r.get("port", port);
        r.get("target", target);
        r.get("flag", flag);
        r.get("list", list);
        std::optional<int> max;
        // Also runs for documents without "opts": object() then gives a reader with no keys and
        // get() finds nothing.
        r.object("opts").get("max", max);
        for (auto& item : r.objects("items")) item.get("max", max);
        // Asks only the outer reader, so the failures inside "opts" and "items" must have reached
        // it through the shared error text.
        EXPECT_EQ(r.status().ok(), c.readable) << c.doc;
    }
    // Anything but an object or null at the top is unreadable.
    for (const char* doc : {"[]", "\"x\"", "3", "true"}) {
        auto v = readExactly(doc);
        ASSERT_TRUE(v.ok());
        EXPECT_FALSE(Reader(*v).ok()) << doc;
    }
}

TEST(JsonReader, NullResetsOptionalsAndNullDocumentHasNoKeys) {
    auto v = readExactly(R"({"max":null,"detail":{"a":"x","b":null}})");
    ASSERT_TRUE(v.ok());
    Reader r(*v);
    // Starts with a value to show that null empties an optional, where a missing key would have
    // left the 7.
    std::optional<int> max = 7;
    EXPECT_TRUE(r.get("max", max));
    EXPECT_FALSE(max.has_value());
    std::map<std::string, std::string> detail;
    EXPECT_TRUE(r.get("detail", detail));
    // The null member stays in the map with an empty string instead of being dropped.
    EXPECT_EQ(detail, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}));

    // A default-constructed Value is null.
    Value null;
    Reader empty(null);
    std::string s = "kept";
    EXPECT_FALSE(empty.get("target", s));
    // The target keeps its value, and reading from a null document is not an error.
    EXPECT_EQ(s, "kept");
    EXPECT_TRUE(empty.ok());
}

}  // namespace
}  // namespace tw::server::json
