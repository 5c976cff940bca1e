// The desktop pieces the shell places windows with: monitors as a window sees them, native windows, images
// and the key-value store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/webview/app.hpp"
#include "platform/webview/store.hpp"

namespace tolvex::platform::webview {
namespace {

// Builds a per-test directory under TOLVEX_HOME when it is set and non-empty, otherwise under the
// system temp directory, then "desktop" and the test's name. It removes whatever an earlier run
// left there before creating the directory, so each test starts from an empty one.
std::filesystem::path test_dir() {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* home = std::getenv("TOLVEX_HOME");
  auto dir = std::filesystem::path(home && *home ? home : std::filesystem::temp_directory_path().string()) /
             "desktop" / info->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A window at x = -600 that is 1000 px wide spans -600..400. Left covers -1920..0 and Right covers
// 0..2880, so 600 px fall on Left and 400 on Right. The current monitor is the one with the larger
// overlap.
TEST(WindowMonitors, CurrentIsTheDisplayHoldingMostOfTheWindow) {
  auto app = App::create({}, Paths{test_dir(), test_dir()});
  Display left{"Left", {-1920, 0}, {1920, 1080}, 1.0, false};
  Display right{"Right", {0, 0}, {2880, 1800}, 2.0, true};
  app->set_displays({left, right});
  WindowConfig config;
  config.label = "w";
  config.size = {1000, 100};
  config.position = Position{-600, 10};
  auto w = *app->create_window(config);
  EXPECT_EQ(*w->current_monitor(), left);  // 600 px on the left, 400 on the right
  // At x = -300 the window spans -300..700, which puts 300 px on Left and 700 on Right, so Right
  // now wins.
  ASSERT_TRUE(w->set_position({-300, 10}));
  EXPECT_EQ(*w->current_monitor(), right);
  // At x = -5000 the window spans -5000..-4000 and touches neither display, so the current monitor
  // is empty rather than an error.
  ASSERT_TRUE(w->set_position({-5000, 10}));
  EXPECT_EQ(*w->current_monitor(), std::nullopt);
  EXPECT_EQ(w->available_monitors()->size(), 2u);
  // Right is the display built with the trailing flag set, and that is the one reported as
  // primary.
  EXPECT_EQ(*w->primary_monitor(), right);

  // Failing only the Primary query leaves the monitor list working, as the next two checks show.
  app->fail_display_query(App::DisplayQuery::Primary, "no primary");
  EXPECT_EQ(w->primary_monitor().error(), "no primary");
  EXPECT_TRUE(w->available_monitors());
  // A window whose calls are failed reports its own message even for the monitor list.
  w->fail_calls("gone");
  EXPECT_EQ(w->available_monitors().error(), "gone");
  // For Right the result equals its frame: origin 0,0 and size 2880x1800.
  EXPECT_EQ(right.work_area_or_frame(), (Rect{0, 0, 2880, 1800}));
}

TEST(NativeWindow, LevelFollowsAlwaysOnTopAndCanBeDetached) {
  auto app = App::create({}, Paths{test_dir(), test_dir()});
  WindowConfig config;
  config.label = "w";
  config.always_on_top = true;
  auto w = *app->create_window(config);
  // The native window's level tracks always_on_top. It is kFloatingWindowLevel while set and 0
  // once cleared.
  EXPECT_EQ((*w->ns_window())->level(), kFloatingWindowLevel);
  ASSERT_TRUE(w->set_always_on_top(false));
  EXPECT_EQ((*w->ns_window())->level(), 0);
  // After detaching, ns_window still succeeds but yields a null pointer.
  w->detach_native_window();
  EXPECT_EQ(*w->ns_window(), nullptr);
}

TEST(ImageFromPng, StructureIsChecked) {
  // 1 x 1 RGBA PNG.
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x60, 0x60, 0xf8, 0x0f, 0x00, 0x01, 0x04, 0x01, 0x00,
      0x80, 0xbb, 0xd1, 0x5b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = Image::from_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->height, 1u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "Format error decoding Png: invalid PNG signature"},
      {"cut short", {png.begin(), png.begin() + 40}, "Format error decoding Png: unexpected end of data"},
      {"bad checksum", [&] { auto b = png; b[20] ^= 1; return b; }(), "Format error decoding Png: CRC error"},
      {"no end", {png.begin(), png.end() - 12}, "Format error decoding Png: unexpected end of data"},
  };
  // Every broken input is refused with its own decoder message. "cut short" keeps the first 40
  // bytes, "no end" drops the trailing 12, and "bad checksum" flips one bit while keeping the
  // length.
  for (auto& c : cases) EXPECT_EQ(Image::from_png(c.bytes).error(), c.error) << c.what;
}

TEST(KeyValueStore, KeepsTopLevelKeysAndSavesThemWhole) {
  auto dir = test_dir();
  auto app = App::create({}, Paths{dir / "data", dir / "logs"});
  auto store = app->store("settings.json");
  ASSERT_TRUE(store);
  // A second request for the same file name gives an object with the same path.
  EXPECT_EQ((*app->store("settings.json"))->path(), (*store)->path()) << "one object per file";
  EXPECT_FALSE((*store)->get("cardVisible"));
  (*store)->set("cardVisible", false);
  (*store)->set("settings", json::Json{{"xPct", 20}});
  ASSERT_TRUE((*store)->save());
  std::ifstream in(dir / "data" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file holds compact JSON with both top-level keys written out in full.
  EXPECT_EQ(text, R"({"cardVisible":false,"settings":{"xPct":20}})");

  // Opening the saved file directly reads back the value that was set.
  auto reopened = Store::open(dir / "data" / "settings.json");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->get("cardVisible"), json::Json(false));

  (*store)->fail_saves("disk full");
  // After fail_saves, save reports the injected message.
  EXPECT_EQ((*store)->save().error(), "disk full");
  app->fail_store_open("store unavailable");
  // After fail_store_open, the app's store lookup fails as well, even for a file that already has
  // an object.
  EXPECT_EQ(app->store("settings.json").error(), "store unavailable");

  std::ofstream(dir / "bad.json") << "[1]";
  // A top-level array is refused. The message names the file by its file name only.
  EXPECT_EQ(Store::open(dir / "bad.json").error(), "failed to parse store bad.json: not a JSON object");
}

}  // namespace
}  // namespace tolvex::platform::webview
