/*
 * Checks the exact wire bytes of the relay protocol helpers. Outgoing JSON messages come out
 * compact with keys sorted by byte order. `strip_takeover` rewrites a start message only when it
 * finds something to remove. Inbound pong, error and metrics JSON is accepted only in strictly
 * typed shapes. Binary audio frames carry a 12-byte little-endian header, and speech frames have a
 * fixed 12-byte prefix followed by 16-bit samples. Every expectation compares whole strings or
 * byte vectors, so any change in field order or width shows up.
 */
#include "session/ws.hpp"

#include <gtest/gtest.h>

namespace tolvex::session::ws {
namespace {

using json::Json;

// "Zeta" sorts before "audio" because uppercase letters come before lowercase in byte order, and
// keys inside nested objects are sorted the same way.
TEST(RelayMessages, CoreMessagesAreCompactWithKeysInByteOrder) {
  auto config = Json::parse(R"({"sessionId":"s1","audio":{"source":"mock","codec":"opus"},"Zeta":1})");
  EXPECT_EQ(session_start_message(config),
            R"({"config":{"Zeta":1,"audio":{"codec":"opus","source":"mock"},"sessionId":"s1"},"type":"session.start"})");
  EXPECT_EQ(ping_message(1700000000123), R"({"t":1700000000123,"type":"ping"})");
  // 4294967295 is the largest 32-bit unsigned value and must appear in full, with no sign wrap.
  EXPECT_EQ(voice_drop_message("v-1", 4294967295u), R"({"sessionId":"v-1","type":"voice.drop","utteranceId":4294967295})");
  EXPECT_EQ(voice_cancel_message("v-1"), R"({"sessionId":"v-1","type":"voice.cancel"})");
  EXPECT_EQ(session_stop_message("s1"), R"({"sessionId":"s1","type":"session.stop"})");
}

// Input with no takeover key comes back byte for byte. Once a key is removed, the remainder is
// re-serialized compactly with sorted keys, so the nested "b" object is reordered too.
TEST(RelayMessages, StripTakeover) {
  std::string plain = R"({"config":{"sessionId":"s"},"type":"session.start"})";
  EXPECT_EQ(strip_takeover(plain), plain);
  std::string spaced = R"({ "type": "session.start", "config": {"sessionId": "s"} })";
  EXPECT_EQ(strip_takeover(spaced), spaced);  // unchanged bytes, not rewritten
  EXPECT_EQ(strip_takeover(R"({ "type":"session.start","config":{"takeover":true, "sessionId":"s","b":{"y":1,"x":2}}})"),
            R"({"config":{"b":{"x":2,"y":1},"sessionId":"s"},"type":"session.start"})");
  // A "takeover" string value does not count, because config must be an object holding the key.
  EXPECT_EQ(strip_takeover(R"({"config":"takeover"})"), R"({"config":"takeover"})");
  // Text that does not parse passes through untouched instead of failing.
  EXPECT_EQ(strip_takeover("not json {"), "not json {");
}

TEST(RelayMessages, Pong) {
  // A negative serverTimeMs is dropped to nullopt, but the pong itself is still accepted.
  EXPECT_EQ(parse_pong(R"({"type":"pong","t":12})"), (Pong{12, std::nullopt}));
  EXPECT_EQ(parse_pong(R"({"type":"pong","t":12,"serverTimeMs":99})"), (Pong{12, 99}));
  EXPECT_EQ(parse_pong(R"({"type":"pong","t":12,"serverTimeMs":-4})"), (Pong{12, std::nullopt}));

  // The input is padded with spaces before the closing brace so it stays valid JSON: 96 bytes
  // parses and 97 is rejected, which puts the size cap at exactly 96.
  std::string at_limit = R"({"type":"pong","t":12})";
  at_limit.insert(at_limit.size() - 1, std::string(96 - at_limit.size(), ' '));
  ASSERT_EQ(at_limit.size(), 96u);
  EXPECT_TRUE(parse_pong(at_limit));
  std::string over = R"({"type":"pong","t":12})";
  over.insert(over.size() - 1, std::string(97 - over.size(), ' '));
  EXPECT_FALSE(parse_pong(over));

  // The t field must be a non-negative integer and "pong" must be the type field itself, so a
  // match on "pong" anywhere in the text, or in an array, is not enough.
  for (const char* not_pong : {R"({"type":"pong","t":-1})", R"({"type":"pong","t":1.5})", R"({"type":"pong"})",
                               R"({"type": "ping","t":1,"x":"pong"})", R"(["pong"])", R"({"type":"pong","t":"1"})"})
    EXPECT_FALSE(parse_pong(not_pong)) << not_pong;
}

TEST(RelayMessages, UnrecoverableError) {
  // Only session.error with recoverable set to the boolean false yields an error. A missing or
  // string recoverable counts as recoverable, and a non-string code or message falls back to an
  // empty code and the default message.
  auto check = [](const char* text) { return unrecoverable_error(Json::parse(text)); };
  EXPECT_FALSE(check(R"({"type":"session.error","recoverable":true,"code":"x"})"));
  EXPECT_FALSE(check(R"({"type":"session.error","code":"x"})"));
  EXPECT_FALSE(check(R"({"type":"session.error","recoverable":"false"})"));
  EXPECT_FALSE(check(R"({"type":"caption.update","recoverable":false})"));
  EXPECT_EQ(check(R"({"type":"session.error","recoverable":false})"), (RelayError{"", "relay rejected the session"}));
  EXPECT_EQ(check(R"({"type":"session.error","recoverable":false,"code":"idle_auto_pause","message":"idle"})"),
            (RelayError{"idle_auto_pause", "idle"}));
  EXPECT_EQ(check(R"({"type":"session.error","recoverable":false,"code":5,"message":null})"),
            (RelayError{"", "relay rejected the session"}));
  EXPECT_TRUE(ends_session_orderly("idle_auto_pause"));
  EXPECT_FALSE(ends_session_orderly("quota_exceeded"));
}

// sessionId must be a string equal to the expected one, so the number 1 does not match "1", and
// only session.metrics can confirm.
TEST(RelayMessages, MetricsConfirmOnlyTheirOwnSession) {
  EXPECT_TRUE(confirms_session(Json::parse(R"({"type":"session.metrics","sessionId":"s1"})"), "s1"));
  EXPECT_FALSE(confirms_session(Json::parse(R"({"type":"session.metrics","sessionId":"s2"})"), "s1"));
  EXPECT_FALSE(confirms_session(Json::parse(R"({"type":"session.metrics","sessionId":1})"), "1"));
  EXPECT_FALSE(confirms_session(Json::parse(R"({"type":"caption.update","sessionId":"s1"})"), "s1"));
}

TEST(AudioFrames, HeaderLayoutAndDurations) {
  std::vector<std::uint8_t> payload(640, 0xAB);
  // The header is the first argument as 4 little-endian bytes, then the second as 8 little-endian
  // bytes: 640 + 12 = 652.
  auto frame = audio_frame(0x01020304, 0x1122334455667788ull, payload);
  ASSERT_EQ(frame.size(), 652u);
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 12)),
            (std::vector<std::uint8_t>{4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  // UINT64_MAX is clamped so the top byte reads 0x7F and the low byte 0xFF, i.e.
  // 0x7FFFFFFFFFFFFFFF.
  auto clamped = audio_frame(0, UINT64_MAX, {});
  EXPECT_EQ(clamped[11], 0x7F);
  EXPECT_EQ(clamped[4], 0xFF);

  // With the flag false, the duration is the payload after the 12-byte header at 32 bytes per ms,
  // floored: 640 → 20, 63 → 1, and anything shorter than the header gives 0. With the flag true it
  // is a fixed 60 whatever the size.
  EXPECT_EQ(frame_duration_ms(false, frame.size()), 20u);
  EXPECT_EQ(frame_duration_ms(true, 5), 60u);
  EXPECT_EQ(frame_duration_ms(true, 4012), 60u);
  EXPECT_EQ(frame_duration_ms(false, 11), 0u);
  EXPECT_EQ(frame_duration_ms(false, 12 + 63), 1u);
}

TEST(SpeechFrames, WellFormedAndMalformed) {
  // Byte 0 is the kind (1) and byte 1 the last flag. Bytes 4–7 give utterance id 7 and bytes 8–11
  // give sequence 2, both little-endian.
  std::vector<std::uint8_t> empty_chunk{1, 1, 9, 9, 7, 0, 0, 0, 2, 0, 0, 0};
  auto parsed = parse_speech_frame(empty_chunk);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->samples.empty());
  EXPECT_TRUE(parsed->last);
  EXPECT_EQ(parsed->utterance_id, 7u);
  EXPECT_EQ(parsed->sequence, 2u);

  auto with_samples = empty_chunk;
  with_samples[1] = 0;
  // Little-endian int16 pairs: FF 7F → 32767, 00 80 → -32768, FE FF → -2.
  with_samples.insert(with_samples.end(), {0xFF, 0x7F, 0x00, 0x80, 0xFE, 0xFF});
  parsed = parse_speech_frame(with_samples);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->last);
  EXPECT_EQ(parsed->samples, (std::vector<std::int16_t>{32767, -32768, -2}));

  auto odd = empty_chunk;
  odd.push_back(0);
  auto wrong_kind = empty_chunk;
  wrong_kind[0] = 2;
  std::vector<std::uint8_t> short_frame(10, 1);
  // An odd sample byte count, a kind byte other than 1, and anything under 12 bytes are each
  // malformed.
  for (auto& bad : {odd, wrong_kind, short_frame}) EXPECT_FALSE(speech_frame_well_formed(bad));
}

}  // namespace
}  // namespace tolvex::session::ws
