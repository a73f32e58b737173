/*
 * Changes the test process's environment with setenv and unsetenv; setting a variable replaces its
 * old value.
 */
#include "hubtest/env.hpp"

#include <cstdlib>

namespace hub::testing {

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

}  // namespace hub::testing
