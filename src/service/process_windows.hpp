#pragma once
// Running a system program to its end on Windows: with its window hidden, its command line passed as it
// stands, and its standard output and standard error collected together through one pipe.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hub::service {

struct ProgramRun {
  std::string Output;         // standard output and error as they came, as UTF-8, surrounding white space cut
  base::Result<void> Status;  // it could not start, or it ended with a non-zero exit code
};

// programPath is the program file itself (never looked up on the search path); commandLine is the whole
// command line the program receives, its own path first, unchanged.
ProgramRun runProgram(std::string_view programPath, std::string_view commandLine);

}  // namespace hub::service
