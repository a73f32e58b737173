#include "platform/time.hpp"

namespace hub::platform {

bool LocalCalendar(std::time_t t, std::tm& out) {
  return localtime_s(&out, &t) == 0;
}

}  // namespace hub::platform
