#pragma once
// Sets and removes environment variables of the test process (setenv on POSIX, _putenv_s on Windows; CMake
// picks the file).

#include <string>

namespace hub::testing {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace hub::testing
