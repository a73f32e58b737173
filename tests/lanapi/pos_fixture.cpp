/*
 * Runs a whole hub inside the test process. The constructor builds the engine on sample master
 * data whose printers point at two loopback listeners, and Start then pairs the actors and builds
 * the print service, the authentication service, the LAN server and the HTTP listener, in that
 * order. Each later part holds raw pointers to earlier ones, so this order also decides how they
 * are torn down. Requests look up the actor's token in the list that Start fills and open their
 * own client connection.
 */
#include "pos_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/instant.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::lanapi {

namespace sample = testing::sample;

namespace {

domain::MasterData masterFor(const PosSetup& setup, int tillPort, int kitchenPort) {
  domain::MasterData m = testing::SampleMaster();
  for (domain::Printer& p : m.Config.Printers)
    p.Connection.Port = p.ID == sample::kPrinterTill ? tillPort : kitchenPort;
  // Kitchen staff are tied to the kitchen station alone, which is why the tests can expect bar
  // lines and bar jobs to be hidden from them.
  for (domain::StaffMember& s : m.Staff)
    if (s.RestaurantStaffRole == domain::kRoleKitchen)
      s.KitchenStationIDs = {std::string(sample::kStationKitchen)};
  m.Config.Settings.WaiterSeesAllTables = setup.Waiters;
  // Runs last, so a test's edit can override the ports, stations and setting put in above.
  if (setup.EditMaster) setup.EditMaster(m);
  return m;
}

}  // namespace

// The two printers are members declared before the harness, so their ports are known when the
// master data is made. The setup is copied, not moved, because the body still reads the parameter.
PosHub::PosHub(PosSetup setup) : setup_(setup) {
  h_ = std::make_unique<testing::EngineHarness>(testing::EngineHarness::Setup{
      .Master = masterFor(setup, till_.Port(), kitchen_.Port()), .TestMode = setup.Test});
}

// The HTTP server closes first because its requests reach the print service through a raw pointer.
// Both pointers are null when Start never ran.
PosHub::~PosHub() {
  if (http_) http_->Close();
  if (print_) print_->Close();
}

void PosHub::Start() {
  testing::EngineHarness& h = *h_;
  for (const domain::Actor* a :
       {&h.Owner(), &h.Manager(), &h.Cashier(), &h.Waiter(), &h.Waiter2(), &h.Kitchen(), &h.Viewer()}) {
    std::string token = auth::NewToken().value();
    // The row must be written before the token is moved into the list on the next line.
    PairRow("row-" + a->UserID, DeviceOf(*a), a->UserID, token);
    tokens_.emplace_back(a->UserID, std::move(token));
  }
  // The deleter does nothing because the harness keeps the clock; this pointer only lends it. The
  // log capture below is lent in the same way.
  auto clk = std::shared_ptr<clock::ManualClock>(&h.Clock(), [](clock::ManualClock*) {});
  const logx::Logger log = logx::New(
      std::shared_ptr<testing::LogCapture>(&h.Log(), [](testing::LogCapture*) {}), logx::Level::Debug);
  if (setup_.Bridge) bridge_ = std::make_shared<printing::Bridge>(clock::Duration{0}, log, clk);
  if (setup_.Print) {
    printing::ServiceOptions o;
    o.Engine = &h.E();
    o.Jobs = &h.E().PrintJobs();
    // Waits asked for through this hook sleep on the manual clock, so they follow test time and
    // not real time.
    o.After = [clk](clock::Duration d, std::stop_token st) { return clk->Sleep(d, st); };
    o.Hosted = setup_.Hosted;
    o.Agent = bridge_.get();
    o.Log = log;
    print_ = printing::Service::New(std::move(o));
    // A failed assertion returns from Start at once and leaves the later members null.
    ASSERT_TRUE(print_->Start());
    if (bridge_) bridge_->SetOnConnect([p = print_.get()] { p->ReleaseHeld(); });
  }
  auth_ = std::make_unique<auth::Service>(auth::Options{
      .Engine = &h.E(), .Devices = &h.E().Devices(), .Records = &h.E().AuthRecords(), .Log = log});
  Config cfg{.Engine = &h.E(), .Auth = auth_.get(), .Print = print_.get(), .Log = log};
  cfg.Version = "0.2.0";
  cfg.TestMode = setup_.Test;
  cfg.HostName = "kasa-pc";
  if (setup_.Hosted) cfg.Hosted = HostedOptions{};
  cfg.PrintAgent = bridge_.get();
  cfg.PingInterval = setup_.PingInterval;
  cfg.PongWait = setup_.PongWait;
  cfg.Timers = setup_.Timers;
  server_ = std::make_unique<Server>(std::move(cfg));
  HttpOptions http = setup_.Http;
  http.Address = "127.0.0.1";
  http.Log = log;
  auto l = HttpServer::Listen(*server_, std::move(http));
  ASSERT_TRUE(l) << l.error().text();
  http_ = std::move(*l);
}

// Gives an empty string for a user Start did not pair, also for one added through PairRow, whose
// token the caller must keep.
std::string PosHub::Token(const domain::Actor& a) const {
  for (const auto& [user, token] : tokens_)
    if (user == a.UserID) return token;
  return {};
}

testing::HeaderList PosHub::Auth(const domain::Actor& a) const {
  return {{"Authorization", "Bearer " + Token(a)}, {"X-Velisto-Device", DeviceOf(a)}};
}

testing::HttpAnswer PosHub::Get(const domain::Actor& a, std::string_view target) {
  return testing::HttpClient(Port()).Send("GET", target, Auth(a));
}

testing::HttpAnswer PosHub::Post(const domain::Actor& a, std::string_view target, std::string_view body) {
  auto headers = Auth(a);
  headers.emplace_back("Content-Type", "application/json");
  // A refusal before the body closes the connection, so every request has one of its own.
  return testing::HttpClient(Port()).Send("POST", target, headers, body);
}

// The values go into the SQL text as they are, so they must hold no single quote. The row keeps
// the token's hash, never the token itself.
void PosHub::PairRow(std::string_view rowID, std::string_view deviceID, std::string_view userID,
                     std::string_view token) {
  const std::string seen = domain::FormatInstant(h_->E().Now());
  h_->RunSQL(
      fmt::format("INSERT INTO devices (id, device_id, user_id, token_hash, device_name, platform, "
                  "created_at, last_seen_at) "
                  "VALUES ('{}', '{}', '{}', '{}', 'Kasa', 'web', '{}', '{}')",
                  rowID, deviceID, userID, auth::HashToken(token), seen, seen));
}

void PosHub::RevokeUser(std::string_view userID) {
  // Through the hub's own writer, as every write of its file goes: the device lookups of its requests see
  // what that writer commits. (The rows' device ids are longer than an operation may carry, so this writes
  // the rows alone, as the RevokeDevice of a transaction does.)
  auto& db = dynamic_cast<store::DB&>(h_->E().Storage());
  auto tx = db.Begin();
  ASSERT_TRUE(tx) << tx.error().text();
  auto rows = h_->E().Devices().List();
  ASSERT_TRUE(rows) << rows.error().text();
  const std::string at = domain::FormatInstant(h_->E().Now());
  for (const domain::Device& d : *rows) {
    // A user may have several rows, since PairRow can add more, so the loop goes on after a match.
    if (d.UserID == userID) {
      ASSERT_TRUE(tx->RevokeDevice(d.ID, domain::kRevokeLogout, at));
    }
  }
  ASSERT_TRUE(tx->Commit());
}

}  // namespace hub::lanapi
