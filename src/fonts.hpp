// Caption fonts for Chinese, Japanese and Korean: one file per language, downloaded on demand from the maker's
// download host, checked against the fixed table's size and SHA-256 digest, cached in the local data folder
// and handed to the pages as bytes. Ensures of one language are serialised by its lock in `FontState`; the
// commands run on the async runtime and move file and network work to the fonts' blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_mutex.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::fonts {

struct CaptionFont {
  std::string_view lang;    // the code the commands accept
  std::string_view file;    // the cache file's name
  std::string_view url;     // the full address on the download host
  std::string_view sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;   // the exact file length in bytes
};

using FontTable = std::array<CaptionFont, 4>;

// The digests below belong to the published font files and travel with them; this build does not have them.
// Each placeholder is a value no file hashes to, so every download fails verification (and nothing is cached)
// until the release's digests are filled in.
inline constexpr FontTable CAPTION_FONTS = {{
    {"zh-CN", "SourceHanSansCN-VF.otf.woff2", "https://downloads.tolvex.im/fonts/v1/SourceHanSansCN-VF.otf.woff2",
     "0000000000000000000000000000000000000000000000000000000000000000", 7'995'716},
    {"zh-TW", "SourceHanSansTW-VF.otf.woff2", "https://downloads.tolvex.im/fonts/v1/SourceHanSansTW-VF.otf.woff2",
     "0000000000000000000000000000000000000000000000000000000000000000", 5'396'172},
    {"ja", "SourceHanSansJP-VF.otf.woff2", "https://downloads.tolvex.im/fonts/v1/SourceHanSansJP-VF.otf.woff2",
     "0000000000000000000000000000000000000000000000000000000000000000", 4'294'516},
    {"ko", "SourceHanSansKR-VF.otf.woff2", "https://downloads.tolvex.im/fonts/v1/SourceHanSansKR-VF.otf.woff2",
     "0000000000000000000000000000000000000000000000000000000000000000", 3'632'688},
}};

// One lock per table position; the application registers it at start.
struct FontState {
  FontState();
  std::array<std::shared_ptr<AsyncMutex<std::monostate>>, 4> locks;
};

// --- the pages' commands. `table` is CAPTION_FONTS in the program; tests point it at their own server.
// Null once the font is cached. Errors: "unknown caption font lang: {}", "no app local data dir: {}", the
// download's texts.
boost::asio::awaitable<Status> ensure_caption_font(platform::webview::AppHandle app, std::string lang,
                                                   std::optional<bool> force,
                                                   const FontTable& table = CAPTION_FONTS);
// The cached file's bytes, answered as a raw binary result.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_caption_font(platform::webview::AppHandle app,
                                                                            std::string lang,
                                                                            const FontTable& table = CAPTION_FONTS);

// --- the pieces.
// The cache path: the folder "fonts" of the local data folder joined with `file`.
Result<std::filesystem::path> font_path(const platform::webview::App& app, const CaptionFont& font);
std::string sha256_hex(std::span<const unsigned char, 32> digest);
// Downloads `font` into `cache_path`, streaming the body through the size and digest checks into a
// temporary file that is renamed over the cache path only once it verified. Blocks the calling thread.
Status download(const CaptionFont& font, const std::filesystem::path& cache_path);

}  // namespace tolvex::fonts
