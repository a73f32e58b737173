// Included ahead of every C++ file of the ThreadSanitizer build (CMakeLists.txt). GCC warns (-Wtsan) at each
// std::atomic_thread_fence, which ThreadSanitizer does not model. Boost.Asio's handler blocks
// (std_fenced_block) hold the only fences the hub compiles; their ordering rests on Asio's mutexes, which the
// sanitizer does see, so the warning says nothing there. It is turned off for Asio's header alone: <atomic>
// comes first, outside the pragma, and a fence anywhere else, in the hub's own code too, still warns.
#pragma once

#include <atomic>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/detail/std_fenced_block.hpp>
#pragma GCC diagnostic pop
