/*
 * Tests parse_settings through a helper that parses literal JSON text and passes an optional WAV
 * path. The tests cover defaults, error messages, which audio source variant is chosen, and the
 * two string switches. Each table test runs every case through the same helper and prints the
 * config text when a case fails, so a failure names its input.
 */
#include "session/settings.hpp"

#include <gtest/gtest.h>

namespace tolvex::session {
namespace {

using json::Json;

// The text is parsed with Json::parse first, so every case can be written as plain JSON. The WAV
// path is moved in and stays absent unless a case supplies one.
Result<SessionSettings> parse(const char* config, std::optional<std::string> wav = std::nullopt) {
  return parse_settings(Json::parse(config), std::move(wav));
}

// Only sessionId is given: the source falls back to system loopback and both switches stay off.
TEST(ParseSettings, Defaults) {
  auto s = parse(R"({"sessionId":"abc"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_id, "abc");
  EXPECT_EQ(s->source, AudioSourceSetting(SystemLoopback{}));
  EXPECT_FALSE(s->noise_cleanup);
  EXPECT_FALSE(s->opus);
}

// The id check comes before everything else. An empty id, a numeric id or a non-object config all
// give the same message, and a bogus source is never reached while the id is missing.
TEST(ParseSettings, Errors) {
  struct Case {
    const char* config;
    std::optional<std::string> wav;
    const char* error;
  } cases[] = {
      {R"({"sessionId":""})", {}, "config.sessionId is required"},
      {R"({"sessionId":7})", {}, "config.sessionId is required"},
      {R"(["sessionId"])", {}, "config.sessionId is required"},
      {R"({"audio":{"source":"bogus"}})", {}, "config.sessionId is required"},  // the id is checked first
      {R"({"sessionId":"s","audio":{"source":"Microphone"}})", {}, "unknown audio source: Microphone"},
      {R"({"sessionId":"s","audio":{"source":"wav"}})", {}, "wavPath is required when audio.source is \"wav\""},
  };
  // ASSERT_FALSE ends the test at the first case that parses, so r.error() is only read on a
  // failed result.
  for (auto& c : cases) {
    auto r = parse(c.config, c.wav);
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error(), c.error);
  }
  // Pins the wav message at 46 characters, with each escaped quote counted as one character.
  EXPECT_EQ(std::string("wavPath is required when audio.source is \"wav\"").size(), 46u);
}

// A non-string source falls back to system loopback. An empty WAV path is still accepted, and a
// WAV path is ignored when the source is not wav. An empty or null captureDeviceId compares equal
// to Microphone{}.
TEST(ParseSettings, Sources) {
  struct Case {
    const char* config;
    std::optional<std::string> wav;
    AudioSourceSetting expected;
  } cases[] = {
      {R"({"sessionId":"s","audio":{"source":7}})", {}, SystemLoopback{}},
      {R"({"sessionId":"s","audio":{"source":"mock"}})", {}, Mock{}},
      {R"({"sessionId":"s","audio":{"source":"wav"}})", "", Wav{""}},
      {R"({"sessionId":"s","audio":{"source":"wav"}})", "/tmp/a.wav", Wav{"/tmp/a.wav"}},
      {R"({"sessionId":"s","audio":{"source":"system-loopback"}})", "/tmp/a.wav", SystemLoopback{}},
      {R"({"sessionId":"s","audio":{"source":"microphone","captureDeviceId":""}})", {}, Microphone{}},
      {R"({"sessionId":"s","audio":{"source":"microphone","captureDeviceId":null}})", {}, Microphone{}},
      {R"({"sessionId":"s","audio":{"source":"microphone","captureDeviceId":"BuiltIn"}})", {}, Microphone{"BuiltIn"}},
  };
  for (auto& c : cases) {
    auto r = parse(c.config, c.wav);
    ASSERT_TRUE(r) << c.config;
    EXPECT_EQ(r->source, c.expected) << c.config;
  }
}

// A switch turns on only for the exact strings deepfilternet3 and opus. A trailing space, upper
// case, a boolean or null all leave it off.
TEST(ParseSettings, SwitchesCompareWholeStringsExactly) {
  struct Case {
    const char* config;
    bool noise, opus;
  } cases[] = {
      {R"({"sessionId":"s","preprocessing":{"noiseCleanup":"deepfilternet3"},"audio":{"codec":"opus"}})", true, true},
      {R"({"sessionId":"s","preprocessing":{"noiseCleanup":"deepfilternet3 "},"audio":{"codec":"OPUS"}})", false, false},
      {R"({"sessionId":"s","preprocessing":{"noiseCleanup":true},"audio":{"codec":null}})", false, false},
  };
  for (auto& c : cases) {
    auto r = parse(c.config);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->noise_cleanup, c.noise) << c.config;
    EXPECT_EQ(r->opus, c.opus) << c.config;
  }
}

}  // namespace
}  // namespace tolvex::session
