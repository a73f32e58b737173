// The program: one console program with commands (see `velisto-rir-odazazedov help`).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/loops.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  hub::platform::ReturnFreedMemorySoon();
  hub::platform::UseUTF8Console();
  // Both flushed at each write (a log line is one): Windows' C library buffers standard error too once it is
  // not a console, so a log redirected to a file would show nothing until the program ends.
  hub::app::CLI cli{
      .Stdout = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout), std::fflush(stdout); },
      .Stderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr), std::fflush(stderr); },
  };
  int code = cli.Run(hub::platform::Arguments(argc, argv));
  if (hub::app::LoopsLeftBehind() > 0) {
    // A background loop that did not stop in time still uses its services: end without freeing under it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}
