#pragma once
// Copies the write-ahead log into the database file on a task and a connection of its own, so that no commit
// waits for the copy and its syncs. Left to itself SQLite copies inside the commit that takes the log past
// its limit, on the committing connection, where the hub holds its engine lock: on a slow disk that one
// commit waits for two more syncs, and every command queued behind it with it. A passive copy takes no lock
// a commit needs, so commits go on beside it. Internal to the store.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "store/sqlite.hpp"

namespace hub::store {

class Checkpointer {
 public:
  // SQLite's own limit: a copy is due once the log holds this many pages.
  static constexpr int kPages = 1000;

  // Watches the writer's commits (its log hook, which this takes over) and copies on conn.
  Checkpointer(Connection& writer, Connection conn);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops the task, letting a copy under way finish, and closes its connection; gives the writer's log hook
  // back unless the writer has been retired meanwhile.
  ~Checkpointer();

 private:
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  void run(const std::stop_token& stop);

  Connection& writer_;
  Connection conn_;
  std::mutex mu_;
  std::condition_variable_any due_;
  bool pending_ = false;  // under mu_
  std::jthread task_;     // last: it runs on the members above
};

}  // namespace hub::store
