// Microphone permission: the authorization state of the audio media type and the request that may show the
// system prompt. The state is kept by this process and set through the control functions below (the user's
// answer to the prompt). Any thread may call; completion handlers run on the thread that settles the request.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace tolvex::platform::avfoundation {

enum class AVAuthorizationStatus : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
enum class AVMediaType { Audio, Video };
inline constexpr AVMediaType AVMediaTypeAudio = AVMediaType::Audio;

namespace AVCaptureDevice {
AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType type);
// Determined already: the handler runs at once with whether access is authorized. Not determined: the prompt
// shows and the handler runs when the user answers (control::answer_prompt).
void requestAccessForMediaType(AVMediaType type, std::function<void(bool granted)> completion_handler);
}  // namespace AVCaptureDevice

namespace control {
void set_authorization_status(AVAuthorizationStatus status);
// How the "user" answers future prompts: grant, deny, or none to leave them open.
void set_prompt_answer(std::optional<bool> granted);
// Answers the open prompts: the state becomes Authorized or Denied and every waiting handler runs.
void answer_prompt(bool granted);
// Closes the open prompts without an answer; their handlers are dropped uncalled.
void drop_prompts();
std::size_t open_prompts();
// Not determined, prompts left open, nothing waiting.
void reset();
}  // namespace control

}  // namespace tolvex::platform::avfoundation
