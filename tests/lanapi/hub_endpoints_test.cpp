// The claim, pairing and device endpoints over real sockets, with the real engine on a temporary file and
// the fake cloud on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "ids/ids.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using ::testing::Not;

// Gives the types in log order as one string, for example "HUB_EPOCH_STARTED,DEVICE_PAIRED". The
// inner query sorts by seq before the outer one joins the rows, and an absent result becomes an
// empty string.
std::string opTypes(testing::EngineHarness& e) {
  return e.QueryText("SELECT group_concat(type, ',') FROM (SELECT type FROM ops ORDER BY seq)").value_or("");
}

// ---- claim ----

TEST(HubClaim, FreshHubIsClaimedThroughTheSetupRoute) {
  HubHarness h;
  auto info = h.Client().Send("GET", "/hub/v1/info");
  EXPECT_THAT(info.Body, HasSubstr(R"("hubKey":null,"hubEpoch":null,"state":"UNREGISTERED")"));
  // The expected answer is built from the stored id, which must exist before any claim: value()
  // throws if it does not.
  const std::string installID = h.E().QueryText("SELECT value FROM meta WHERE key = 'installId'").value();
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/setup/info").Body, R"({"installId":")" + installID +
                                                                   R"(","version":"0.2.0"})"
                                                                   "\n");

  // The cloud accepts the claim because this ticket is known to it and stands for the owner, whose
  // name and id the answer must then carry.
  h.Cloud().AddRegistrationTicket("kayit-1", HubHarness::UserOf(h.E().Owner()));
  auto a = h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("kayit-1", kDevA));
  ASSERT_EQ(a.Status, 200) << a.Body;
  // Id and epoch are taken from the cloud's record, so the checks below fail if the hub reports an
  // identity other than the one registered.
  const auto hub = h.Cloud().ActiveHub().value();
  // The answer shows the claimed identity, made READY by the pull the claim triggered.
  EXPECT_THAT(a.Body, HasSubstr(R"({"info":{"hubKey":")" + ids::HubKey(hub.ID) + R"(","hubEpoch":)" +
                                std::to_string(hub.Epoch) + R"(,"state":"READY")"));
  EXPECT_THAT(a.Body, HasSubstr(R"("deviceToken":"vdt_)"));
  EXPECT_THAT(a.Body,
              HasSubstr(R"("me":{"userId":")" + h.E().Owner().UserID + R"(","fullName":"Selin Kaya")"));
  EXPECT_EQ(hub.Name, "Merkez Kasa");  // registered trimmed
  EXPECT_EQ(h.Claimed(), 1);
  // One claim starts exactly one pull.
  EXPECT_EQ(h.Sync().Pulls(), 1);

  // The secret: its hash went to the cloud, the secret stays as the hub's credential, the setup key is gone.
  const auto secret = h.E().QueryText("SELECT value FROM meta WHERE key = 'hubSecret'");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 43u);
  // The cloud holds the hash of the very secret the hub kept, so the two can recognize each other
  // later.
  EXPECT_EQ(ids::SHA256Hex(*secret), hub.SecretHash);
  EXPECT_EQ(h.E().QueryText("SELECT value FROM meta WHERE key = 'setupSecret'"), std::nullopt);
  EXPECT_FALSE(h.Log().Contains(*secret)) << h.Log().Text();

  // The claiming device's pairing follows the claim's operation; its token works.
  EXPECT_EQ(opTypes(h.E()), "HUB_EPOCH_STARTED,DEVICE_PAIRED");
  // The token is cut out of the body by a fixed length, 47 characters from its prefix on; a change
  // in the token's length has to be followed here.
  Terminal owner{std::string(a.Body.substr(a.Body.find("vdt_"), 47)), std::string(kDevA)};
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(owner)).Status, 200);

  // Claimed now: both setup routes refuse, without asking the cloud.
  const auto registrations = h.Cloud().Requests("/pos/hub/register").size();
  EXPECT_EQ(Answer(h.Client().Send("GET", "/hub/v1/setup/info")),
            ErrorAnswer(409, "HUB_ALREADY_REGISTERED", "Ana bilgisayar zaten kurulu."));
  // The ticket "x" was never added to the cloud, yet the answer is about the hub being registered:
  // that check comes before the ticket matters.
  EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("x", kDevA))),
            ErrorAnswer(409, "HUB_ALREADY_REGISTERED", "Ana bilgisayar zaten kurulu."));
  EXPECT_EQ(h.Cloud().Requests("/pos/hub/register").size(), registrations);
}

TEST(HubClaim, MalformedRequestNamesEveryField) {
  HubHarness h;
  // Each field breaks one rule: a leading blank in the ticket, 41 characters against a limit of
  // 40, capitals in the device id, a name that is blank, and an unknown platform.
  auto a = h.Client().Send(
      "POST", "/hub/v1/setup/claim", {},
      R"({"registrationTicket":" x","hubName":")" + std::string(41, 'a') +
          R"(","deviceId":"0190F1A2-0000-7000-8000-00000000000A","deviceName":"   ","platform":"linux"})");
  // The issues come in the order of the fields and in a single answer, so a form can mark them
  // together.
  EXPECT_EQ(Answer(a),
            "400 " +
                std::string(R"({"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[)"
                            R"({"path":"registrationTicket","message":"Kurulum kodu geçersiz."},)"
                            R"({"path":"hubName","message":"Ana bilgisayar adı 1–40 karakter olmalı."},)"
                            R"({"path":"deviceId","message":"Cihaz kimliği geçersiz."},)"
                            R"({"path":"deviceName","message":"Cihaz adı 1–60 karakter olmalı."},)"
                            R"({"path":"platform","message":"Platform geçersiz."}]})") +
                "\n");
  // Validation ends the request before a ticket is spent at the cloud.
  EXPECT_TRUE(h.Cloud().Requests().empty());
}

// Walks one hub through a series of failed claims and then a successful one, so it also checks
// that a failure leaves nothing behind that blocks the next attempt.
TEST(HubClaim, RefusalsOfTheCloudAndRetriesWithTheSameSecret) {
  HubHarness h;
  h.Cloud().AddRegistrationTicket("kayit-1", HubHarness::UserOf(h.E().Owner()));
  // Ticket and device stay the same in each attempt; what changes is the cloud's scripted answer.
  auto claim = [&] {
    return Answer(
        h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("kayit-1", kDevA)));
  };
  const std::string needsInternet =
      ErrorAnswer(503, "HUB_SETUP_NEEDS_INTERNET", "Ana bilgisayar kurulumu için internet gerekli.");
  struct Case {
    const char* path;
    testing::CloudScript script;
    std::string want;
  };
  // How a cloud answer is translated: 503 and 429 count as no connection, an invalid ticket
  // becomes a 400 with the hub's own sentence, a 403 gets the hub's code but keeps the cloud's
  // message if it has one, and a 409 passes through with its code. A success with an unusable body
  // is an error as well.
  const Case cases[] = {
      {"/pos/hub/register", {.Status = 503}, needsInternet},
      {"/pos/hub/register", {.Status = 429}, needsInternet},
      {"/pos/hub/register",
       {.Status = 404, .Body = R"({"code":"POS_TICKET_INVALID","message":"x"})"},
       ErrorAnswer(400, "POS_TICKET_INVALID", "Kurulum kodunun süresi doldu; yeniden deneyin.")},
      // A 403 without a message of the cloud's gets the hub's own sentence, not the reason phrase the
      // cloud client fills in; another refusal without one keeps what the client gives.
      {"/pos/hub/register",
       {.Status = 403, .Body = R"({"code":"NO","message":""})"},
       ErrorAnswer(403, "HUB_SETUP_FORBIDDEN", "Bu hesapla ana bilgisayar kurulamaz.")},
      {"/pos/hub/register",
       {.Status = 403, .Body = ""},
       ErrorAnswer(403, "HUB_SETUP_FORBIDDEN", "Bu hesapla ana bilgisayar kurulamaz.")},
      {"/pos/hub/register",
       {.Status = 409, .Body = R"({"code":"HUB_LIMIT"})"},
       ErrorAnswer(409, "HUB_LIMIT", "Conflict")},
      {"/pos/hub/register",
       {.Status = 403, .Body = R"({"code":"NO","message":"Paket yetersiz."})"},
       ErrorAnswer(403, "HUB_SETUP_FORBIDDEN", "Paket yetersiz.")},
      {"/pos/hub/register",
       {.Status = 409, .Body = R"({"code":"HUB_LIMIT","message":"Sınır doldu."})"},
       ErrorAnswer(409, "HUB_LIMIT", "Sınır doldu.")},
      // An answer without an epoch is refused by the client: the cloud counts as unreachable.
      {"/pos/hub/register",
       {.Status = 200,
        .Body = R"({"hub":{"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","epoch":0},"restaurant":{"id":"r"}})"},
       needsInternet},
      {"/pos/hub/register",
       {.Status = 200, .Body = R"({"hub":{"id":"not-a-uuid","epoch":1},"restaurant":{"id":"r"}})"},
       ErrorAnswer(500, "HUB_STORAGE_ERROR", "Bulut geçersiz bir kurulum yanıtı döndürdü.")},
  };
  for (const auto& c : cases) {
    // This relies on a script being used up by the attempt it answers; one that stayed in force
    // would spoil the following claims.
    h.Cloud().Script(c.path, c.script);
    EXPECT_EQ(claim(), c.want) << c.path << " " << c.script.Status << " " << c.script.Body;
    // A refused claim must not leave a credential, or the hub would look registered to the code
    // that reads it.
    EXPECT_EQ(h.E().QueryText("SELECT value FROM meta WHERE key = 'hubSecret'"), std::nullopt);
  }
  // The state read fails after the registration: its refusal keeps the cloud's own code.
  h.Cloud().Script("/pos/hub/state", {.Status = 403, .Body = R"({"code":"STATE_DENIED","message":"Yok."})"});
  // The same status from the register call would have become HUB_SETUP_FORBIDDEN; the translation
  // depends on which call failed.
  EXPECT_EQ(claim(), ErrorAnswer(403, "STATE_DENIED", "Yok."));
  // The cloud has registered the hub by now, but without its state the hub stays unclaimed and the
  // claim can be repeated.
  EXPECT_EQ(h.E().E().Identity().State, "UNREGISTERED");
  // Every attempt sent the same secret hash; the one that succeeds is the hub's credential.
  h.Cloud().AddRegistrationTicket("kayit-1", HubHarness::UserOf(h.E().Owner()));
  EXPECT_THAT(claim(), HasSubstr("200"));
  const auto secret = h.E().QueryText("SELECT value FROM meta WHERE key = 'hubSecret'").value();
  // The refused attempts are included. With a new secret for each try, the cloud could keep the
  // hash of one whose answer was lost and the hub would hold another.
  for (const auto& r : h.Cloud().Requests("/pos/hub/register"))
    EXPECT_THAT(r.Body, HasSubstr(R"("secretHash":")" + ids::SHA256Hex(secret) + "\""));
}

TEST(HubClaim, WithoutACloudAddressNoSecretIsMade) {
  // The one difference from the default setup is the missing cloud address.
  HubHarness h(HubSetup{.CloudConfigured = false});
  EXPECT_EQ(
      Answer(h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("kayit-1", kDevA))),
      ErrorAnswer(503, "CLOUD_NOT_CONFIGURED", "Ana bilgisayarda bulut adresi ayarlı değil."));
  // The address is checked before a secret is created, so a hub that cannot register stores
  // nothing.
  EXPECT_EQ(h.E().QueryText("SELECT value FROM meta WHERE key = 'setupSecret'"), std::nullopt);
}

// Claiming the hub and pairing the claiming device are separate steps, and the second can fail
// after the first is final. The 403 here does not mean that the hub is still free.
TEST(HubClaim, ARoleWithoutHubScreensStillClaimsTheHub) {
  HubHarness h;
  domain::VerifiedUser desk = HubHarness::UserOf(h.E().Owner());
  // The copy differs from the owner in its role alone.
  desk.RestaurantStaffRole = "DELIVERY_DESK";
  h.Cloud().AddRegistrationTicket("kayit-1", desk);
  EXPECT_EQ(
      Answer(h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("kayit-1", kDevA))),
      ErrorAnswer(403, "POS_ROLE_NOT_ALLOWED", "Bu rol salon ekranlarını kullanamaz."));
  EXPECT_EQ(h.Claimed(), 1);
  EXPECT_EQ(h.E().E().Identity().State, "READY");
  // No DEVICE_PAIRED follows, so no device row came from this claim.
  EXPECT_EQ(opTypes(h.E()), "HUB_EPOCH_STARTED");
}

// ---- pairing ----

TEST(HubPairing, PairTokenRequestRevoke) {
  HubHarness h;
  const Terminal owner = h.Claim();
  // The waiter's device is a second one; the claim has already paired the owner on kDevA.
  const Terminal waiter = h.PairOver(HubHarness::UserOf(h.E().Waiter()), std::string(kDevB));
  ASSERT_THAT(waiter.Token, ::testing::StartsWith("vdt_"));
  auto me = h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(waiter));
  // The whole body is compared, so a new field or another permission for waiters shows up here.
  // The two permissions do not cover the device list, which is refused to this user further down.
  EXPECT_EQ(me.Body,
            R"({"userId":")" + h.E().Waiter().UserID +
                R"(","fullName":"Ayşe Yılmaz","restaurantStaffRole":"WAITER","kitchenStationIds":[],)"
                R"("permissions":["POS_VIEW","POS_ORDER_ENTRY"],"deviceId":")" +
                std::string(kDevB) + "\"}\n");
  EXPECT_TRUE(
      h.Log().Contains("INFO auth: device paired user=" + h.E().Waiter().UserID + " platform=android"));

  // Both devices act as their users: a command of each reaches the other's log position.
  auto a1 = h.LAN().authenticate("Bearer " + owner.Token, owner.DeviceID);
  auto a2 = h.LAN().authenticate("Bearer " + waiter.Token, waiter.DeviceID);
  ASSERT_OK(a1);
  ASSERT_OK(a2);
  h.E().OpenCheck(*a2);
  h.E().OpenCheck(*a1);
  // The log holds types and not users: the claim's two entries, the waiter's pairing, then one
  // check from each device.
  EXPECT_EQ(opTypes(h.E()), "HUB_EPOCH_STARTED,DEVICE_PAIRED,DEVICE_PAIRED,CHECK_OPENED,CHECK_OPENED");

  // The device list: newest first, names from the roster, no token hash.
  h.E().Clock().Advance(1s);
  auto list = h.Client().Send("GET", "/hub/v1/devices", HubHarness::AuthOf(owner));
  ASSERT_EQ(list.Status, 200) << list.Body;
  // The waiter paired after the owner, so that name has to come first in the text.
  EXPECT_LT(list.Body.find("Ayşe Yılmaz"), list.Body.find("Selin Kaya")) << list.Body;
  EXPECT_THAT(list.Body, HasSubstr(R"("deviceName":"Garson 1")"));
  EXPECT_THAT(list.Body, Not(HasSubstr("Hash")));
  // The token is valid, so the answer is 403 for the missing permission and not 401.
  EXPECT_EQ(Answer(h.Client().Send("GET", "/hub/v1/devices", HubHarness::AuthOf(waiter))),
            ErrorAnswer(403, "POS_PERMISSION_REQUIRED", "Bu işlem için yetkiniz yok."));

  // A manager revokes the waiter's row: its token stops working at once.
  const std::string row =
      h.E().QueryText("SELECT id FROM devices WHERE device_id = '" + std::string(kDevB) + "'").value();
  const std::string revoke = "/hub/v1/devices/" + row + "/revoke";
  auto r = h.Client().Send("POST", revoke, HubHarness::AuthOf(owner));
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(waiter)).Status, 401);
  // The stored reason tells a revocation by a manager from the device's own sign-out, which is
  // recorded as LOGOUT at the end of this test.
  EXPECT_EQ(h.E().QueryText("SELECT revoke_reason FROM devices WHERE id = '" + row + "'"), "REVOKED");
  // Again: success, no second operation; an unknown row: 404.
  const int64_t ops = h.E().QueryInt("SELECT count(*) FROM ops");
  EXPECT_EQ(h.Client().Send("POST", revoke, HubHarness::AuthOf(owner)).Status, 204);
  EXPECT_EQ(h.E().QueryInt("SELECT count(*) FROM ops"), ops);
  // A row that does not exist is told apart from one already revoked, which answers 204.
  EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/devices/yok/revoke", HubHarness::AuthOf(owner))),
            ErrorAnswer(404, "DEVICE_NOT_FOUND", "Cihaz bulunamadı."));

  // Signing out: 204 with no body, then the same token is refused.
  auto out = h.Client().Send("POST", "/hub/v1/unpair", HubHarness::AuthOf(owner));
  EXPECT_EQ(out.Status, 204);
  EXPECT_EQ(out.Body, "");
  // Signing out ends the token on the hub itself, not just on the terminal.
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(owner)).Status, 401);
  EXPECT_EQ(
      h.E().QueryText("SELECT revoke_reason FROM devices WHERE device_id = '" + std::string(kDevA) + "'"),
      "LOGOUT");
}

// Pairing again replaces the earlier pairing of the same device and user, which keeps an old token
// from living on beside the new one.
TEST(HubPairing, SameDeviceAndUserPairedTwiceKeepsOneLiveRow) {
  HubHarness h;
  h.Claim();
  const auto user = HubHarness::UserOf(h.E().Waiter());
  const Terminal first = h.PairOver(user, std::string(kDevB));
  const Terminal second = h.PairOver(user, std::string(kDevB));
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(first)).Status, 401);
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(second)).Status, 200);
  // Filtering on revoked_at leaves the check independent of whether ended rows are kept.
  EXPECT_EQ(h.E().QueryInt("SELECT count(*) FROM devices WHERE device_id = '" + std::string(kDevB) +
                           "' AND revoked_at IS NULL"),
            1);
}

// Runs a token through pairing, use, sign-out and a refused use, then looks for it wherever it
// could have leaked: database, both logs and the requests to the cloud.
TEST(HubPairing, TheTokenIsNeverInTheClearOutsideItsAnswer) {
  HubHarness h;
  const Terminal owner = h.Claim();
  const Terminal waiter = h.PairOver(HubHarness::UserOf(h.E().Waiter()), std::string(kDevB));
  ASSERT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(waiter)).Status, 200);
  ASSERT_EQ(h.Client().Send("POST", "/hub/v1/unpair", HubHarness::AuthOf(waiter)).Status, 204);
  ASSERT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(waiter)).Status, 401);
  std::string bytes;
  // In write-ahead mode SQLite keeps recent commits in the -wal file until a checkpoint, so the
  // main file alone could miss the newest rows.
  for (const char* suffix : {"", "-wal"}) bytes += hub::testing::ReadAll(h.E().DBPath() + suffix);
  // Without bytes to search, the checks for absence below would pass for nothing.
  ASSERT_FALSE(bytes.empty());
  for (const Terminal* t : {&owner, &waiter}) {
    // Skips the four characters of "vdt_", so a token written without its prefix is found as well.
    const std::string random = t->Token.substr(4);
    EXPECT_EQ(bytes.find(random), std::string::npos);
    EXPECT_FALSE(h.Log().Contains(random)) << h.Log().Text();
    EXPECT_FALSE(h.E().Log().Contains(random));
    for (const auto& r : h.Cloud().Requests()) EXPECT_EQ(r.Body.find(random), std::string::npos) << r.Path;
    // The stored hash covers the full token, prefix included. Finding it also proves that the
    // bytes searched do contain the device rows.
    EXPECT_NE(bytes.find(ids::SHA256Hex(t->Token)), std::string::npos);
  }
}

TEST(HubPairing, Refusals) {
  HubHarness h;
  // Unclaimed: refused before the cloud is asked.
  EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/pair", {}, HubHarness::PairBody("t", kDevB))),
            ErrorAnswer(409, "HUB_NOT_REGISTERED", "Ana bilgisayar henüz kurulmadı."));
  // The claim state is checked before the ticket is redeemed, so a ticket is not spent on a hub
  // that cannot pair.
  EXPECT_TRUE(h.Cloud().Requests().empty());
  h.Claim();

  const std::string needsInternet = ErrorAnswer(
      503, "HUB_PAIRING_NEEDS_INTERNET",
      "Bu cihazın ilk bağlantısı için internet gerekli. Daha önce bağlanmış cihazlar çalışmaya devam eder.");
  const std::string roleNotAllowed =
      ErrorAnswer(403, "POS_ROLE_NOT_ALLOWED", "Bu rol salon ekranlarını kullanamaz.");
  // Each of these users is the waiter with one field changed, so a refusal can be traced to that
  // field.
  domain::VerifiedUser desk = HubHarness::UserOf(h.E().Waiter());
  desk.RestaurantStaffRole = "DELIVERY_DESK";
  domain::VerifiedUser inactive = HubHarness::UserOf(h.E().Waiter());
  inactive.Status = "INACTIVE";
  domain::VerifiedUser noID = HubHarness::UserOf(h.E().Waiter());
  noID.UserID = "";
  struct Case {
    const char* name;
    testing::CloudScript script;
    // When set, the fake cloud redeems the ticket for this user and the script is not used; when
    // empty, the script is the cloud's answer.
    std::optional<domain::VerifiedUser> user;
    std::string want;
  };
  // 503, 429 and a 200 with an empty body all count as having no usable cloud. The expired ticket
  // turns from 404 into 400 with the hub's own sentence, while another refusal keeps the cloud's
  // status, code and message. The last three are redeemed by the cloud and refused by the hub
  // because of the user it returned.
  const Case cases[] = {
      {"503", {.Status = 503}, {}, needsInternet},
      {"429", {.Status = 429}, {}, needsInternet},
      {"blank answer", {.Status = 200, .Body = ""}, {}, needsInternet},
      {"expired",
       {.Status = 404, .Body = R"({"code":"POS_TICKET_INVALID","message":"Süresi geçti."})"},
       {},
       ErrorAnswer(400, "POS_TICKET_INVALID", "Bağlantı kodunun süresi doldu; yeniden deneyin.")},
      {"other refusal",
       {.Status = 403, .Body = R"({"code":"PAIR_DENIED","message":"Cihaz sınırı."})"},
       {},
       ErrorAnswer(403, "PAIR_DENIED", "Cihaz sınırı.")},
      {"delivery desk", {}, desk, roleNotAllowed},
      {"inactive", {}, inactive, roleNotAllowed},
      {"no user id",
       {},
       noID,
       ErrorAnswer(500, "HUB_STORAGE_ERROR", "Bulut kullanıcı bilgisini döndürmedi.")},
  };
  for (const auto& c : cases) {
    if (c.user) {
      h.Cloud().AddPairTicket("t", *c.user);
    } else {
      h.Cloud().Script("/pos/hub/redeem-pair-ticket", c.script);
    }
    EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/pair", {}, HubHarness::PairBody("t", kDevB))), c.want)
        << c.name;
  }
  // A refusal is logged with the cloud's status and code, an unreachable cloud as a warning, so
  // the log tells the two apart.
  EXPECT_TRUE(h.Log().Contains("INFO auth: pair ticket rejected by cloud: 403 PAIR_DENIED"));
  EXPECT_TRUE(h.Log().Contains("WARN auth: pair ticket redeem failed: cloud unreachable"));
  // A user whose status is empty counts as active.
  domain::VerifiedUser blank = HubHarness::UserOf(h.E().Waiter());
  // INACTIVE was refused above, but an empty status must not be: the pairing below has to go
  // through.
  blank.Status = "";
  h.PairOver(blank, std::string(kDevB));
}

TEST(HubPairing, MalformedRequestIsAnsweredOnceWithEveryIssue) {
  HubHarness h;
  // The body breaks four rules at once: an empty ticket, capitals in the device id, a name of 61
  // characters against a limit of 60, and a platform that is not in the accepted list.
  auto a =
      h.Client().Send("POST", "/hub/v1/pair", {},
                      R"({"pairTicket":"","deviceId":"0190F1A2-0000-7000-8000-00000000000A","deviceName":")" +
                          std::string(61, 'x') + R"(","platform":"Web"})");
  EXPECT_EQ(Answer(a), "400 " +
                           std::string(R"({"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[)"
                                       R"({"path":"pairTicket","message":"Bağlantı kodu geçersiz."},)"
                                       R"({"path":"deviceId","message":"Cihaz kimliği geçersiz."},)"
                                       R"({"path":"deviceName","message":"Cihaz adı 1–60 karakter olmalı."},)"
                                       R"({"path":"platform","message":"Platform geçersiz."}]})") +
                           "\n");
  // An unknown key and an empty body are the strict decoding's refusals.
  EXPECT_THAT(h.Client().Send("POST", "/hub/v1/pair", {}, R"({"pairTicket":"t","x":1})").Body,
              HasSubstr(R"("issues":[{"path":"x","message":"Bilinmeyen alan."}])"));
  // A body of blanks is treated as empty instead of as broken JSON.
  EXPECT_THAT(h.Client().Send("POST", "/hub/v1/pair", {}, "  ").Body, HasSubstr("İstek gövdesi boş."));
}

TEST(HubPairing, AForeignPageCannotPairOrClaimThroughABrowser) {
  HubHarness h;
  // Attempts are counted by address, so the peer is fixed to make them all fall into one count.
  h.PeerIs("192.168.1.20:5000");
  for (const char* path : {"/hub/v1/pair", "/hub/v1/setup/claim"}) {
    // A browser sends a cross-origin POST with text/plain without asking by preflight first, so
    // the hub has to judge the Origin on the request itself.
    auto a = h.Client().Send("POST", path,
                             {{"Origin", "http://ornek-saldiri.com"}, {"Content-Type", "text/plain"}},
                             HubHarness::PairBody("t", kDevB));
    EXPECT_EQ(Answer(a), ErrorAnswer(403, "HUB_LAN_ONLY", "Bu sayfadan ana bilgisayara bağlanılamaz."))
        << path;
  }
  // Refused before the limiter: ten more attempts still pass it. The hub's own page passes the check.
  for (int i = 0; i < 10; ++i) {
    // Host and Origin name the same address and port, as for a page the hub serves itself.
    auto a = h.Client().Send("POST", "/hub/v1/pair",
                             {{"Host", "192.168.1.5:7480"}, {"Origin", "http://192.168.1.5:7480"}},
                             HubHarness::PairBody("t", kDevB));
    // The 409 means the request passed the origin check and the limiter and reached the claim
    // state, since this hub was never claimed.
    ASSERT_EQ(a.Status, 409) << i << " " << a.Body;
  }
  // The eleventh counted attempt is over the limit. Had the two foreign requests been counted as
  // well, the loop would have met the 429 at its ninth pass.
  EXPECT_EQ(h.Client().Send("POST", "/hub/v1/pair", {}, HubHarness::PairBody("t", kDevB)).Status, 429);
}

}  // namespace
}  // namespace hub::lanapi

namespace hub::lanapi {
namespace {

// Covers the gap between a user being added in the cloud and the hub's roster learning of it: the
// user is let in on the cloud's word until the next master update decides.
TEST(HubPairing, AUserTheRosterDoesNotListYetIsAdmittedProvisionally) {
  HubHarness h;
  const Terminal owner = h.Claim();
  const domain::VerifiedUser newcomer{.UserID = "u-yeni-garson",
                                      .FullName = "Yeni Garson",
                                      .RestaurantStaffRole = "WAITER",
                                      .KitchenStationIDs = {},
                                      .Status = "ACTIVE"};
  // Claiming has already caused a pull, so the pairing is measured against the count at this
  // point.
  const int pulls = h.Sync().Pulls();
  const Terminal t = h.PairOver(newcomer, "0190f1a2-0000-7000-8000-00000000000b");
  EXPECT_EQ(h.Sync().Pulls(), pulls + 1);  // the roster wait woke the pull first
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(t)).Status, 200);
  // The admission is stored in the database, separate from the roster itself.
  EXPECT_THAT(h.E().QueryText("SELECT value FROM meta WHERE key = 'provisionalRoster'").value_or(""),
              ::testing::HasSubstr("\"userId\":\"u-yeni-garson\""));
  // The roster has no name for this user, so the list must take it from the provisional entry.
  EXPECT_THAT(h.Client().Send("GET", "/hub/v1/devices", HubHarness::AuthOf(owner)).Body,
              ::testing::HasSubstr(R"("userId":"u-yeni-garson","fullName":"Yeni Garson")"));
  // The next master update that does not list the user ends the admission and the device.
  h.Sync().TriggerPull();
  // The token worked a moment ago and nobody revoked it by hand; the update alone makes it
  // invalid.
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/me", HubHarness::AuthOf(t)).Status, 401);
}

}  // namespace
}  // namespace hub::lanapi
