// The hub, setup, pairing and device endpoints, and sync status, clock confirmation and the test route.
// The authentication service does the work of claiming, pairing and revoking; these handlers decode the
// request, call it and shape the answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "auth/auth.hpp"
#include "domain/instant.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/handlers.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

namespace {

using namespace std::chrono_literals;

// How far a confirmed time may lie from the hub's; exactly this much is accepted.
constexpr auto kClockTolerance = 120s;
// Bounds the text before it reaches the time parser.
constexpr std::size_t kMaxShownTimeBytes = 40;

constexpr std::string_view kMsgShownTime = "Saat geçersiz.";
constexpr std::string_view kMsgSeq = "Sıra numarası geçersiz.";

// The claim answer joins the hub's description, taken from the server, with the token and identity
// that the authentication service returns.
struct ClaimResponse {
  domain::HubInfo Info;
  std::string DeviceToken;
  domain::HubMe Me;
};
// The unnamed json::Of parameter only selects the overload; the strings are the JSON keys and
// differ in case from the members.
constexpr auto FieldTable(json::Of<ClaimResponse>) {
  return json::table(json::field("info", &ClaimResponse::Info),
                     json::field("deviceToken", &ClaimResponse::DeviceToken),
                     json::field("me", &ClaimResponse::Me));
}

struct ClockConfirmBody {
  std::string ShownTime;
};
constexpr auto FieldTable(json::Of<ClockConfirmBody>) {
  return json::table(json::field("shownTime", &ClockConfirmBody::ShownTime));
}

// The optional tells a missing number from 0, which is a valid position to reset to.
struct ResetPushBody {
  std::optional<int64_t> Seq;
};
constexpr auto FieldTable(json::Of<ResetPushBody>) {
  return json::table(json::field("seq", &ResetPushBody::Seq));
}

// Answers a call without a result: 204, or its error.
void answerEmpty(Response& w, const base::Result<void>& r) {
  if (!r) return writeError(w, r.error());
  writeNoContent(w, 204);
}

}  // namespace

void handleSetupInfo(Server& s, Call& c) {
  auto info = s.config().Auth->SetupInfo();
  if (!info) return writeError(c.W, info.error());
  writeJSON(c.W, 200, *info);
}

// Uses no actor, unlike unpairing and revoking. The hub's description is read after Claim has
// succeeded, so it is not a picture from before the claim.
void handleClaim(Server& s, Call& c) {
  auth::ClaimRequest req;
  if (auto e = decodeStrict(c.R, req, false)) return writeError(c.W, *e);
  auto claimed = s.config().Auth->Claim(domain::Context{}, req);
  if (!claimed) return writeError(c.W, claimed.error());
  writeJSON(c.W, 200, ClaimResponse{s.Info(), std::move(claimed->DeviceToken), std::move(claimed->Me)});
}

void handlePair(Server& s, Call& c) {
  auth::PairRequest req;
  if (auto e = decodeStrict(c.R, req, false)) return writeError(c.W, *e);
  auto paired = s.config().Auth->Pair(domain::Context{}, req);
  if (!paired) return writeError(c.W, paired.error());
  writeJSON(c.W, 200, *paired);
}

// Dereferences the actor, so the call must arrive here with one set; the same holds for revoking a
// device and confirming the clock.
void handleUnpair(Server& s, Call& c) {
  answerEmpty(c.W, s.config().Auth->Unpair(*c.Actor));
}

void handleDevices(Server& s, Call& c) {
  auto list = s.config().Auth->Devices();
  if (!list) return writeError(c.W, list.error());
  writeJSON(c.W, 200, *list);
}

void handleRevokeDevice(Server& s, Call& c) {
  answerEmpty(c.W, s.config().Auth->RevokeDevice(*c.Actor, c.ID));
}

void handleSyncStatus(Server& s, Call& c) {
  writeJSON(c.W, 200, s.SyncStatus());
}

void handleSyncNow(Server& s, Call& c) {
  domain::SyncControl* sync = s.config().Sync;
  // Sync is optional in the configuration, and a hub without it answers with an error.
  if (sync == nullptr) return writeError(c.W, syncNotAvailable());
  sync->TriggerNow();
  // 202 tells only that a run was asked for; its outcome is not part of this answer.
  writeNoContent(c.W, 202);
}

void handleClockConfirm(Server& s, Call& c) {
  ClockConfirmBody body;
  if (auto e = decodeStrict(c.R, body, false)) return writeError(c.W, *e);
  // Text that is too long and text that does not parse both end as an empty value, so they share
  // one error.
  const auto shown =
      body.ShownTime.size() <= kMaxShownTimeBytes ? domain::ParseRFC3339(body.ShownTime) : std::nullopt;
  if (!shown) return writeError(c.W, badRequest("shownTime", std::string(kMsgShownTime)));
  domain::Engine& engine = *s.config().Engine;
  // Flooring the hub's time to milliseconds keeps the limit exact: with 12:00:00.000 shown and the
  // hub at 12:02:00.0004, the difference is -120 s and passes, where the unfloored time would
  // exceed the tolerance.
  const auto diff = *shown - std::chrono::floor<std::chrono::milliseconds>(engine.Now());
  // Both signs are checked, as the shown time may lie ahead of the hub's or behind it.
  if (diff > kClockTolerance || diff < -kClockTolerance) return writeError(c.W, clockMismatch());
  // The shown time serves only for the comparison and is not passed on; the engine is told who
  // confirmed.
  if (auto r = engine.ConfirmClock(*c.Actor); !r) return writeError(c.W, r.error());
  s.log().Infof("lanapi: hub clock confirmed by user={}", c.Actor->UserID);
  writeNoContent(c.W, 204);
}

void handleTestResetPush(Server& s, Call& c) {
  // Comes before the body is decoded, so a caller from another machine gets the not-found answer
  // whatever it sends.
  if (!IsLoopbackRemote(c.R)) return writeError(c.W, notFound());
  ResetPushBody body;
  if (auto e = decodeStrict(c.R, body, false)) return writeError(c.W, *e);
  // A missing and a negative number get the same error; 0 passes.
  if (!body.Seq || *body.Seq < 0) return writeError(c.W, badRequest("seq", std::string(kMsgSeq)));
  if (auto r = s.config().Engine->ResetPushedForTest(*body.Seq); !r) return writeError(c.W, r.error());
  s.log().Infof("lanapi: TEST push cursor reset to {}", *body.Seq);
  writeNoContent(c.W, 204);
}

}  // namespace hub::lanapi
