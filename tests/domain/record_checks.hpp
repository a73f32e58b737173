#pragma once
// What the record tests share: a JSON text read back into its record, and issues shown one per line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubtest/matchers.hpp"
#include "json/json.hpp"

namespace hub::domain {

// The text decodes (leniently) into a record equal to `want`.
template <class T>
void ExpectReadsBack(const std::string& text, const T& want) {
  T back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(back, want) << "read back as " << json::Write(back);
}

// Issues one per line, "path: message", so a failure shows every issue at a glance.
inline std::string Show(const std::vector<json::Issue>& issues) {
  std::string out;
  for (const auto& i : issues) out += i.Path + ": " + i.Message + "\n";
  return out;
}

}  // namespace hub::domain
