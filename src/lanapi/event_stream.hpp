#pragma once
// The served half of an event stream, after the refusals of the route: what the route hands it, and the
// upgrade that takes the connection over.

#include <cstddef>
#include <memory>
#include <string>

#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "lanapi/request.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

// The memory of a stream is what it holds unsent: the messages in its send queue and the one being written.
// Sixty-four terminals reconnecting at once, each replaying 4,000 operations of a few KiB over weak Wi-Fi,
// must keep the whole hub at or below 32 MiB resident, about 12 MiB above its idle 20 MiB.
//
// The replay window: the forwarder reads the next missed operation only while the stream holds less than
// this, so a replaying stream holds at most the window and one message, whatever the link's speed. The
// socket's own buffers (kernel memory, not the process's) keep the link busy while the forwarder refills; the
// window only has to cover the time to fetch and project the next page, a few milliseconds. The replay
// benchmark (bench/lanapi/replay_bench.cpp, 64 KiB/s per terminal) measured 64 such streams at about 11 MiB
// above the idle streams with this window, 4 MiB of it the fake engine's lists of the replay (with an 8 KiB
// window 9 MiB, with 128 KiB 23 MiB, without one 606 MiB): about 7 MiB of the stream's own, which leaves the
// engine's pages of the 64 subscriptions some 5 MiB. On the built hub with the real engine
// (bench/lanapi/storm_bench.cpp, 48 KiB/s per terminal, pages of 64 operations and 16 KiB) a 16 KiB window
// raised the high-water mark by 14.8 MiB where this one raised it by 17.4: within one run's spread, so the
// window stays large enough to cover a page's read.
inline constexpr std::size_t kReplayWindow = 32 * 1024;
// What a message held unsent costs beside its text: its shared block with the string, the text's own
// allocation and its place in the send queue. A kitchen display's message of a replayed operation is some 150
// bytes, so that counting the text alone let a window hold twice its size: 64 such streams replaying on the
// built hub held 4.5 MiB of messages at the storm's peak, where their text was 2 MiB (heaptrack).
inline constexpr std::size_t kMessageCost = 128;

struct EventStreamSetup {
  std::string Token;  // the device's credentials, authenticated again at every ping
  std::string Device;
  domain::Actor Actor;
  std::shared_ptr<domain::Subscription> Sub;  // closed when the stream ends, however it ends
  StreamSlot Slot;                            // given back when the stream ends
};

std::shared_ptr<Upgrade> NewEventStream(Server& s, EventStreamSetup setup);

}  // namespace hub::lanapi
