# cmake -DIN=<PEM bundle> -DOUT=<source> -P embed_roots.cmake: writes the bundle as a C++ array of the cloud
# component (hub::cloud::kCarriedRootsPEM), so the program carries the public root list it was built with.
file(READ "${IN}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time; not to be edited or committed.\n#include <cstddef>\n\nnamespace hub::cloud {\nextern const char kCarriedRootsPEM[];\nextern const std::size_t kCarriedRootsPEMSize;\nconst char kCarriedRootsPEM[] = R\"pem(${pem})pem\";\nconst std::size_t kCarriedRootsPEMSize = sizeof(kCarriedRootsPEM) - 1;\n}  // namespace hub::cloud\n")
file(RENAME "${OUT}.tmp" "${OUT}")
