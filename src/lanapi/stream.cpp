/*
 * Supplies the default ways of answering through a Stream: a body source copied out in 32 KiB
 * pieces, and a whole answer held in one string.
 */
#include "lanapi/stream.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace hub::lanapi {

bool Stream::Send(std::shared_ptr<BodySource> rest) {
  std::array<char, 32 * 1024> buf;
  for (std::uint64_t left = rest->Size(); left > 0;) {
    const auto n = rest->Read(std::span(buf.data(), std::min<std::uint64_t>(left, buf.size())));
    // A source that ends before its announced size counts as broken off, just like a failed read.
    if (!n || *n == 0 || !Write(std::string_view(buf.data(), *n))) return false;
    left -= *n;
  }
  return true;
}

void SendWhole(Stream& s, int status, Headers fields, std::string_view body) {
  fields.Set("Content-Length", std::to_string(body.size()));
  if (s.Start(status, fields)) s.Write(body);
}

}  // namespace hub::lanapi
