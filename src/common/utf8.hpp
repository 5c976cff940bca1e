// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) for text from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::utf8 {

// Length of the well-formed sequence at `i`, or minus the length of the broken prefix found there.
int sequence(std::string_view s, std::size_t i);
bool valid(std::string_view s);
// Every broken sequence becomes one U+FFFD.
std::string lossy(std::string_view s);

}  // namespace tolvex::utf8
