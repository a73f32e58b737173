// The Windows build's place of crash_test.cpp, whose child process is a fork of the test program killed
// with SIGKILL: Windows has neither. The test keeps its name and says why it does not run here.

#include <gtest/gtest.h>

namespace {

TEST(EngineCrash, AcknowledgedCommandsSurviveSigkill) {
  GTEST_SKIP()
      << "the crash test forks the test program and kills the copy with SIGKILL; Windows has neither";
}

}  // namespace
