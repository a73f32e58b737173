#pragma once
// What the running program knows of itself from the system.

#include <string>
#include <string_view>
#include <vector>

#include "platform/fileio.hpp"

namespace hub::platform {

// The full path of the running program's file, in UTF-8.
SysResult<std::string> ExecutablePath();

// Freed memory goes back to the system soon rather than being kept by the allocator for later (glibc keeps
// up to 1 MiB; Windows' heap needs no telling).
void ReturnFreedMemorySoon();
// Gives the memory the allocator holds free back to the system now, from every arena (glibc's malloc_trim;
// Windows' heap decommits on its own).
void ReturnFreedMemoryNow();

// The calling thread, once woken, waits for a free CPU rather than taking one from the thread that woke it
// (Linux: the batch policy; Windows: no priority boost on waking). For threads that only pass work on: a
// command that wakes one under a lock keeps its CPU, and the lock, until it has finished.
void RunWhenWokenWithoutPreempting();

// The program's arguments after its name, in UTF-8 (on Windows read from the wide command line: argv holds
// them in the ANSI code page, where a folder with Turkish letters becomes another folder).
std::vector<std::string> Arguments(int argc, char** argv);

// An environment variable's value in UTF-8; empty when it is not set.
std::string Environment(std::string_view name);

// Makes the console show the program's UTF-8 output as such (Windows; the terminal's own setting on POSIX).
void UseUTF8Console();

// The running process's id.
long ProcessID();

}  // namespace hub::platform
