#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/panic.hpp"

int main(int argc, char** argv) {
  // Test output stays readable; tests that check log lines install a capture sink.
  tolvex::log::set_stdout_enabled(false);
  tolvex::install_terminate_handler();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
