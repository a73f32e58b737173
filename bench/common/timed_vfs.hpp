#pragma once
// A VFS over SQLite's default one that times what a commit waits for, installed as the process's default so
// that every connection opened afterwards (the engine's, the store's, a raw one) goes through it:
//
//   - every xSync: how many and how long (the disk's flushes, in a commit and in a checkpoint);
//   - the WAL's write lock (lock 0 of the shared memory), which a writer holds from BEGIN IMMEDIATE to the
//   end
//     of its COMMIT: the write transaction's span;
//   - the WAL's checkpoint lock (lock 1), which a checkpoint holds while it copies the log into the file.
//
// With a sync floor, each sync lasts at least that long: the real flush, then a sleep for the rest, as a slow
// disk would take. The tallies are summed over every file and thread; take differences around what you
// measure.

#include <chrono>
#include <cstdint>

namespace hub::bench {

struct VfsTally {
  std::uint64_t Syncs = 0;
  std::chrono::nanoseconds SyncTime{};
  std::uint64_t Transactions = 0;            // write locks released
  std::chrono::nanoseconds WriteLockTime{};  // summed over the write transactions
  std::uint64_t Checkpoints = 0;
  std::chrono::nanoseconds CheckpointTime{};

  VfsTally operator-(const VfsTally& o) const {
    return {Syncs - o.Syncs,
            SyncTime - o.SyncTime,
            Transactions - o.Transactions,
            WriteLockTime - o.WriteLockTime,
            Checkpoints - o.Checkpoints,
            CheckpointTime - o.CheckpointTime};
  }
};

// Installs the VFS once, as the default; a later call only changes the floor. Call it before the connections
// it should see are opened.
void InstallTimedVfs(std::chrono::microseconds syncFloor = {});

// What the VFS has counted so far.
VfsTally Tally();
// What it has counted on the calling thread: what a commit made there waited for, without the log's copies
// that the store's own task makes beside it.
VfsTally ThreadTally();

}  // namespace hub::bench
