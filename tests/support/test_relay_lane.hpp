// What the relay-lane tests observe the lane through, all of them the real parts: an application with its
// AppState and an event recorder, a session trace in a fresh folder read back once it is closed, a history
// writer whose file is read back, and a playback handle whose commands the test takes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/playback.hpp"
#include "common/json.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/event_recorder.hpp"
#include "session/history.hpp"
#include "session/trace.hpp"
#include "session/ws_lane.hpp"
#include "state.hpp"

namespace tolvex::testing_relay {

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("relay_lane_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<json::Json> json_lines(const std::filesystem::path& file) {
  std::vector<json::Json> out;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::Json::parse(line));
  return out;
}

struct AppFixture {
  platform::webview::AppHandle app =
      platform::webview::App::create({}, platform::webview::Paths{"/tmp/tolvex-relay-lane/data", "/tmp/tolvex-relay-lane/logs"});
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
  std::unique_ptr<platform::webview::EventRecorder> recorder;

  AppFixture() {
    app->manage(state);
    recorder = std::make_unique<platform::webview::EventRecorder>(app);
  }
  // The payloads of `event` sent to `window`, in order.
  std::vector<std::string> payloads(const std::string& window, const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : recorder->events())
      if (e.target == window && e.name == event) out.push_back(e.payload);
    return out;
  }
  // Every event but "session-state", as "window event payload".
  std::vector<std::string> routed() const {
    std::vector<std::string> out;
    for (const auto& e : recorder->events())
      if (e.name != "session-state") out.push_back(e.target + " " + e.name + " " + e.payload);
    return out;
  }
  state::SessionSnapshot snapshot() const { return state::snapshot(app); }
};

// A real trace writer in a fresh folder; `close` waits for its thread and returns the lines after the meta line.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& name) : dir_(fresh_dir(name)) {
    writer_ = session::trace::TraceWriter::spawn(dir_, json::Json::object());
  }
  session::LaneTrace lane(const std::string& label) const { return {writer_, label}; }
  // Every other holder of the writer must have let go already.
  std::vector<json::Json> close() {
    if (!writer_) return {};
    auto done = writer_->finished();
    writer_.reset();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto lines = json_lines(dir_ / "events.jsonl");
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<session::trace::TraceWriter> writer_;
};

// "stage/kind data" of each line, for comparing with expectations.
inline std::vector<std::string> trace_summary(const std::vector<json::Json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back(l.value("lane", std::string()) + " " + l.value("stage", std::string()) + "/" +
                  l.value("kind", std::string()) + " " + json::dump(l.value("data", json::Json())));
  return out;
}

// A history writer for session `id` in a fresh folder.
struct HistoryCapture {
  explicit HistoryCapture(const std::string& name, const std::string& id = "s1")
      : dir(fresh_dir(name)),
        writer(std::make_shared<session::history::HistoryWriter>(dir, id, 1700000000000, json::Json::object(),
                                                                  "interpreter")) {}
  // The rows after the meta line.
  std::vector<json::Json> rows() const {
    if (!writer->path()) return {};
    auto lines = json_lines(*writer->path());
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  std::filesystem::path dir;
  std::shared_ptr<session::history::HistoryWriter> writer;
};

// A playback handle whose queue the test reads.
struct PlaybackCapture {
  PlaybackCapture() {
    auto [tx, rx] = unbounded_channel<audio::playback::PlaybackCmd>();
    handle.tx = std::move(tx);
    commands = std::move(rx);
  }
  std::vector<audio::playback::PlaybackCmd> take() {
    std::vector<audio::playback::PlaybackCmd> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  audio::playback::PlaybackHandle handle;
  Receiver<audio::playback::PlaybackCmd> commands;
};

}  // namespace tolvex::testing_relay
