/*
 * Tests the project's JSON layer. Json objects dump their keys in byte order while OrderedJson
 * keeps insertion order, and dump replaces invalid UTF-8 instead of throwing. parse answers empty
 * for oversized, malformed, non-UTF-8 or non-finite input, and a stricter parser names a duplicate
 * key. The file also covers the non-negative integer reader and pointer-style path lookup.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tolvex::json {
namespace {

TEST(Json, RunTimeObjectsSortKeysByByteOrderRecordsKeepFieldOrder) {
  Json object;
  object["type"] = "x";
  object["sessionId"] = "s";
  object["Zed"] = 1;  // upper case sorts before lower case in byte order
  EXPECT_EQ(dump(object), R"({"Zed":1,"sessionId":"s","type":"x"})");

  OrderedJson record;
  record["type"] = "x";
  record["sessionId"] = "s";
  EXPECT_EQ(dump(record), R"({"type":"x","sessionId":"s"})");
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json value = std::string("a\xff" "b");
  // The 0xFF byte becomes U+FFFD, encoded as EF BF BD, and the bytes around it are kept.
  EXPECT_EQ(dump(value), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, ParseRefusesOversizedAndMalformedText) {
  EXPECT_TRUE(parse(R"({"a":1})"));
  // The second argument caps the input size: 65 bytes over a 32-byte cap are refused even though
  // the text is valid.
  EXPECT_FALSE(parse(std::string(64, ' ') + "1", 32));
  EXPECT_FALSE(parse("{\"a\":"));
  EXPECT_FALSE(parse("\"\xff\""));  // invalid UTF-8
  EXPECT_FALSE(parse("1e99999"));   // not a finite number
}

TEST(Json, UniqueKeyParserNamesTheDuplicate) {
  // Repeating a key is allowed in different objects. Only a repeat within one object is refused.
  EXPECT_TRUE(parse_unique_keys(R"({"a":{"b":1},"c":{"b":2}})"));
  auto dup = parse_unique_keys(R"({"a":1,"n":{"k":1,"k":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate key `k`");
}

TEST(Json, NonNegativeIntegers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0}, {"12", 12}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt},
      {"1.5", std::nullopt}, {"1.0", std::nullopt}, {"\"3\"", std::nullopt}, {"null", std::nullopt},
  };
  // Only integer literals of zero or more are read. 1.0 is refused despite its whole value, while
  // the full uint64 maximum is accepted.
  for (auto& c : cases) EXPECT_EQ(as_u64(Json::parse(c.text)), c.expected) << c.text;
}

TEST(Json, PointerLookup) {
  auto doc = Json::parse(R"({"audio":{"source":"mic","list":[1,2]},"a/b":{"~":3}})");
  EXPECT_EQ(*at_pointer(doc, "/audio/source"), "mic");
  EXPECT_EQ(*at_pointer(doc, "/audio/list/1"), 2);
  // In a path segment, ~1 stands for "/" and ~0 for "~", so this reaches the key "~" inside the
  // key "a/b".
  EXPECT_EQ(*at_pointer(doc, "/a~1b/~0"), 3);
  EXPECT_EQ(at_pointer(doc, "/audio/missing"), nullptr);
  // A list index with a leading zero is refused. So are stepping into a string, a path without a
  // leading slash, and a member lookup on an array; each answers nullptr.
  EXPECT_EQ(at_pointer(doc, "/audio/list/01"), nullptr);
  EXPECT_EQ(at_pointer(doc, "/audio/source/x"), nullptr);
  EXPECT_EQ(at_pointer(doc, "audio"), nullptr);
  EXPECT_EQ(member(Json::array(), "a"), nullptr);
}

}  // namespace
}  // namespace tolvex::json
