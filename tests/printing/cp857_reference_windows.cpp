// Code page 857 through Windows' own code page tables.

#include "cp857_reference.hpp"

#include <windows.h>

namespace hub::printing::testing {

namespace {

constexpr UINT kCP857 = 857;

std::wstring wide(const std::string& utf8) {
  wchar_t w[16];
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), w, 16);
  return n > 0 ? std::wstring(w, static_cast<std::size_t>(n)) : std::wstring();
}

// With exact set, similar-looking substitutes are refused and a character the code page lacks
// gives an empty string. Windows accepts neither that flag nor the usedDefault pointer for UTF-8,
// so that direction must pass false.
std::string narrow(UINT cp, const std::wstring& w, bool exact) {
  char out[16];
  BOOL usedDefault = FALSE;
  const int n =
      WideCharToMultiByte(cp, exact ? WC_NO_BEST_FIT_CHARS : 0, w.data(), static_cast<int>(w.size()), out,
                          sizeof out, nullptr, exact ? &usedDefault : nullptr);
  if (n <= 0 || usedDefault) return {};
  return std::string(out, static_cast<std::size_t>(n));
}

}  // namespace

// Input that is not valid UTF-8, or longer than the 16-unit buffer in wide, gives an empty string.
std::string SystemCP857(const std::string& utf8) {
  const std::wstring w = wide(utf8);
  return w.empty() ? std::string() : narrow(kCP857, w, true);
}

std::string SystemCP857Char(unsigned char b) {
  const char in = static_cast<char>(b);
  wchar_t w[4];
  // The flag makes a byte without a character fail instead of turning into a substitute.
  const int n = MultiByteToWideChar(kCP857, MB_ERR_INVALID_CHARS, &in, 1, w, 4);
  if (n <= 0) return {};
  return narrow(CP_UTF8, std::wstring(w, static_cast<std::size_t>(n)), false);
}

}  // namespace hub::printing::testing
