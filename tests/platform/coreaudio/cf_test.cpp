/*
 * Tests CoreFoundation-style strings and containers. UTF-8 strings must be built from bytes,
 * refused when the bytes are invalid, measured in UTF-16 units and copied back out byte for byte.
 * Arrays and dictionaries must retain what they hold until they are released themselves. The
 * live_strings and live_objects counters, read before and after, show that every object a test
 * makes is freed.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/coreaudio/cf.hpp"

namespace tolvex::platform::cf {
namespace {

TEST(CoreFoundation, StringsKeepTheirBytesAndRefuseInvalidUtf8) {
  std::size_t before = live_strings();
  struct Case {
    std::string bytes;
    bool valid;
    // Length in UTF-16 code units, not bytes: "Mikrofon für José" is 19 bytes but 17 units, and
    // the four-byte emoji plus " mic" makes 2 + 4 = 6.
    CFIndex utf16_length;
  } cases[] = {
      {"", true, 0},
      {"im.tolvex.virtualmic.device", true, 27},
      {"Mikrofon f\xC3\xBCr Jos\xC3\xA9", true, 17},
      {"\xF0\x9F\x8E\xA4 mic", true, 6},  // a surrogate pair counts two
      {"bad \xC3", false, 0},
      {"\xC0\xAF", false, 0},        // overlong
      {"\xED\xA0\x80", false, 0},    // a surrogate half
  };
  for (auto& c : cases) {
    CFStringRef s = CFStringCreateWithBytes(c.bytes.data(), static_cast<CFIndex>(c.bytes.size()), kCFStringEncodingUTF8);
    // Invalid UTF-8 must give null rather than a partial string, and the loop skips the remaining
    // checks for it.
    ASSERT_EQ(s != nullptr, c.valid) << c.bytes;
    if (!s) continue;
    EXPECT_EQ(CFStringGetLength(s), c.utf16_length);
    // Room for the longest possible UTF-8 encoding of the string plus one byte for the terminating
    // zero.
    CFIndex cap = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    // The buffer is filled with 'x' so that a missing terminator or a short copy shows up in the
    // comparison.
    std::string buffer(static_cast<std::size_t>(cap), 'x');
    ASSERT_TRUE(CFStringGetCString(s, buffer.data(), cap, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(buffer.c_str()), c.bytes);
    // A buffer exactly as long as the bytes has no room for the zero, so the copy must fail. For
    // the empty string that size is 0.
    EXPECT_FALSE(CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(c.bytes.size()), kCFStringEncodingUTF8))
        << "no room for the terminating zero";
    CFRelease(s);
  }
  EXPECT_EQ(live_strings(), before);
}

TEST(CoreFoundation, ContainersRetainTheirElementsUntilTheyGo) {
  std::size_t before = live_objects();
  CFStringRef key = CFStringCreateWithCString("uid", kCFStringEncodingUTF8);
  CFStringRef value = CFStringCreateWithCString("im.tolvex.catap.aggregate", kCFStringEncodingUTF8);
  std::int32_t one = 1;
  CFNumberRef number = CFNumberCreate(CFNumberType::SInt32, &one);
  CFTypeRef keys[] = {key};
  CFTypeRef values[] = {value};
  CFDictionaryRef dict = CFDictionaryCreate(keys, values, 1);
  CFTypeRef items[] = {dict, number, kCFBooleanTrue};
  CFArrayRef array = CFArrayCreate(items, 3);
  // The count is 2: one from creation and one held by the dictionary.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  // After these releases, only the containers keep the objects alive: the array holds the
  // dictionary and number, and the dictionary holds the key and value.
  CFRelease(key);
  CFRelease(value);
  CFRelease(dict);
  CFRelease(number);

  ASSERT_EQ(CFArrayGetCount(array), 3);
  CFTypeRef inner = CFArrayGetValueAtIndex(array, 0);
  CFStringRef probe = CFStringCreateWithCString("uid", kCFStringEncodingUTF8);
  // The lookup uses a separately made but equal key, so the dictionary must match keys by content.
  EXPECT_EQ(string_text(CFDictionaryGetValue(inner, probe)), "im.tolvex.catap.aggregate");
  CFRelease(probe);
  std::int64_t got = 0;
  // A number stored as SInt32 must read back correctly when asked for as SInt64.
  EXPECT_TRUE(CFNumberGetValue(CFArrayGetValueAtIndex(array, 1), CFNumberType::SInt64, &got));
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(CFBooleanGetValue(CFArrayGetValueAtIndex(array, 2)));
  // An index past the last element gives null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 3), nullptr);
  CFRelease(array);
  // Releasing the array alone must free everything it held, bringing the object count back to
  // where it started.
  EXPECT_EQ(live_objects(), before);
}

}  // namespace
}  // namespace tolvex::platform::cf
