#include "store/checkpointer.hpp"

#include <sqlite3.h>

namespace hub::store {

Checkpointer::Checkpointer(Connection& writer, Connection conn)
    : writer_(writer), conn_(std::move(conn)), task_([this](const std::stop_token& stop) { run(stop); }) {
  // Replaces SQLite's automatic copy, which is itself a log hook.
  sqlite3_wal_hook(writer_.Raw(), &Checkpointer::onCommit, this);
}

Checkpointer::~Checkpointer() {
  // A writer retired with a statement lease still out has no handle any more, and its hook went with it.
  if (sqlite3* raw = writer_.Raw()) sqlite3_wal_hook(raw, nullptr, nullptr);
  task_.request_stop();
  task_.join();
  (void)conn_.Close();
}

// Runs on the committing task, once the commit is in the log.
int Checkpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kPages) return SQLITE_OK;
  auto* c = static_cast<Checkpointer*>(self);
  {
    std::lock_guard lock(c->mu_);
    c->pending_ = true;
  }
  c->due_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!due_.wait(lock, stop, [&] { return pending_; })) return;
      pending_ = false;
    }
    // A copy that cannot finish (a reader still on an older state of the log) or fails leaves the log as it
    // was: every commit stays in it, and the next commit past the limit asks again.
    (void)sqlite3_wal_checkpoint_v2(conn_.Raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

}  // namespace hub::store
