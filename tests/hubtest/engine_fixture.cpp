/*
 * Builds a sample restaurant and runs a real engine on a database file in a temporary folder, with
 * a hand-set clock, captured logs and a fake print sink. The constructor opens the engine and, if
 * the setup asks for it, claims the hub's identity and then applies the master data. Commands are
 * built as JSON text and pass through Send to the engine, while the query helpers read the
 * database file through a connection of their own. StoreChecks and SeedOps write records straight
 * into the file and close the engine around that; RunSQL, SetMeta and DeleteMeta write without
 * closing it.
 */
#include "hubtest/engine_fixture.hpp"

#include <fmt/format.h>

#include <chrono>

#include "hubtest/terminal_ids.hpp"
#include "json/json.hpp"
#include "store/sqlite.hpp"
#include "store/tx.hpp"

namespace hub::testing {

using namespace std::chrono_literals;

// The stop is requested before the first Receive, so the loop takes what Receive still hands out
// under a stopped token and ends at its first empty result.
std::vector<std::shared_ptr<const domain::Event>> Queued(domain::Subscription& sub) {
  std::stop_source stopped;
  stopped.request_stop();
  std::vector<std::shared_ptr<const domain::Event>> out;
  while (auto e = sub.Receive(stopped.get_token())) out.push_back(std::move(e));
  return out;
}

// ---- actors and master data ----

domain::Actor MakeActor(std::string_view role, std::string_view userID, std::string_view fullName) {
  domain::Actor a;
  a.UserID = std::string(userID);
  a.FullName = std::string(fullName);
  // Uses the first eight characters of the user ID. The sample people share them, so all their
  // actors get the device "cihaz-f0000000".
  a.DeviceID = "cihaz-" + std::string(userID.substr(0, 8));
  a.Role = std::string(role);
  a.Perms = domain::PermissionsOf(role, domain::PermissionOptions{});
  // Only the kitchen role is tied to a station; for other roles the list stays empty.
  if (role == domain::kRoleKitchen) a.StationIDs = {std::string(sample::kStationKitchen)};
  return a;
}

namespace {

struct Person {
  std::string_view Role, UserID, Name;
};
constexpr Person kOwner{domain::kRoleOwner, "f0000000-0000-4000-8000-000000000001", "Selin Kaya"};
constexpr Person kManager{domain::kRoleManager, "f0000000-0000-4000-8000-000000000002", "Murat Demir"};
constexpr Person kCashier{domain::kRoleCashier, "f0000000-0000-4000-8000-000000000003", "Elif Şahin"};
constexpr Person kWaiter{domain::kRoleWaiter, "f0000000-0000-4000-8000-000000000004", "Ayşe Yılmaz"};
constexpr Person kWaiter2{domain::kRoleWaiter, "f0000000-0000-4000-8000-000000000005", "Can Öztürk"};
constexpr Person kKitchen{domain::kRoleKitchen, "f0000000-0000-4000-8000-000000000006", "Hasan Usta"};
constexpr Person kViewer{domain::kRoleViewer, "f0000000-0000-4000-8000-000000000007", "Deniz Ak"};
// Both the harness's actors and the staff list in SampleMaster come from these people, so an
// actor's user ID is always found among the sample staff.
constexpr Person kPeople[] = {kOwner, kManager, kCashier, kWaiter, kWaiter2, kKitchen, kViewer};

domain::Actor actorOf(const Person& p) {
  return MakeActor(p.Role, p.UserID, p.Name);
}

// std::string has no implicit conversion from string_view, so the designated initialisers below
// need this explicit one.
std::string s(std::string_view v) {
  return std::string(v);
}

}  // namespace

// The data holds irregular entries on purpose of coverage: a table whose area does not exist, and
// a table, an option and a product that are inactive. Tests rely on the IDs from the sample
// namespace, so an entry changed here changes what they see.
domain::MasterData SampleMaster() {
  using namespace sample;
  domain::MasterData m;
  m.MasterVersion = "m-1";
  m.Restaurant = domain::RestaurantInfo{
      .ID = s(kRestaurant), .Name = "Deneme Lokantası", .CenterID = "", .Status = "ACTIVE"};

  // A reference into m, so everything set through c lands in the returned value.
  domain::RestaurantConfig& c = m.Config;
  c.RestaurantID = s(kRestaurant);
  c.Revision = 1;
  c.Areas = {domain::Area{.ID = s(kAreaSalon), .Name = "Salon", .SortOrder = 1, .Active = true}};
  // The second table names the area "yok", which is not in Areas, and the third is inactive.
  c.Tables = {
      domain::Table{.ID = s(kTable1), .AreaID = s(kAreaSalon), .Name = "Masa 1", .Seats = 4, .Active = true},
      domain::Table{.ID = s(kTable2), .AreaID = "yok", .Name = "Masa 2", .Seats = 2, .Active = true},
      domain::Table{
          .ID = s(kTableClosed), .AreaID = s(kAreaSalon), .Name = "Masa 3", .Seats = 2, .Active = false},
  };
  c.Stations = {
      domain::Station{.ID = s(kStationKitchen),
                      .Name = "Mutfak",
                      .SortOrder = 1,
                      .Active = true,
                      .PrinterID = s(kPrinterKitchen)},
      domain::Station{.ID = s(kStationBar), .Name = "Bar", .SortOrder = 2, .Active = true, .PrinterID = {}},
  };
  domain::Printer till;
  till.ID = s(kPrinterTill);
  till.Name = "Kasa";
  till.Connection =
      domain::PrinterConnection{.Kind = "NETWORK", .Host = "127.0.0.1", .Port = 9100, .PrinterName = ""};
  till.PaperWidthMm = 80;
  till.CashDrawer = true;
  till.Active = true;
  // Starts as a copy of the till printer, so connection, paper width and active flag are the same;
  // only the ID, name and cash drawer differ.
  domain::Printer kitchen = till;
  kitchen.ID = s(kPrinterKitchen);
  kitchen.Name = "Mutfak yazıcısı";
  kitchen.CashDrawer = false;
  c.Printers = {till, kitchen};
  // The first group has MinSelect and MaxSelect of 1, so a köfte line needs exactly one of its
  // options. The second allows none to two, and its options carry price differences of 500 and
  // 250.
  c.OptionGroups = {
      domain::OptionGroup{.ID = s(kGroupDoneness),
                          .Name = "Pişirme",
                          .MinSelect = 1,
                          .MaxSelect = 1,
                          .Options = {{s(kOptionMedium), "Orta", 0, true},
                                      {s(kOptionWellDone), "İyi pişmiş", 0, true},
                                      {s(kOptionRare), "Az pişmiş", 0, false}}},
      domain::OptionGroup{
          .ID = s(kGroupExtras),
          .Name = "Ekstra",
          .MinSelect = 0,
          .MaxSelect = 2,
          .Options = {{s(kOptionCheese), "Peynir", 500, true}, {s(kOptionSauce), "Sos", 250, true}}},
  };
  domain::ProductSetting kofte;
  kofte.ProductID = s(kKofte);
  kofte.StationID = json::OptNullOf(kStationKitchen);
  kofte.OptionGroupIDs = std::vector<std::string>{s(kGroupDoneness), s(kGroupExtras)};
  // Sets a VAT rate but no station; the station for Ayran's category is in CategorySettings below.
  // The soup has no product setting at all.
  domain::ProductSetting ayran;
  ayran.ProductID = s(kAyran);
  ayran.VatRatePercent = 20;
  c.ProductSettings = {kofte, ayran};
  c.CategorySettings = {
      domain::CategorySetting{.Category = "İçecek", .StationID = s(kStationBar), .SortOrder = 1}};
  // The defaults must come first, as the assignment replaces the whole struct and would wipe the
  // two IDs set after it.
  c.Settings = domain::DefaultSettings();
  c.Settings.ReceiptPrinterID = s(kPrinterTill);
  c.Settings.DefaultStationID = s(kStationKitchen);
  c.UpdatedAt = "2026-03-01T08:00:00.000Z";

  m.Products = {
      domain::MenuProduct{.ID = s(kKofte),
                          .Name = "Izgara köfte",
                          .Category = "Ana yemek",
                          .PriceKurus = kKoftePrice,
                          .Active = true},
      domain::MenuProduct{
          .ID = s(kAyran), .Name = "Ayran", .Category = "İçecek", .PriceKurus = kAyranPrice, .Active = true},
      domain::MenuProduct{.ID = s(kCorba),
                          .Name = "Mercimek çorbası",
                          .Category = "Çorba",
                          .PriceKurus = kCorbaPrice,
                          .Active = true},
      domain::MenuProduct{.ID = s(kInactive),
                          .Name = "Kış salatası",
                          .Category = "Salata",
                          .PriceKurus = 8000,
                          .Active = false},
  };
  // KitchenStationIDs stays empty even for the kitchen user, whereas MakeActor gives that user's
  // actor the kitchen station.
  for (const Person& p : kPeople) {
    m.Staff.push_back(domain::StaffMember{.UserID = s(p.UserID),
                                          .FullName = s(p.Name),
                                          .RestaurantStaffRole = s(p.Role),
                                          .KitchenStationIDs = {},
                                          .Status = "ACTIVE",
                                          .UpdatedAt = "2026-03-01T08:00:00.000Z"});
  }
  return m;
}

// ---- the harness ----

clock::Time EngineHarness::DefaultStart() {
  // sys_days counts in UTC, so this is 09:00 UTC on 10 March 2026, the same day that SeedOps uses
  // for its records.
  return clock::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + 9h);
}

EngineHarness::EngineHarness() : EngineHarness(Setup{}) {}

// The setup parameter is moved from first, so later initialisers read setup_ instead. Members are
// initialised in the order the class declares them, so dir_ must be declared before path_, and
// setup_ and manual_ before clock_.
EngineHarness::EngineHarness(Setup setup)
    : setup_(std::move(setup)),
      path_(dir_.file("rir-odazazedov.db")),
      manual_(std::make_shared<clock::ManualClock>(setup_.Start)),
      clock_(clock::NewAdjustable(manual_)),
      log_(std::make_shared<LogCapture>()),
      sink_(std::make_shared<FakePrintSink>()),
      owner_(actorOf(kOwner)),
      manager_(actorOf(kManager)),
      cashier_(actorOf(kCashier)),
      waiter_(actorOf(kWaiter)),
      waiter2_(actorOf(kWaiter2)),
      kitchen_(actorOf(kKitchen)),
      viewer_(actorOf(kViewer)) {
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
  // the failure is recorded by hand. engine_ is then empty, and the harness must not be sent
  // commands.
  auto r = Open();
  if (!r) {
    ADD_FAILURE() << "the engine did not open: " << r.error().text();
    return;
  }
  if (setup_.Ready) MakeReady(setup_.Master.value_or(SampleMaster()));
}

domain::HubIdentity EngineHarness::SampleIdentity() {
  domain::HubIdentity id;
  id.HubID = std::string(sample::kHub);
  id.RestaurantID = std::string(sample::kRestaurant);
  id.Epoch = 1;
  return id;
}

// Claims the identity before applying the master data. A failed ASSERT leaves only this function;
// the caller goes on with the test marked as failed.
void EngineHarness::MakeReady(const domain::MasterData& master) {
  auto claimed = engine_->ClaimIdentity(SampleIdentity(), std::nullopt);
  ASSERT_TRUE(claimed) << "claim: " << DescribeError(claimed.error());
  auto applied = engine_->ApplyMaster(master);
  ASSERT_TRUE(applied) << "master data: " << DescribeError(applied.error());
}

EngineHarness::~EngineHarness() {
  // Covers a test that ends with the engine open. After Close the pointer is empty and nothing
  // happens here. The result is dropped, while Close reports a failure to the test.
  if (engine_) (void)engine_->Close();
}

// Brings a database file to the ready state without an engine: identity, state and master data are
// written in one transaction. An engine opened on the path later finds them there.
void EngineHarness::SeedReady(const std::string& path, const domain::MasterData& master) {
  auto db = store::DB::Open(path);
  ASSERT_TRUE(db) << db.error().text();
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx) << tx.error().text();
  // ASSERT_TRUE inside a lambda returns from the lambda only, so a failed step is recorded and the
  // following ones still run.
  auto step = [&](base::Result<void> r) { ASSERT_TRUE(r) << r.error().text(); };
  step(tx->SetMeta("hubId", sample::kHub));
  step(tx->SetMeta("restaurantId", sample::kRestaurant));
  step(tx->SetMeta("hubEpoch", "1"));
  step(tx->SetMeta("state", domain::kHubReady));
  step(tx->SetMeta("masterVersion", master.MasterVersion));
  step(tx->SetMaster("restaurant", json::Write(master.Restaurant)));
  step(tx->SetMaster("config", json::Write(master.Config)));
  step(tx->SetMaster("products", json::Write(master.Products)));
  step(tx->SetMaster("staff", json::Write(master.Staff)));
  step(tx->Commit());
  step((*db)->Close());
}

base::Result<void> EngineHarness::Open() {
  // Calling this on an open harness is a success that changes nothing, so the running engine is
  // kept.
  if (engine_) return {};
  engine::Options o;
  o.DBPath = path_;
  o.Clock = clock_;
  // The clock, log capture and sink belong to the harness, so time and captured entries carry over
  // a reopen. Log times come from manual_ and not from the adjustable clock_, cast to the logger's
  // resolution. The lambda holds this, so the harness must outlive the logger.
  o.Log = logx::New(log_, logx::Level::Debug,
                    [this] { return std::chrono::time_point_cast<logx::Time::duration>(manual_->Now()); });
  o.Sink = sink_;
  o.TestMode = setup_.TestMode;
  o.VFS = setup_.VFS;
  engine_ = TRY(engine::Engine::Open(std::move(o)));
  return {};
}

// A second call does nothing. The engine is dropped even if closing it failed, so a following Open
// builds a new one.
void EngineHarness::Close() {
  if (!engine_) return;
  auto r = engine_->Close();
  EXPECT_TRUE(r) << r.error().text();
  engine_.reset();
}

// Acts as a restart on the same file: what the engine held only in memory is gone, what it stored
// is read again.
void EngineHarness::Reopen() {
  Close();
  auto r = Open();
  ASSERT_TRUE(r) << r.error().text();
}

// ---- commands ----

domain::Command EngineHarness::MakeCommand(std::string_view type, std::string_view payloadJSON,
                                           CommandOptions options) {
  domain::Command c;
  // Without an ID each call makes a new command. Passing one lets a test send a command with the
  // same ID twice.
  c.CommandID = options.CommandID.empty() ? NewV4() : std::move(options.CommandID);
  c.Type = std::string(type);
  c.ExpectedVersion = options.ExpectedVersion;
  c.TargetExpectedVersion = options.TargetExpectedVersion;
  c.Payload = json::RawJSON(std::string(payloadJSON));
  return c;
}

base::Result<domain::CommandResult> EngineHarness::Send(const domain::Actor& actor,
                                                        const domain::Command& c) {
  // engine_ is used unchecked, so the harness must be open.
  return engine_->Execute(domain::Context{}, actor, c);
}

base::Result<domain::CommandResult> EngineHarness::Exec(const domain::Actor& actor, std::string_view type,
                                                        std::string_view payloadJSON,
                                                        CommandOptions options) {
  return Send(actor, MakeCommand(type, payloadJSON, std::move(options)));
}

// extraMembers is raw JSON without braces or a leading comma. With "guestCount":4 the payload
// becomes {"checkId":"...","orderType":"DINE_IN","tableId":null,"guestCount":4}. The ID is made
// here and returned even if the command fails, which marks the test as failed.
std::string EngineHarness::OpenCheck(const domain::Actor& actor, std::string_view extraMembers) {
  const std::string id = NewV4();
  std::string payload = fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN")", id);
  // A default is added only if the caller's text does not hold the member's name, so no member
  // appears twice.
  if (extraMembers.find("\"tableId\"") == std::string_view::npos) payload += R"(,"tableId":null)";
  if (extraMembers.find("\"guestCount\"") == std::string_view::npos) payload += R"(,"guestCount":2)";
  if (!extraMembers.empty()) payload += "," + std::string(extraMembers);
  payload += "}";
  auto r = Exec(actor, domain::kOpCheckOpened, payload);
  EXPECT_TRUE(r) << "CHECK_OPENED " << payload << ": " << DescribeError(r.error());
  return id;
}

// Values go into the text unescaped, so they must not contain quotes or backslashes. No lines
// gives "lines":[].
std::string EngineHarness::LinesJSON(std::string_view checkID, const std::vector<LineSpec>& lines) {
  std::string out = fmt::format(R"({{"checkId":"{}","lines":[)", checkID);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineSpec& l = lines[i];
    if (i > 0) out += ",";
    std::string options;
    // Two options a and b become "a","b"; a line without options leaves the text empty and so gets
    // "optionIds":[].
    for (std::size_t j = 0; j < l.OptionIDs.size(); ++j)
      options += fmt::format("{}\"{}\"", j > 0 ? "," : "", l.OptionIDs[j]);
    out += fmt::format(R"({{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[{}],"hold":false}})",
                       l.LineID.empty() ? NewV4() : l.LineID, l.ProductID, l.Quantity, options);
  }
  return out + "]}";
}

domain::CommandResult EngineHarness::AddLines(const domain::Actor& actor, std::string_view checkID,
                                              const std::vector<LineSpec>& lines) {
  const std::string payload = LinesJSON(checkID, lines);
  auto r = Exec(actor, domain::kOpCheckLinesAdded, payload);
  EXPECT_TRUE(r) << "CHECK_LINES_ADDED " << payload << ": " << DescribeError(r.error());
  // A failed command gives an empty result, so the caller can go on without reading a value that
  // is not there.
  return r ? *r : domain::CommandResult{};
}

// ---- reads ----

domain::Check EngineHarness::LiveCheck(std::string_view checkID) {
  // Asks the running engine, not the file, and gives an empty check on failure.
  auto c = engine_->Check(checkID);
  EXPECT_TRUE(c) << "check " << checkID << ": " << DescribeError(c.error());
  return c ? *c : domain::Check{};
}

std::optional<std::string> EngineHarness::QueryText(std::string_view sql) {
  auto conn = store::OpenCopy(path_);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return std::nullopt;
  auto v = conn->QueryText(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text();
  // The query itself may yield no text, so nullopt alone does not mean failure; only a failure
  // also marks the test.
  return v ? *v : std::nullopt;
}

int64_t EngineHarness::QueryInt(std::string_view sql) {
  auto conn = store::OpenCopy(path_);
  EXPECT_TRUE(conn) << conn.error().text();
  // -1 stands for a failed read and comes with a recorded failure, which tells it from a stored
  // -1.
  if (!conn) return -1;
  auto v = conn->QueryInt64(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text();
  return v ? *v : -1;
}

// Puts finished records such as those of DayCheck into the file without commands. The engine is
// closed first and opened afterwards, so it starts from the new content. A failed assertion
// returns early with the engine closed.
void EngineHarness::StoreChecks(const std::vector<domain::Check>& checks) {
  Close();
  {
    // The inner block ends the transaction and the database handle before the engine opens the
    // same file.
    auto db = store::DB::Open(path_);
    ASSERT_TRUE(db) << db.error().text();
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx) << tx.error().text();
    for (const domain::Check& c : checks) {
      auto r = tx->UpsertCheck(c);
      ASSERT_TRUE(r) << r.error().text();
    }
    ASSERT_TRUE(tx->Commit());
  }
  auto r = Open();
  ASSERT_TRUE(r) << r.error().text();
}

// Opens a writing connection of its own and leaves the engine as it is, open or closed.
void EngineHarness::RunSQL(std::string_view sql) {
  auto c = store::Connection::Open(store::DSN(path_), store::ConnectionSettings{.readOnly = false});
  ASSERT_TRUE(c) << c.error().text();
  auto r = c->Exec(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().text();
  ASSERT_TRUE(c->Close());
}

std::optional<std::string> EngineHarness::Meta(std::string_view key) {
  auto conn = store::OpenCopy(path_);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return std::nullopt;
  auto v = conn->QueryText("SELECT value FROM meta WHERE key = ?", key);
  EXPECT_TRUE(v) << key << ": " << v.error().text();
  return v ? *v : std::nullopt;
}

void EngineHarness::SetMeta(std::string_view key, std::string_view value) {
  auto c = store::Connection::Open(store::DSN(path_), store::ConnectionSettings{.readOnly = false});
  ASSERT_TRUE(c) << c.error().text();
  // An existing key keeps its row and gets the new value; excluded is SQLite's name for the row
  // that could not be inserted.
  auto r = c->Run(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
  EXPECT_TRUE(r) << key << ": " << r.error().text();
  ASSERT_TRUE(c->Close());
}

void EngineHarness::DeleteMeta(std::string_view key) {
  auto c = store::Connection::Open(store::DSN(path_), store::ConnectionSettings{.readOnly = false});
  ASSERT_TRUE(c) << c.error().text();
  // Deleting a key that is not there matches no row and is no error.
  auto r = c->Run("DELETE FROM meta WHERE key = ?", key);
  EXPECT_TRUE(r) << key << ": " << r.error().text();
  ASSERT_TRUE(c->Close());
}

// Replaces the whole op log with ops numbered 1 to last, while the engine is closed. With last 0
// the log ends up empty. An empty shape function is allowed and leaves the ops uniform.
void SeedOps(EngineHarness& h, int64_t last, const std::function<void(domain::Op&)>& shape) {
  h.Close();
  auto db = store::DB::Open(h.DBPath());
  ASSERT_OK(db);
  auto tx = (*db)->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("DELETE FROM ops"));
  for (int64_t seq = 1; seq <= last; ++seq) {
    domain::Op op;
    // The number is padded to twelve digits, so 7 ends in 000000000007 and the IDs sort as text in
    // the order of their sequence.
    op.OpID = fmt::format("00000000-0000-7000-8000-{:012d}", seq);
    op.Type = "CHECK_DETAILS_UPDATED";
    op.SchemaVersion = 1;
    op.RestaurantID = std::string(sample::kRestaurant);
    op.HubID = std::string(sample::kHub);
    op.HubEpoch = 1;
    op.Seq = seq;
    op.CreatedAt = "2026-03-10T08:00:00.000Z";
    op.ActorUserID = "u" + std::to_string(seq);
    op.DeviceID = "d1";
    op.BusinessDate = "2026-03-10";
    op.Payload = json::RawJSON("{}");
    // Runs after the defaults and before the insert, so its changes reach both the columns and the
    // stored JSON. The row's own number stays the loop's seq even if op.Seq is changed.
    if (shape) shape(op);
    ASSERT_OK(tx->InsertOp(seq, op.OpID, op.Type, op.CreatedAt, json::Write(op)));
  }
  ASSERT_OK(tx->Commit());
  // The commit and this close come before the engine opens the file again, so it finds the
  // finished log.
  ASSERT_OK((*db)->Close());
  ASSERT_OK(h.Open());
}

}  // namespace hub::testing
