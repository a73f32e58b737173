#pragma once
// Code page 857 as the system's own converter knows it (glibc's iconv, or Windows' code page tables), a
// reference independent of the hub's table. CMake picks the file behind it.

#include <string>

namespace hub::printing::testing {

// The code page 857 bytes of UTF-8 text; empty when the code page lacks one of its characters.
std::string SystemCP857(const std::string& utf8);
// One byte of code page 857 as UTF-8; empty when the code page has no character for it.
std::string SystemCP857Char(unsigned char b);

}  // namespace hub::printing::testing
