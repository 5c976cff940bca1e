// Errors are values: every fallible operation returns Result<T> whose error is the system's own text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvex {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace tolvex
