#pragma once
// The event stream ("/hub/v1/events"): a terminal follows the hub's state over one WebSocket. The device is
// authenticated from the query, the engine's subscription delivers "hello", the replay or a demand for a
// snapshot, then live events; each is projected for the device's user and encoded once, queued per stream and
// written by the stream's writer. A terminal that falls more than SendBuffer live messages behind is told to
// take a snapshot and disconnected, whatever the messages' bytes; one that stops reading loses the connection
// at the write deadline. Neither ever holds up a command or another stream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "lanapi/request.hpp"
#include "lanapi/ws_session.hpp"

namespace hub::lanapi {

// The route's handler is handleEvents (handlers.hpp): the refusals before the upgrade, in their order, then
// the connection is handed to the stream (event_stream.hpp).

// "epoch.seq", both non-negative decimal integers; "COMMAND_INVALID" at path "after" otherwise.
base::Result<domain::Cursor> ParseCursor(std::string_view text);
// Role | permissions in catalogue order | sorted stations, each as its length, ":" and the id | view scope
// digit. An unchanged key means an unchanged projection of every event.
std::string actorKey(const domain::Actor& actor, const domain::Settings& settings);
// The encoded message of an event for the actor, or none for an event the terminal is not sent.
std::optional<std::string> projectEvent(const domain::Actor& actor, const domain::Settings& settings,
                                        const domain::Event& event);
// The "snapshot-required" message with reason "CURSOR_TOO_OLD", encoded once.
const FrameText& fixedSnapshotFrame();

// The messages of live operations, projected and encoded once for each way of seeing them: the streams whose
// users see an event alike share one copy of its message, however many they are, rather than each encoding
// and holding its own, and so do views that give the same bytes (an owner's and a cashier's of a check). A
// message stays shared for as long as the event may still be taken by a stream and some stream holds the
// message unsent, so stalled terminals behind the same operations hold one copy of each between them. The
// newest messages are also kept, within a count and a size, for the streams that take their event a moment
// after the others.
class OpFrames {
 public:
  // What the projection of an event depends on for the actor under the settings: actors of one view see
  // every event alike. A stream keeps its own while its actor and the settings stay as they are.
  static std::string ViewOf(const domain::Actor& a, const domain::Settings& s);
  // The "op" message of the event for the actor, or null when the actor is sent none. From any thread.
  FrameText Of(const std::shared_ptr<const domain::Event>& e, const domain::Actor& a,
               const domain::Settings& s);
  // The same for an actor whose view (ViewOf under the same settings) the caller already holds.
  FrameText Of(const std::shared_ptr<const domain::Event>& e, std::string_view view, const domain::Actor& a,
               const domain::Settings& s);

 private:
  // A few events' worth of every way of seeing them that one hub's terminals have.
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kKeptBytes = 2 * 1024 * 1024;
  struct Entry {
    std::weak_ptr<const domain::Event> Event;  // the event itself, not an address a later one may reuse
    std::string View;
    std::weak_ptr<const std::string> Shared;  // while some stream holds it
    FrameText Kept;                           // while it is among the newest
  };
  // The entry's message while it is held, else null.
  static FrameText held(const Entry& x);
  // Lets go of the oldest kept messages beyond the bounds, and forgets the entries no stream can ask for or
  // that nothing holds any more.
  void pruneLocked();

  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
  std::size_t kept_ = 0;       // entries with a kept message
  std::size_t keptBytes_ = 0;  // their messages' bytes
};
// Whether the request asks for a WebSocket ("Connection: upgrade", "Upgrade: websocket").
bool IsWebSocketUpgrade(const Request& r);
// The refusal of a request to a socket's path that asks for no WebSocket.
inline constexpr std::string_view kMsgNotUpgrade = "WebSocket bağlantısı bekleniyor.";

// The messages waiting to be written to one terminal, oldest first. Live messages are bounded in number by
// the limit, whatever their bytes: one more beyond it replaces everything waiting by the overflow frame,
// which ends the stream. Their memory is bounded elsewhere: the streams that see an operation alike share
// its message (OpFrames), and a terminal that stops reading is cut at the write deadline. The forwarder
// pushes, the writer pops; the wake-up runs after the lock is released and must not block.
class SendQueue {
 public:
  enum class Pushed : std::uint8_t { Queued, Closing, Overflow };
  struct Item {
    FrameText Data;
    bool Live = false;
    bool Last = false;  // the stream ends after this message
  };
  struct Popped {
    std::optional<Item> Next;
    bool Closing = false;  // nothing waits and nothing more will come
    bool More = false;     // another message waits behind Next
  };

  SendQueue(std::size_t limit, std::function<void()> wake) : limit_(limit), wake_(std::move(wake)) {}

  Pushed push(FrameText data, bool live, bool last, const FrameText& overflowFrame);
  Popped pop();
  // The bytes of every message waiting, live or not.
  std::size_t bytes();
  // The messages waiting, live or not.
  std::size_t size();
  // Nothing more may be queued; the writer ends once the queue is empty.
  void finish();
  void wake() { wake_(); }

 private:
  std::mutex mu_;
  std::deque<Item> items_;
  std::size_t live_ = 0;
  std::size_t bytes_ = 0;
  const std::size_t limit_;
  bool closing_ = false;
  std::function<void()> wake_;
};

}  // namespace hub::lanapi
