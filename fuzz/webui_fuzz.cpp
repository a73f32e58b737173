// The web UI's path resolver over any decoded request path: whatever it lets through names a file below the
// folder by its text alone — a relative path of non-empty segments, none of them "." or "..", none beginning
// or ending with a dot or ending with a space, none a Windows device name, and no backslash, colon or NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webui/static.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto r = hub::webui::ResolvePath(path);
  (void)hub::webui::ContentType(path);
  if (r.What == hub::webui::Resolved::Kind::NotFound) return 0;
  require(r.Clean.starts_with('/'));
  if (r.What == hub::webui::Resolved::Kind::Index) {
    require(r.Clean == "/" || r.Clean == "/index.html");
    return 0;
  }
  require(r.Clean == "/" + r.Rel);
  require(!r.Rel.empty() && r.Rel.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
  for (std::size_t i = 0; i <= r.Rel.size();) {
    const auto slash = std::min(r.Rel.find('/', i), r.Rel.size());
    const std::string_view seg = std::string_view(r.Rel).substr(i, slash - i);
    require(!seg.empty() && seg.front() != '.' && seg.back() != '.' && seg.back() != ' ');
    require(!hub::webui::IsReservedWindowsName(seg));
    i = slash + 1;
  }
  require(!r.Clean.starts_with("/fonts-fallback/") && r.Clean != "/fonts-fallback");
  return 0;
}
