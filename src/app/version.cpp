/*
 * Builds the version texts from compile-time macros, with fixed fallbacks where a macro is missing
 * or empty.
 */
#include "app/version.hpp"

#include <fmt/format.h>

namespace hub::app {

std::string_view VersionText() {
#ifdef HUB_VERSION
  std::string_view v = HUB_VERSION;
  if (!v.empty()) return v;
#endif
  return "0.0.0-dev";
}

std::string BuildID() {
#if defined(__clang__)
  // Clang is tested first because it usually defines __GNUC__ too and would pass for gcc.
  return fmt::format("clang{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string VersionLine() {
  return fmt::format("rir-odazazedov {} ({} {}/{})", VersionText(), BuildID(), kOSWord, kArchWord);
}

}  // namespace hub::app
