#pragma once
// The computer's own calendar, as the C library keeps it.

#include <ctime>

namespace hub::platform {

// The local calendar time of t (localtime_r on POSIX, localtime_s on Windows); false when t has none.
bool LocalCalendar(std::time_t t, std::tm& out);

}  // namespace hub::platform
