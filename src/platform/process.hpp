#pragma once
// What the running program knows of itself from the system.

#include <string>

#include "platform/fileio.hpp"

namespace hub::platform {

// The full path of the running program's file, in UTF-8.
SysResult<std::string> ExecutablePath();

// Freed memory goes back to the system soon rather than being kept by the allocator for later (glibc keeps
// up to 1 MiB; Windows' heap needs no telling).
void ReturnFreedMemorySoon();

// The running process's id.
long ProcessID();

}  // namespace hub::platform
