// The raw-voice lane's configuration from the stored settings and from the command argument.
#include <gtest/gtest.h>

#include "passthrough.hpp"

namespace tolvex::passthrough {
namespace {

// Records a failure naming the literal when it does not parse, yet still returns a default Json so
// the remaining cases run and show their own results.
json::Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Json();
}

using Config = std::optional<PassthroughConfig>;
// Expected result when no configuration comes out of the input.
const Config kNone = std::nullopt;
// Builds an expected value in field order: push-to-talk key code, microphone id, always-open flag;
// an empty optional means the field is unset.
PassthroughConfig make(std::optional<std::uint32_t> vk, std::optional<std::string> mic, bool open) {
  return PassthroughConfig{vk, std::move(mic), open};
}

// Settings yield a configuration only when the root is an object whose voiceWizardDone is the
// boolean true; then only voicePassthroughEnabled set to false turns it off, and any other value
// leaves it on. Always-open follows voiceMicGateEnabled being exactly false, the microphone id
// must be a non-empty string, and the key needs a non-empty name with an integer vk from 1 to 254,
// so 0, 255, -3 and 96.0 are dropped without dropping the rest.
TEST(FromSettings, TheFiveKeys) {
  const struct {
    const char* settings;
    // Second argument of from_settings; when true a stored key is ignored even if valid, as the
    // repeated Numpad 0 row shows.
    bool without_key;
    Config want;
  } cases[] = {
      {R"({})", false, kNone},
      {R"({"voiceWizardDone":false})", false, kNone},
      {R"({"voiceWizardDone":"true"})", false, kNone},
      {R"([])", false, kNone},
      {R"(null)", false, kNone},
      {R"({"voiceWizardDone":true})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughEnabled":false})", false, kNone},
      {R"({"voiceWizardDone":true,"voicePassthroughEnabled":"no"})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughEnabled":true})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voiceMicGateEnabled":false})", false, make({}, {}, true)},
      {R"({"voiceWizardDone":true,"voiceMicGateEnabled":true})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voiceMicGateEnabled":"false"})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"selfMicDeviceId":"usb-1"})", false, make({}, "usb-1", false)},
      {R"({"voiceWizardDone":true,"selfMicDeviceId":""})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"selfMicDeviceId":7})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"Numpad 0","vk":96}})", false, make(96, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"Numpad 0","vk":96}})", true, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"","vk":96}})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"vk":96}})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"K","vk":0}})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"K","vk":1}})", false, make(1, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"K","vk":254}})", false, make(254, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"K","vk":255}})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"K","vk":-3}})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":{"name":"K","vk":96.0}})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voicePassthroughKey":"K"})", false, make({}, {}, false)},
      {R"({"voiceWizardDone":true,"voiceMicGateEnabled":false,"selfMicDeviceId":"m","other":1,
          "voicePassthroughKey":{"name":"F13","vk":124}})", false, make(124, "m", true)},
  };
  // The message names the settings text and whether the key was suppressed, so a failing row can
  // be found.
  for (const auto& c : cases)
    EXPECT_EQ(PassthroughConfig::from_settings(parse(c.settings), c.without_key), c.want)
        << c.settings << (c.without_key ? " without key" : "");
}

// config_from_json takes null as no configuration, an object whose fields may be missing or null,
// or a positional array of key, microphone and always-open where the third element may be left
// off. Unlike the stored settings, the decoder keeps an empty microphone id and checks the key
// only against the u32 range, so 300 and 4294967295 pass here.
TEST(CommandArgument, ObjectsArraysAndNull) {
  const struct {
    const char* arg;
    Config want;
  } cases[] = {
      {R"(null)", kNone},
      {R"({})", make({}, {}, false)},
      {R"({"passthroughVk":96,"micDeviceId":"usb","micAlwaysOpen":true})", make(96, "usb", true)},
      {R"({"passthroughVk":null,"micDeviceId":null})", make({}, {}, false)},
      {R"({"micDeviceId":""})", make({}, "", false)},
      {R"({"passthroughVk":300})", make(300, {}, false)},
      {R"({"passthroughVk":4294967295})", make(4294967295u, {}, false)},
      {R"({"unknown":[1,2],"micAlwaysOpen":false})", make({}, {}, false)},
      {R"([96,null])", make(96, {}, false)},
      {R"([null,"usb",true])", make({}, "usb", true)},
  };
  for (const auto& c : cases) {
    auto got = config_from_json(parse(c.arg));
    // ASSERT stops at the first rejected argument and prints the decoder's message.
    ASSERT_TRUE(got) << c.arg << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
}

// Errors name the rejected value and the expected type. Null is refused for the always-open field
// although the other two fields accept it, also in the third array slot; arrays shorter than two
// report the three-element struct, arrays longer than three report the extra element, and any
// non-null scalar root is refused.
TEST(CommandArgument, DecoderErrors) {
  const struct {
    const char* arg;
    const char* error;
  } cases[] = {
      {R"({"micAlwaysOpen":null})", "invalid type: null, expected a boolean"},
      {R"({"micAlwaysOpen":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"passthroughVk":"96"})", R"(invalid type: string "96", expected u32)"},
      {R"({"passthroughVk":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"passthroughVk":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"passthroughVk":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"passthroughVk":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"micDeviceId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"micDeviceId":{}})", "invalid type: map, expected a string"},
      {R"([96])", "invalid length 1, expected struct PassthroughConfig with 3 elements"},
      {R"([])", "invalid length 0, expected struct PassthroughConfig with 3 elements"},
      {R"([96,null,false,1])", "invalid length 4, expected fewer elements in array"},
      {R"([96,null,null])", "invalid type: null, expected a boolean"},
      {R"(["a",null])", R"(invalid type: string "a", expected u32)"},
      {R"("direct")", R"(invalid type: string "direct", expected struct PassthroughConfig)"},
      {R"(7)", "invalid type: integer `7`, expected struct PassthroughConfig"},
      {R"(false)", "invalid type: boolean `false`, expected struct PassthroughConfig"},
  };
  for (const auto& c : cases) {
    auto got = config_from_json(parse(c.arg));
    ASSERT_FALSE(got) << c.arg;
    // Messages are compared as exact text, so any change of wording in the decoder fails these
    // rows.
    EXPECT_EQ(got.error(), c.error) << c.arg;
  }
}

}  // namespace
}  // namespace tolvex::passthrough
