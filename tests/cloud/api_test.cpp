// The seven hub API calls against the fake cloud: what each sends, what it makes of the answer.

#include <gtest/gtest.h>

#include <chrono>

#include "cloud_fixture.hpp"
#include "json/json.hpp"

namespace hub::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own fake cloud, engine and client, so request indexes and logs start empty.
// Texts are compared whole, which pins key order and spacing too.
class ApiTest : public CloudTest {
 protected:
  static domain::VerifiedUser Owner() {
    return {
        .UserID = "u-sahip", .FullName = "Ayşe Yılmaz", .RestaurantStaffRole = "OWNER", .Status = "ACTIVE"};
  }
  // The cloud is given only the hash. A test that goes on as the registered hub must itself store
  // the matching secret, "ikinci-sir".
  static domain::RegisterHubInput Input(std::string installID) {
    return {.InstallID = std::move(installID), .Name = "Kasa", .SecretHash = ids::SHA256Hex("ikinci-sir")};
  }
  // An operation as the store keeps it: spacing, escapes and key order exactly as written once.
  static json::RawJSON Op(int64_t seq, std::string_view opID) {
    return json::RawJSON(fmt::format(
        R"({{"opId":"{}","seq":{}, "payload":{{"note":"\u00e7ay \u003c2"}},"n":1.50}})", opID, seq));
  }

  // Initialised after the CloudTest base, so the fake cloud's address, the identity and the stored
  // secret already exist when the client is made.
  std::unique_ptr<cloud::Client> c = MakeClient();
};

TEST_F(ApiTest, RegisterSendsAKeyPerAttemptAndNoCredential) {
  cloud.AddRegistrationTicket("bilet-1", Owner());
  // The scripted answer serves one call and replaces the cloud's own handling, so the ticket is
  // still unused when the second attempt comes.
  cloud.Script("/pos/hub/register", {.Status = 503});
  EXPECT_EQ(DomainErrorOf(c->RegisterHub(ctx, "bilet-1", Input("kurulum-a"))).Code, "CLOUD_UNREACHABLE");
  auto r = c->RegisterHub(ctx, "bilet-1", Input("kurulum-a"));
  ASSERT_OK(r);
  // A different install id has its own count, hence the key ending in b-1 although two attempts
  // went out before it.
  EXPECT_EQ(c->RegisterHub(ctx, "bilet-yok", Input("kurulum-b")).error().text(),
            "REGISTRATION_TICKET_INVALID: Kayıt bileti geçersiz veya kullanılmış.");

  const auto sent = cloud.Requests("/pos/hub/register");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), "pirsol-setup-kurulum-a-1");
  EXPECT_EQ(sent[1].Header("Idempotency-Key"), "pirsol-setup-kurulum-a-2");
  EXPECT_EQ(sent[2].Header("Idempotency-Key"), "pirsol-setup-kurulum-b-1");
  // A client made anew, as after a restart, goes on counting where the stored count stands.
  (void)MakeClient()->RegisterHub(ctx, "bilet-yok", Input("kurulum-a"));
  EXPECT_EQ(cloud.Requests("/pos/hub/register").back().Header("Idempotency-Key"), "pirsol-setup-kurulum-a-3");
  for (const auto& s : sent) EXPECT_EQ(s.Header("Authorization"), std::nullopt);
  // The body carries the hash of the secret, not the secret itself.
  EXPECT_EQ(sent[1].Body, R"({"registrationTicket":"bilet-1","installId":"kurulum-a","name":"Kasa",)"
                          R"("platform":"windows-386","version":"1.2.3","secretHash":")" +
                              ids::SHA256Hex("ikinci-sir") + "\"}");
  EXPECT_EQ(r->Hub.ID, cloud.ActiveHub()->ID);
  // The fixture has already registered a hub for this restaurant, so the new registration comes
  // out one epoch higher.
  EXPECT_EQ(r->Hub.Epoch, hub.Epoch + 1);
  EXPECT_EQ(r->Restaurant.ID, cloud.RestaurantID());
  EXPECT_EQ(r->User, Owner());
}

// The attempt's number is stored before the request goes out: when it cannot be, nothing is sent, and the
// failure says it is the hub's own storage, with the storage's failure as its cause; the cloud's failures
// never say so.
TEST_F(ApiTest, RegisterSendsNothingWhenItsAttemptIsNotStoredAndSaysSo) {
  // From here the meta table fails, and with it the storing of the attempt's number that has to
  // come before the request.
  engine.InMemoryStore().meta.SetFailure(base::Err("disk I/O error (10)"));
  auto r = c->RegisterHub(ctx, "bilet-1", Input("kurulum-a"));
  ASSERT_FALSE(r);
  const auto* own = r.error().Find<domain::OwnStorageFailure>();
  ASSERT_NE(own, nullptr) << r.error().text();
  EXPECT_EQ(own->Cause.text(), "disk I/O error (10)");
  // The failure must not also read as a cloud error, or a caller would take a local disk fault for
  // an unreachable cloud.
  EXPECT_EQ(cloud::AsError(r.error()), nullptr);
  EXPECT_TRUE(cloud.Requests("/pos/hub/register").empty());

  // The counterpart: storage works again and the cloud answers 503. One request goes out, and the
  // failure does not name the hub's storage.
  engine.InMemoryStore().meta.SetFailure(std::nullopt);
  cloud.Script("/pos/hub/register", {.Status = 503});
  r = c->RegisterHub(ctx, "bilet-1", Input("kurulum-a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find<domain::OwnStorageFailure>(), nullptr) << r.error().text();
  EXPECT_EQ(cloud.Requests("/pos/hub/register").size(), 1u);
}

TEST_F(ApiTest, RegisterRefusesAnIncompleteAnswerAndKeepsThePendingHub) {
  // This is valid JSON with status 200, but its epoch is 0 and it has no user. It must fail as a
  // whole rather than give a half-filled result.
  cloud.Script("/pos/hub/register",
               {.Status = 200, .Body = R"({"hub":{"id":"h-2","epoch":0},"restaurant":{"id":"r"}})"});
  const domain::Error e = DomainErrorOf(c->RegisterHub(ctx, "t", Input("kurulum-a")));
  EXPECT_EQ(e.Status, 200);
  EXPECT_EQ(e.Code, "CLOUD_BAD_RESPONSE");
  EXPECT_EQ(e.Message, "Kayıt yanıtı eksik.");
  ASSERT_OK(c->Cursor(ctx));
  // The next call is still signed with the fixture's hub id. Had the refused answer's "h-2" been
  // taken over, the hub would sign with an id the cloud never confirmed.
  EXPECT_EQ(cloud.Requests("/pos/hub/cursor").at(0).Header("Authorization"),
            "PosHub " + hub.ID + "." + std::string(kHubSecret));
}

TEST_F(ApiTest, HeartbeatSendsEveryKeyAndReadsTheCloudsTime) {
  // Moves the fake cloud's clock back an hour, so its time can be told apart from this machine's.
  cloud.SetServerTimeOffset(-1h);
  // Host name, addresses, last closed date and the suspect flag are left unset on purpose: the
  // body below must still carry them, as null, [] or false.
  auto r = c->Heartbeat(ctx, {.HubEpoch = hub.Epoch,
                              .LastSeq = 7,
                              .PendingOps = 2,
                              .OpenCheckCount = 3,
                              .OpenBusinessDate = "2026-03-10",
                              .Clock = "2026-03-10T09:00:00.000Z"});
  ASSERT_OK(r);
  EXPECT_EQ(cloud.Requests("/pos/hub/heartbeat").at(0).Body,
            fmt::format(R"({{"hubEpoch":{},"version":"1.2.3","platform":"windows-386","lanAddresses":[],)"
                        R"("hostName":null,"lastSeq":7,"pendingOps":2,"openCheckCount":3,)"
                        R"("openBusinessDate":"2026-03-10","lastClosedBusinessDate":null,)"
                        R"("clock":"2026-03-10T09:00:00.000Z","clockSuspect":false}})",
                        hub.Epoch));
  EXPECT_EQ(r->HubStatus, "ACTIVE");
  EXPECT_EQ(r->ActiveHubID, hub.ID);
  auto server = domain::ParseInstant(r->ServerTime);
  ASSERT_OK(server);
  // The expected value is about now minus 60 minutes. Asking for 50 leaves ten minutes for a slow
  // run, while a time read from the local clock would still fail.
  EXPECT_LT(*server, std::chrono::system_clock::now() - 50min);
}

TEST_F(ApiTest, PushSplicesTheStoredTextsAndTheCloudKeepsItsLog) {
  const std::vector<json::RawJSON> ops = {Op(1, "op-1"), Op(2, "op-2")};
  auto r = c->Push(ctx, hub.Epoch, ops);
  ASSERT_OK(r);
  // The stored bytes are placed in the body unchanged, and the cloud's log further down must hold
  // the same bytes.
  EXPECT_EQ(cloud.Requests("/pos/hub/push").at(0).Body,
            fmt::format(R"({{"hubEpoch":{},"ops":[{},{}]}})", hub.Epoch, ops[0].Bytes, ops[1].Bytes));
  EXPECT_EQ(r->AcceptedThroughSeq, 2);
  EXPECT_EQ(r->Results, (std::vector<cloud::PushOpResult>{{"op-1", "ACCEPTED"}, {"op-2", "ACCEPTED"}}));
  EXPECT_EQ(cloud.Log(hub.ID), (std::vector<std::string>{ops[0].Bytes, ops[1].Bytes}));

  // Overlaps with the first push, as a resend after a lost answer would: 2 is already held and is
  // reported as a duplicate, 3 is new, and the call as a whole succeeds.
  auto again = c->Push(ctx, hub.Epoch, {Op(2, "op-2"), Op(3, "op-3")});
  ASSERT_OK(again);
  EXPECT_EQ(again->Results, (std::vector<cloud::PushOpResult>{{"op-2", "DUPLICATE"}, {"op-3", "ACCEPTED"}}));

  // The log ends at 3, so 6 leaves a gap and the refusal names 4 as the number to go on from.
  const cloud::Error gap = CloudErrorOf(c->Push(ctx, hub.Epoch, {Op(6, "op-6")}));
  EXPECT_EQ(gap.Status, 409);
  EXPECT_EQ(gap.Code, "POS_SEQ_GAP");
  EXPECT_EQ(gap.Int64Field("expectedSeq"), 4);
  // Number 3 is already held by op-3. The same number under another id is a conflict, not a
  // duplicate.
  const cloud::Error conflict = CloudErrorOf(c->Push(ctx, hub.Epoch, {Op(3, "op-baska")}));
  EXPECT_EQ(conflict.Status, 409);
  EXPECT_EQ(conflict.Code, "POS_OP_CONFLICT");
  // Three entries, 1 to 3: neither refused push added anything.
  EXPECT_EQ(cloud.Log(hub.ID).size(), 3u);

  auto cur = c->Cursor(ctx);
  ASSERT_OK(cur);
  EXPECT_EQ(*cur, (cloud::CursorResult{3, "op-3"}));
}

TEST_F(ApiTest, TheCloudTakesABatchWholeOrNotAtAllAndGoesOnFromALogItAlreadyHeld) {
  ASSERT_OK(c->Push(ctx, hub.Epoch, {Op(1, "op-1")}));
  // The log holds 1. Operation 2 fits, 4 does not, so 3 is expected; yet 2 is not kept either, and
  // a sender has to send it again.
  const cloud::Error gap = CloudErrorOf(c->Push(ctx, hub.Epoch, {Op(2, "op-2"), Op(4, "op-4")}));
  EXPECT_EQ(gap.Code, "POS_SEQ_GAP");
  EXPECT_EQ(gap.Int64Field("expectedSeq"), 3) << "the batch's own operations count before the gap";
  EXPECT_EQ(cloud.Log(hub.ID).size(), 1u) << "a refused batch leaves the log as it was";

  // Puts the end of the log at 500 without the text of any operation. It also displaces op-1,
  // which is why the last check of this test finds op-501 alone.
  cloud.SeedLog(hub.ID, 500, "op-500");
  auto cur = c->Cursor(ctx);
  ASSERT_OK(cur);
  EXPECT_EQ(*cur, (cloud::CursorResult{500, "op-500"}));
  // Number 500 is recognised by its id although its text is not held, and 501 follows on from it.
  auto next = c->Push(ctx, hub.Epoch, {Op(500, "op-500"), Op(501, "op-501")});
  ASSERT_OK(next);
  EXPECT_EQ(next->AcceptedThroughSeq, 501);
  EXPECT_EQ(next->Results,
            (std::vector<cloud::PushOpResult>{{"op-500", "DUPLICATE"}, {"op-501", "ACCEPTED"}}));
  EXPECT_EQ(CloudErrorOf(c->Push(ctx, hub.Epoch, {Op(500, "op-baska")})).Code, "POS_OP_CONFLICT");
  EXPECT_EQ(cloud.Log(hub.ID), (std::vector<std::string>{Op(501, "op-501").Bytes}));
}

TEST_F(ApiTest, CursorOfAnEmptyLogHasNoOperation) {
  auto cur = c->Cursor(ctx);
  ASSERT_OK(cur);
  // An empty log gives sequence 0 and no id at all, which differs from an id that is an empty
  // string.
  EXPECT_EQ(*cur, (cloud::CursorResult{0, std::nullopt}));
}

TEST_F(ApiTest, MasterReadsChangedDocumentsAndRefusesIncompleteOnes) {
  // No master data has been set yet, so even a caller that knows no version is told that nothing
  // changed.
  auto none = c->Master(ctx, "");
  ASSERT_OK(none);
  EXPECT_FALSE(none->Changed);
  EXPECT_FALSE(none->Data);

  domain::MasterData m;
  m.MasterVersion = "mv-7";
  m.Restaurant.ID = std::string(cloud.RestaurantID());
  m.Restaurant.Name = "Test Lokantası";
  m.Products.push_back({.ID = "urun-1", .Name = "Çay", .PriceKurus = 2500, .Active = true});
  m.Staff.push_back(
      {.UserID = "u-1", .FullName = "Ali", .RestaurantStaffRole = "WAITER", .Status = "ACTIVE"});
  cloud.SetMaster(m);
  auto changed = c->Master(ctx, "mv 6/eski");
  ASSERT_OK(changed);
  // The known version is encoded for the query: the space becomes + and the slash %2F. Index 1 is
  // this call, since the one with the empty version came first.
  EXPECT_EQ(cloud.Requests("/pos/hub/master").at(1).Target, "/v1/pos/hub/master?known=mv+6%2Feski");
  EXPECT_TRUE(changed->Changed);
  EXPECT_EQ(changed->MasterVersion, "mv-7");
  ASSERT_TRUE(changed->Data);
  EXPECT_EQ(changed->Data->Restaurant.Name, "Test Lokantası");
  EXPECT_EQ(changed->Data->Products, m.Products);
  EXPECT_EQ(changed->Data->Staff, m.Staff);

  // When the known version is the current one, the answer names the version but brings no data, so
  // the caller keeps what it has.
  auto same = c->Master(ctx, "mv-7");
  ASSERT_OK(same);
  EXPECT_EQ(same->MasterVersion, "mv-7");
  EXPECT_FALSE(same->Data);

  // Claims a change but has a null config and lacks the lists. Accepting it would replace good
  // master data with a partial document.
  cloud.Script("/pos/hub/master",
               {.Status = 201,
                .Body = R"({"changed":true,"masterVersion":"mv-8","restaurant":{"id":"r"},"config":null})"});
  const cloud::Error e = CloudErrorOf(c->Master(ctx, "mv-7"));
  // The script answered 201, yet 200 is expected here: this error does not copy the status of the
  // answer.
  EXPECT_EQ(e.Status, 200);
  EXPECT_EQ(e.Code, "CLOUD_BAD_RESPONSE");
  EXPECT_EQ(e.Message, "Ana veri yanıtı eksik.");
}

TEST_F(ApiTest, StateReadsTheSnapshotAndMapsItsFailures) {
  // Covers the leniency of the reader: null lists become empty ones, a shift without movements
  // gets an empty list, and the unknown key "extra" is ignored.
  cloud.Script(
      "/pos/hub/state",
      {.Status = 200,
       .Body = R"({"openChecks":null,"openShift":{"id":"s-1","status":"OPEN"},)"
               R"("soldOut":null,"lastCheckNumbers":[{"businessDate":"2026-03-10","lastNumber":12}],)"
               R"("openBusinessDate":"2026-03-10","extra":true})"});
  auto s = c->State(ctx);
  ASSERT_OK(s);
  EXPECT_TRUE(s->OpenChecks.empty());
  ASSERT_TRUE(s->OpenShift);
  EXPECT_EQ(s->OpenShift->ID, "s-1");
  EXPECT_TRUE(s->OpenShift->Movements.empty());
  EXPECT_EQ(s->LastCheckNumbers.at(0).LastNumber, 12);
  EXPECT_EQ(s->OpenBusinessDate, "2026-03-10");

  // The fake cloud knows no such hub. The 401 reaches the terminal with its own code and is not
  // folded into CLOUD_UNREACHABLE.
  SetIdentity("baska-hub");
  const domain::Error e = DomainErrorOf(c->State(ctx));
  EXPECT_EQ(e.Status, 401);
  EXPECT_EQ(e.Code, "HUB_AUTH_INVALID");
}

TEST_F(ApiTest, RedeemPairTicketGivesTheUserWithItsRole) {
  cloud.AddPairTicket(
      "eslestir-1",
      {.UserID = "u-2", .FullName = "Mehmet", .RestaurantStaffRole = "WAITER", .Status = "ACTIVE"});
  auto u = c->RedeemPairTicket(ctx, "eslestir-1", "cihaz-9");
  ASSERT_OK(u);
  EXPECT_EQ(u->RestaurantStaffRole, "WAITER");
  EXPECT_TRUE(u->KitchenStationIDs.empty());
  EXPECT_EQ(cloud.Requests("/pos/hub/redeem-pair-ticket").at(0).Body,
            R"({"ticket":"eslestir-1","deviceId":"cihaz-9"})");
  // A ticket is good for one redemption; even the same device gets 404 the second time.
  const domain::Error used = DomainErrorOf(c->RedeemPairTicket(ctx, "eslestir-1", "cihaz-9"));
  EXPECT_EQ(used.Status, 404);
  EXPECT_EQ(used.Code, "PAIR_TICKET_INVALID");
}

// A whole session, successes and failures, leaves nothing secret or personal in the log: no credential, no
// ticket, no query value, no header, no body.
TEST_F(ApiTest, TheLogOfAFullSessionHoldsPathsOnly) {
  // The values planted in this session contain "gizli" or "sir", so the search at the end can find
  // a leak from any of these calls by a few short words.
  cloud.AddRegistrationTicket("kayit-gizli-bilet", Owner());
  cloud.AddPairTicket("eslestirme-gizli-bilet", Owner());
  domain::MasterData m;
  m.MasterVersion = "surum-gizli-9";
  m.Restaurant.ID = "r";
  cloud.SetMaster(m);
  ASSERT_OK(c->RegisterHub(ctx, "kayit-gizli-bilet", Input("kurulum-gizli")));
  // Registration made a new hub whose secret is "ikinci-sir". The store and then the identity must
  // follow, or the calls below would be signed with the old credential.
  ASSERT_OK(engine.InMemoryStore().meta.Set("hubSecret", "ikinci-sir"));
  SetIdentity(cloud.ActiveHub()->ID);
  ASSERT_OK(c->RedeemPairTicket(ctx, "eslestirme-gizli-bilet", "cihaz-gizli"));
  ASSERT_OK(c->Heartbeat(ctx, {.HostName = "kasa-bilgisayari-gizli"}));
  ASSERT_OK(c->Push(ctx, cloud.ActiveHub()->Epoch, {Op(1, "op-gizli")}));
  ASSERT_OK(c->Master(ctx, "bilinen-gizli-surum"));
  ASSERT_OK(c->Cursor(ctx));
  ASSERT_OK(c->State(ctx));
  // libcurl sends a request once more when a reused connection closes without an answer: drop both.
  cloud.Script("/pos/hub/master", {.Drop = true, .Times = 2});
  EXPECT_FALSE(c->Master(ctx, "bilinen-gizli-surum"));
  // The refusal's message holds a person's name and "gizli", so logging the cloud's message would
  // be caught below.
  cloud.Script("/pos/hub/push", {.Status = 500, .Body = R"({"code":"X","message":"Ayşe Yılmaz gizli"})"});
  EXPECT_FALSE(c->Push(ctx, 1, {Op(2, "op-gizli-2")}));

  const std::string text = log->Text();
  EXPECT_NE(text.find("DEBUG cloud POST /pos/hub/register → 200 ("), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG cloud GET /pos/hub/master → 200 ("), std::string::npos) << text;
  // The quote directly after "master" proves that the query was cut from the address in the
  // failure text as well.
  EXPECT_NE(text.find("DEBUG cloud GET /pos/hub/master: Get \"" + cloud.BaseURL() + "/pos/hub/master\""),
            std::string::npos)
      << text;
  // "PosHub" stands for the credential header, "known" and "?" for any query. The logged paths
  // contain "/pos/hub" in lower case, which the case-sensitive search does not match.
  for (std::string_view secret : {"gizli", "sir", "PosHub", "Idempotency", "known", "Ayşe", "?"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

}  // namespace
}  // namespace hub::testing
