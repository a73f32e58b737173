// Replays the fuzzing corpus of the JSON reader through the fuzz target's own check, so every build exercises
// the inputs fuzzing found interesting without needing clang.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hubtest/temp_dir.hpp"
#include "json_oracle.hpp"

namespace {

TEST(JsonCorpus, EveryInputPassesTheOracle) {
  const std::filesystem::path dir = HUB_JSON_CORPUS_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = hub::testing::ReadAll(entry.path());
    const std::string failure = hub::fuzz::CheckJsonText(text);
    EXPECT_TRUE(failure.empty()) << entry.path().filename() << ": " << failure << "\n  input: " << text;
    ++count;
  }
  EXPECT_GT(count, 0) << "the corpus is empty";
}

}  // namespace
