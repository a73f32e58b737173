#include "platform/time.hpp"

#include <iomanip>
#include <locale>
#include <sstream>

namespace hub::platform {

bool LocalCalendar(std::time_t t, std::tm& out) {
  return localtime_s(&out, &t) == 0;
}

bool UtcCalendar(std::time_t t, std::tm& out) {
  return gmtime_s(&out, &t) == 0;
}

std::int64_t UtcSeconds(std::tm tm) {
  return static_cast<std::int64_t>(_mkgmtime64(&tm));
}

bool ParseTime(const std::string& text, const char* format, std::tm& out) {
  // The C library of Windows has no strptime; the C++ library reads the same conversions.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&out, format);
  if (in.fail()) return false;
  in.peek();
  return in.eof();
}

}  // namespace hub::platform
