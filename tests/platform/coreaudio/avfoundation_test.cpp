/*
 * Tests microphone permission requests through AVCaptureDevice. The control hooks set the starting
 * authorization status and the answer a user gives to a prompt. The table checks that settled
 * states call back at once without prompting, that NotDetermined prompts and records the answer,
 * and that an open prompt makes no call. The later steps check that several open prompts settle
 * together on one answer, and that dropped prompts never call back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/avfoundation/capture_device.hpp"

namespace tolvex::platform::avfoundation {
namespace {

TEST(MicPermission, RequestFollowsTheStateAndTheUsersAnswer) {
  struct Case {
    const char* what;
    AVAuthorizationStatus start;
    // nullopt means no answer is given, so the prompt stays open.
    std::optional<bool> answer;
    std::vector<bool> want_calls;
    AVAuthorizationStatus after;
  } cases[] = {
      {"authorized answers at once", AVAuthorizationStatus::Authorized, false, {true}, AVAuthorizationStatus::Authorized},
      {"denied answers at once", AVAuthorizationStatus::Denied, true, {false}, AVAuthorizationStatus::Denied},
      {"restricted never prompts", AVAuthorizationStatus::Restricted, true, {false}, AVAuthorizationStatus::Restricted},
      {"prompt granted", AVAuthorizationStatus::NotDetermined, true, {true}, AVAuthorizationStatus::Authorized},
      {"prompt refused", AVAuthorizationStatus::NotDetermined, false, {false}, AVAuthorizationStatus::Denied},
      {"prompt left open", AVAuthorizationStatus::NotDetermined, std::nullopt, {}, AVAuthorizationStatus::NotDetermined},
  };
  for (auto& c : cases) {
    // Each case resets first, so a status or prompt left by the previous case cannot carry over.
    control::reset();
    control::set_authorization_status(c.start);
    control::set_prompt_answer(c.answer);
    std::vector<bool> calls;
    AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [&](bool granted) { calls.push_back(granted); });
    EXPECT_EQ(calls, c.want_calls) << c.what;
    EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), c.after) << c.what;
  }

  // An open prompt settles when the user answers; a dropped one never calls back.
  control::reset();
  std::vector<bool> calls;
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [&](bool g) { calls.push_back(g); });
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [&](bool g) { calls.push_back(g); });
  // Each request while undetermined opens its own prompt, so one answer settles both and each
  // callback gets true.
  EXPECT_EQ(control::open_prompts(), 2u);
  control::answer_prompt(true);
  EXPECT_EQ(calls, (std::vector<bool>{true, true}));
  EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), AVAuthorizationStatus::Authorized);

  control::reset();
  calls.clear();
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [&](bool g) { calls.push_back(g); });
  // After the prompts are dropped, a later answer reaches no callback and the status stays
  // NotDetermined.
  control::drop_prompts();
  control::answer_prompt(true);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), AVAuthorizationStatus::NotDetermined);
  // Resets again so later tests start from an undetermined status with no prompts.
  control::reset();
}

}  // namespace
}  // namespace tolvex::platform::avfoundation
