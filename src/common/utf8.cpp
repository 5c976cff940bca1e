/*
 * Checks UTF-8 one sequence at a time. valid and lossy both walk the text with sequence, which
 * returns either a complete length to consume or a broken prefix length to skip.
 */
#include "common/utf8.hpp"

namespace tolvex::utf8 {

int sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  int len = 0;
  // The second-byte bounds tighten after E0, ED, F0 and F4 to exclude overlong forms, surrogates
  // and values above the Unicode range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and a stray continuation byte each count as a one-byte broken prefix.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // Example: text ending in E2 82 returns -2, so lossy writes one replacement character and
    // skips both bytes.
    if (i + k >= s.size()) return -k;
    auto ck = static_cast<unsigned char>(s[i + k]);
    bool good = k == 1 ? (ck >= lo && ck <= hi) : (ck >= 0x80 && ck <= 0xBF);
    if (!good) return -k;
  }
  return len;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int n = sequence(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    int n = sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace tolvex::utf8
