#pragma once
// The VFS a copy's target is written through: SQLite's default VFS, except that the copy's database file is
// flushed to the disk every kCopyFlushStep bytes written. VACUUM INTO leaves the flush of what it wrote to
// its commit, so a copy of a large database would otherwise hand the disk a whole copy's worth of dirty pages
// at once: while that flush runs, every commit of the live database waits behind it for its own short flush.
// Flushed in steps, the disk never holds more than a step of the copy unwritten, and the last flush is short.
// It changes no guarantee: a file is only ever flushed more often.

#include <cstdint>
#include <string>

namespace hub::store {

inline constexpr std::int64_t kCopyFlushStep = std::int64_t{4} << 20;

// The name of the VFS over the process's default VFS as it is now, registered on first use (never as the
// default); for a copy's "file:" URI ("?vfs=…").
std::string CopyVFS();

}  // namespace hub::store
