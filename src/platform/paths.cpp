/*
 * Converts between UTF-8 text and std::filesystem::path by way of char8_t, the character type
 * whose text the library takes as UTF-8.
 */
#include "platform/paths.hpp"

namespace hub::platform {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathToUTF8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace hub::platform
