#pragma once
// Headless Chromium (Debian's package) driven over the DevTools protocol, for tests of what the hub serves to
// a real browser. The browser is started for one test with a fresh profile, reaches only loopback (every
// other host resolves to nothing and goes to a dead proxy), and is ended with its process when the object
// ends.
//
//   Browser b;
//   b.Open("http://127.0.0.1:" + port + "/kurulum");
//   EXPECT_EQ(b.Eval("document.title"), "\"Velisto Dava kurulumu\"");

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace hub::testing {

// How long WaitFor waits for a page's condition: it returns as soon as the condition holds, so only a fault
// reaches this, never a loaded machine.
inline constexpr std::chrono::seconds kPageEventLimit{60};

class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Navigates the page and waits for its load to complete.
  void Open(std::string_view url);
  // The value of a JavaScript expression as JSON text; a promise is awaited. Throws with the exception's
  // text when the expression throws.
  std::string Eval(std::string_view expression);
  // Evaluates the expression until it is true (JSON "true") or the limit passes.
  bool WaitFor(std::string_view expression, std::chrono::milliseconds limit = kPageEventLimit);
  // A PNG screenshot of the page, written to the file.
  void Screenshot(const std::filesystem::path& file);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The folder where browser tests keep what a person would look at (screenshots).
std::filesystem::path TestOutputDir();

}  // namespace hub::testing
