// Code page 857 through glibc's iconv.

#include "cp857_reference.hpp"

#include <iconv.h>

namespace hub::printing::testing {

namespace {

// Converts the whole input in one call. The 16-byte buffer suits the single characters the tests
// pass; longer output makes iconv fail.
std::string convert(const char* to, const char* from, std::string in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  char out[16] = {};
  char* ip = in.data();
  char* op = out;
  std::size_t il = in.size(), ol = sizeof out;
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // A character the target lacks ends here too, so callers see an empty string for it, as for an
  // unavailable converter.
  if (r == static_cast<std::size_t>(-1)) return {};
  return std::string(out, static_cast<std::size_t>(op - out));
}

}  // namespace

std::string SystemCP857(const std::string& utf8) {
  return convert("CP857", "UTF-8", utf8);
}

std::string SystemCP857Char(unsigned char b) {
  return convert("UTF-8", "CP857", std::string(1, static_cast<char>(b)));
}

}  // namespace hub::printing::testing
