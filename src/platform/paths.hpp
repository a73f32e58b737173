#pragma once
// The hub keeps every path as UTF-8 text (settings, SQLite, logs). std::filesystem::path made from a narrow
// string reads it in the process's code page, which on Windows is the ANSI one: a folder named with Turkish
// letters would become another folder. Every conversion between path text and std::filesystem::path goes
// through these two, which read and write UTF-8 on every system (on POSIX the bytes pass unchanged).

#include <filesystem>
#include <string>
#include <string_view>

namespace hub::platform {

// The path that UTF-8 text names.
std::filesystem::path PathFromUTF8(std::string_view utf8);

// The path's text in UTF-8.
std::string PathToUTF8(const std::filesystem::path& path);

}  // namespace hub::platform
