// The program: one console program with commands (see `velisto-rir-odazazedov help`).

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/loops.hpp"

int main(int argc, char** argv) {
  // Freed memory goes back to the system soon rather than being kept by the allocator for later.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  hub::app::CLI cli{
      .Stdout = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout), std::fflush(stdout); },
      .Stderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); },
  };
  int code = cli.Run(std::vector<std::string>(argv + 1, argv + argc));
  if (hub::app::LoopsLeftBehind() > 0) {
    // A background loop that did not stop in time still uses its services: end without freeing under it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}
