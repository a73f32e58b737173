#pragma once
// A file system that cannot lock, as some network shares are: while a LocksRefused lives, the system refuses
// every lock of the byte that marks a file as being written (platform::File::MarkInUse) and every question
// about it, with ENOLCK, as such a share answers. Nothing where the test cannot stand between the hub and its
// system calls (Windows): Active() is then false and the caller skips.

namespace hub::backup::testing {

class LocksRefused {
 public:
  LocksRefused();
  ~LocksRefused();
  LocksRefused(const LocksRefused&) = delete;
  LocksRefused& operator=(const LocksRefused&) = delete;
  bool Active() const;
};

}  // namespace hub::backup::testing
