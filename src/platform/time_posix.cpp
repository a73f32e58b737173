#include "platform/time.hpp"

namespace hub::platform {

bool LocalCalendar(std::time_t t, std::tm& out) {
  return localtime_r(&t, &out) != nullptr;
}

}  // namespace hub::platform
