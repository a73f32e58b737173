/*
 * Accepts terminals on the event route, turns engine events into JSON messages and queues them for
 * one connection at a time. handleEvents refuses a request or hands its connection, with a fresh
 * subscription, to the stream. For each event the stream asks OpFrames::Of for a shared message
 * when the event is live, or calls projectEvent for its own copy, then pushes the result on its
 * SendQueue for the writer to pop. actorKey serves both ends: the stream compares it after
 * authenticating again, and OpFrames builds its views on it. OpFrames and SendQueue each hold a
 * mutex of their own, and both encoding and the wake-up run outside it.
 */
#include "lanapi/events.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/event_stream.hpp"
#include "lanapi/guards.hpp"
#include "lanapi/projector.hpp"
#include "lanapi/read_params.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

namespace {

namespace d = domain;

constexpr std::string_view kBadCursor = "İmleç geçersiz.";

// ---- the messages, in the keys' order ----

struct wsHello {
  std::string Type;
  d::Cursor Cursor;
};
struct wsOp {
  std::string Type;
  d::Cursor Cursor;
  std::string OpType;
  std::optional<std::string> ActorUserID;
  HubOpAfter After;
};
struct wsSync {
  std::string Type;
  bool CloudOnline = false;
  int64_t PendingOps = 0;
  bool ClockSuspect = false;
};
struct wsSuperseded {
  std::string Type;
};
struct wsMaster {
  std::string Type;
  std::string MasterVersion;
};
struct wsPrintFailed {
  std::string Type;
  std::string JobID;
  std::string PrinterName;
  std::string Kind;
  std::optional<int64_t> CheckNumber;
  std::string Error;
};
struct wsSnapshot {
  std::string Type;
  std::string Reason;
};

// The quoted names are what terminals read: a member can be renamed freely, while changing a
// quoted key changes the protocol.
constexpr auto FieldTable(json::Of<wsHello>) {
  return json::table(json::field("type", &wsHello::Type), json::field("cursor", &wsHello::Cursor));
}
constexpr auto FieldTable(json::Of<wsOp>) {
  return json::table(json::field("type", &wsOp::Type), json::field("cursor", &wsOp::Cursor),
                     json::field("opType", &wsOp::OpType), json::field("actorUserId", &wsOp::ActorUserID),
                     json::field("after", &wsOp::After));
}
constexpr auto FieldTable(json::Of<wsSync>) {
  return json::table(json::field("type", &wsSync::Type), json::field("cloudOnline", &wsSync::CloudOnline),
                     json::field("pendingOps", &wsSync::PendingOps),
                     json::field("clockSuspect", &wsSync::ClockSuspect));
}
constexpr auto FieldTable(json::Of<wsSuperseded>) {
  return json::table(json::field("type", &wsSuperseded::Type));
}
constexpr auto FieldTable(json::Of<wsMaster>) {
  return json::table(json::field("type", &wsMaster::Type),
                     json::field("masterVersion", &wsMaster::MasterVersion));
}
constexpr auto FieldTable(json::Of<wsPrintFailed>) {
  return json::table(
      json::field("type", &wsPrintFailed::Type), json::field("jobId", &wsPrintFailed::JobID),
      json::field("printerName", &wsPrintFailed::PrinterName), json::field("kind", &wsPrintFailed::Kind),
      json::field("checkNumber", &wsPrintFailed::CheckNumber), json::field("error", &wsPrintFailed::Error));
}
constexpr auto FieldTable(json::Of<wsSnapshot>) {
  return json::table(json::field("type", &wsSnapshot::Type), json::field("reason", &wsSnapshot::Reason));
}

bool parseNonNegative(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  // A sign is allowed as Go's ParseInt allows it; a negative value is refused below.
  const char* begin = s.data();
  // std::from_chars takes a minus but no plus, so the plus is skipped by hand.
  if (*begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, out);
  // Each test refuses something different: ec an overflow or a text without digits, p a trailing
  // character as in "12a", the last one "-5". out may already be written when the answer is false,
  // so callers must not use it then.
  return ec == std::errc{} && p == end && begin != end && out >= 0;
}

// The comma-separated tokens of every value of the field, compared without letter case.
bool hasToken(const Request& r, std::string_view field, std::string_view token) {
  for (std::string_view v : r.Headers.Values(field)) {
    while (!v.empty()) {
      // For "keep-alive, Upgrade" the first turn compares "keep-alive", the second "Upgrade" with
      // its space trimmed. Without a comma, substr(0, npos) takes the whole rest and the loop ends
      // after it.
      const auto comma = v.find(',');
      if (EqualFold(TrimSpace(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

base::Result<d::Cursor> ParseCursor(std::string_view text) {
  // Splits at the first dot: "3.17" gives epoch 3 and seq 17. In "1.2.3" the second part is "2.3",
  // where the number parser stops at the dot, so it is refused; ".5" and "3." are refused for
  // their empty half.
  const auto dot = text.find('.');
  d::Cursor c;
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size() ||
      !parseNonNegative(text.substr(0, dot), c.Epoch) || !parseNonNegative(text.substr(dot + 1), c.Seq))
    return base::Fail(badRequest("after", std::string(kBadCursor)));
  return c;
}

// Builds one comparable text from whatever may change what the actor sees. Permissions are walked
// in the catalogue's order, so the order in which the actor holds them does not matter.
std::string actorKey(const d::Actor& a, const d::Settings& s) {
  std::string key = a.Role;
  key += '|';
  bool first = true;
  for (std::string_view p : d::kPermissionCatalogue) {
    if (!a.Has(p)) continue;
    if (!first) key += ',';
    key += p;
    first = false;
  }
  key += '|';
  // Sorted in a copy, because the same stations in another order must give the same key. Stations
  // "b" and "a1" become "2:a1,1:b".
  std::vector<std::string> stations = a.StationIDs;
  std::sort(stations.begin(), stations.end());
  // Each station id with its length in front: the ids are the restaurant's own texts, so a comma or a bar
  // inside one must not make another set of stations read alike.
  for (std::size_t i = 0; i < stations.size(); ++i) {
    if (i > 0) key += ',';
    key += std::to_string(stations[i].size());
    key += ':';
    key += stations[i];
  }
  key += '|';
  // One character holds the scope only while the enum's values stay below ten.
  key += static_cast<char>('0' + static_cast<int>(visibilityOf(a, s)));
  return key;
}

std::optional<std::string> projectEvent(const d::Actor& a, const d::Settings& s, const d::Event& e) {
  const std::string& t = e.Type;
  if (t == d::kEventOp) {
    wsOp m{.Type = t, .Cursor = e.Cursor, .OpType = e.OpType, .ActorUserID = e.ActorUserID, .After = {}};
    // Without an After the message still goes out, with the member's default value.
    if (e.After) m.After = Project(a, s, *e.After);
    return json::Write(m);
  }
  if (t == d::kEventHello) return json::Write(wsHello{.Type = t, .Cursor = e.Cursor});
  if (t == d::kEventSync)
    return json::Write(wsSync{
        .Type = t, .CloudOnline = e.CloudOnline, .PendingOps = e.PendingOps, .ClockSuspect = e.ClockSuspect});
  if (t == d::kEventSuperseded) return json::Write(wsSuperseded{.Type = t});
  if (t == d::kEventMasterUpdated) return json::Write(wsMaster{.Type = t, .MasterVersion = e.MasterVersion});
  if (t == d::kEventSnapshotRequired) return json::Write(wsSnapshot{.Type = t, .Reason = e.Reason});
  // The job supplies every field here, so a failure event without one falls through and is not
  // sent. A job without a last error sends an empty text.
  if (t == d::kEventPrintFailed && e.Job)
    return json::Write(wsPrintFailed{.Type = t,
                                     .JobID = e.Job->ID,
                                     .PrinterName = e.Job->PrinterName,
                                     .Kind = e.Job->Kind,
                                     .CheckNumber = e.Job->CheckNumber,
                                     .Error = e.Job->LastError.value_or("")});
  // No message is not an error: the stream's emit skips the event and carries on with the next.
  return std::nullopt;
}

const FrameText& fixedSnapshotFrame() {
  // A function-local static is initialised once even when several threads arrive together; after
  // that each stream shares this one string.
  static const FrameText frame = std::make_shared<const std::string>(json::Write(wsSnapshot{
      .Type = std::string(d::kEventSnapshotRequired), .Reason = std::string(d::kSnapshotCursorTooOld)}));
  return frame;
}

// ---- frames shared by the streams ----

std::string OpFrames::ViewOf(const d::Actor& a, const d::Settings& s) {
  // What the projection reads of the actor: its key, and the user for a waiter who sees only their tables.
  std::string view = actorKey(a, s);
  // The user is added only for this scope. Adding it for everyone would give each user a separate
  // view and end the sharing between users with equal keys.
  if (visibilityOf(a, s) == ViewScope::OwnTables) view.append("|").append(a.UserID);
  return view;
}

FrameText OpFrames::Of(const std::shared_ptr<const d::Event>& e, const d::Actor& a, const d::Settings& s) {
  return Of(e, ViewOf(a, s), a, s);
}

FrameText OpFrames::held(const Entry& x) {
  // Returns a strong reference, so the message outlives the entry if that is pruned while the
  // caller still uses it. lock() gives null once the last holder has let go.
  return x.Kept ? x.Kept : x.Shared.lock();
}

FrameText OpFrames::Of(const std::shared_ptr<const d::Event>& e, std::string_view view, const d::Actor& a,
                       const d::Settings& s) {
  // The same event is the same owner: a weak reference keeps its owner's record, so no later event can
  // share it, and comparing owners touches no reference count.
  const auto same = [&](const Entry& x) { return !x.Event.owner_before(e) && !e.owner_before(x.Event); };
  {
    std::lock_guard lock(mu_);
    // The streams take a live event at about the same time: it is among the newest.
    for (auto x = entries_.rbegin(); x != entries_.rend(); ++x) {
      if (x->View != view || !same(*x)) continue;
      if (auto frame = held(*x)) return frame;
      break;  // written by every stream that held it: made again below
    }
  }
  // Projected and encoded without the lock, so a slow encoding does not hold up other streams. Two
  // streams may therefore encode the same event at once; the byte comparison below makes the later
  // one adopt the earlier one's string.
  auto msg = projectEvent(a, s, *e);
  if (!msg) return nullptr;
  std::lock_guard lock(mu_);
  // Another view of the event that gives the same bytes shares them.
  FrameText frame;
  for (const Entry& x : entries_) {
    if (!same(x)) continue;
    if (auto other = held(x); other && *other == *msg) {
      frame = std::move(other);
      break;
    }
  }
  if (!frame) frame = std::make_shared<const std::string>(std::move(*msg));
  // The entry is added even when the string was adopted, so the next stream of this view finds it
  // in the first loop without projecting. Kept and the two counters must change together, here and
  // in pruneLocked.
  entries_.push_back(Entry{.Event = e, .View = std::string(view), .Shared = frame, .Kept = frame});
  ++kept_;
  keptBytes_ += frame->size();  // a message two views share counts for each: it is let go of sooner
  pruneLocked();
  return frame;
}

// Called with mu_ held and at least one entry present, since x + 1 must be a valid position. With
// 65 small kept messages the oldest loses its Kept and 64 remain; its entry can still be found
// through Shared while a stream holds the string.
void OpFrames::pruneLocked() {
  // The newest stays kept, whatever its size.
  for (auto x = entries_.begin(); x + 1 < entries_.end() && (kept_ > kKept || keptBytes_ > kKeptBytes); ++x) {
    if (!x->Kept) continue;
    --kept_;
    keptBytes_ -= x->Kept->size();
    x->Kept.reset();
  }
  std::erase_if(entries_, [&](const Entry& x) {
    // An entry is useful only while its event lives, for otherwise no caller can match it, and
    // while its message can still be had. One whose event has gone may still keep its message, so
    // the counters are reduced before it is erased.
    if (!x.Event.expired() && (x.Kept || !x.Shared.expired())) return false;
    if (x.Kept) {
      --kept_;
      keptBytes_ -= x.Kept->size();
    }
    return true;
  });
}

bool IsWebSocketUpgrade(const Request& r) {
  return hasToken(r, "Connection", "upgrade") && hasToken(r, "Upgrade", "websocket");
}

// ---- the send queue ----

SendQueue::Pushed SendQueue::push(FrameText data, bool live, bool last, const FrameText& overflowFrame) {
  // Only a live message can overflow the queue; replayed ones pass whatever the count. With a
  // limit of 2 and two live messages waiting, a third live one is dropped together with everything
  // queued, and the overflow frame alone remains.
  Pushed out = Pushed::Queued;
  {
    std::lock_guard lock(mu_);
    // Tested first, so nothing can follow a last message or the overflow frame. The data is
    // dropped and the caller learns it from the result.
    if (closing_) {
      out = Pushed::Closing;
    } else if (live && live_ >= limit_) {
      items_.clear();
      items_.push_back(Item{.Data = overflowFrame, .Live = false, .Last = true});
      live_ = 0;
      bytes_ = overflowFrame->size();
      closing_ = true;
      out = Pushed::Overflow;
    } else {
      bytes_ += data->size();
      if (live) ++live_;
      items_.push_back(Item{.Data = std::move(data), .Live = live, .Last = last});
      if (last) closing_ = true;
    }
  }
  // The wake-up may pop on this same thread, as the event stream's does, and pop takes mu_ again:
  // calling it under the lock would deadlock.
  wake_();
  return out;
}

SendQueue::Popped SendQueue::pop() {
  std::lock_guard lock(mu_);
  // An empty answer with Closing set is the writer's sign to close the connection.
  if (items_.empty()) return {.Next = std::nullopt, .Closing = closing_};
  Item it = std::move(items_.front());
  items_.pop_front();
  // The counters follow each removal, because the stream reads bytes() and size() to decide
  // whether its replay window has room. Closing below can be set while a message is returned; the
  // stream's writer acts on it only when Next is empty.
  bytes_ -= it.Data->size();
  if (it.Live) --live_;
  return {.Next = std::move(it), .Closing = closing_, .More = !items_.empty()};
}

std::size_t SendQueue::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t SendQueue::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

void SendQueue::finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // Messages already queued stay and are still written. The wake-up matters when the queue is
  // already empty: without it the writer would not look again and the connection would stay open.
  wake_();
}

// ---- the route ----

void handleEvents(Server& s, Call& c) {
  const std::string token = QueryValue(c.R.RawQuery, "token");
  const std::string device = QueryValue(c.R.RawQuery, "device");
  auto actor = s.config().Auth->Authenticate(token, device);
  if (!actor) return writeError(c.W, actor.error());
  // Stays empty when the terminal sends no "after" or an empty one; the engine is then asked to
  // subscribe without a starting point.
  std::optional<d::Cursor> from;
  if (const std::string after = QueryValue(c.R.RawQuery, "after"); !after.empty()) {
    auto cursor = ParseCursor(after);
    if (!cursor) return writeError(c.W, cursor.error());
    from = *cursor;
  }
  if (!IsWebSocketUpgrade(c.R)) return writeError(c.W, badRequest("", std::string(kMsgNotUpgrade)));
  if (!CheckOrigin(c.R, s.hosted() ? &s.origins() : nullptr))
    return writeError(c.W, originNotAllowed(s.hosted()));
  // Taken after the checks that need nothing held, and before subscribing, so a hub at its limit
  // opens no subscription. A failed subscription returns below with the slot still a local, which
  // ends with the call.
  auto slot = s.openStream();
  if (!slot) {
    s.log().Warnf("lanapi: event stream limit ({}) reached", s.config().MaxConns);
    return writeError(c.W, tooManyConnections());
  }
  auto sub = s.config().Engine->Subscribe(from);
  if (!sub) return writeError(c.W, sub.error());
  // The last point for an ordinary error answer is behind us: from here the connection belongs to
  // the stream, which reports trouble by message or by closing.
  c.W.WriteHeader(101);
  c.W.TakeOver(NewEventStream(s, EventStreamSetup{.Token = token,
                                                  .Device = device,
                                                  .Actor = std::move(*actor),
                                                  .Sub = std::move(*sub),
                                                  .Slot = std::move(slot)}));
}

}  // namespace hub::lanapi
