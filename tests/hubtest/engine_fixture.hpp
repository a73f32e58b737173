#pragma once
// A real engine on a temporary SQLite file, for every engine and server test.
//
//   EngineHarness h;                                   // READY, a sample restaurant, 2026-03-10 12:00
//   Istanbul auto id = h.OpenCheck(h.Waiter());                 // asserts success, returns the new check's
//   id auto r = h.Exec(h.Waiter(), "CHECK_LINES_ADDED", h.LinesJSON(id, {{sample::kKofte, 2}}));
//   EXPECT_THAT(h.Exec(h.Kitchen(), "CHECK_OPENED", "{…}"), ErrorIs("POS_PERMISSION_REQUIRED"));
//   domain::Check c = h.LiveCheck(id);
//
// The hub is brought to READY as in operation: the sample identity claimed (the epoch's first operation is
// seq 1, so the first command gets seq 2), then the master data applied. The clock is a manual one behind the
// engine's adjustable clock, the log is captured, the print sink is a fake that records its jobs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.hpp"
#include "domain/check.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "engine/engine.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/log_capture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "logx/logger.hpp"
#include "store/db.hpp"

namespace hub::testing {

// The sample restaurant's ids.
namespace sample {
inline constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
inline constexpr std::string_view kHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
inline constexpr std::string_view kAreaSalon = "a0000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kTable1 = "b0000000-0000-4000-8000-000000000001";       // "Masa 1", Salon
inline constexpr std::string_view kTable2 = "b0000000-0000-4000-8000-000000000002";       // "Masa 2", no area
inline constexpr std::string_view kTableClosed = "b0000000-0000-4000-8000-000000000003";  // inactive
inline constexpr std::string_view kStationKitchen = "c0000000-0000-4000-8000-000000000001";  // printer below
inline constexpr std::string_view kStationBar = "c0000000-0000-4000-8000-000000000002";      // no printer
inline constexpr std::string_view kPrinterTill = "d0000000-0000-4000-8000-000000000001";  // receipts, drawer
inline constexpr std::string_view kPrinterKitchen = "d0000000-0000-4000-8000-000000000002";
inline constexpr std::string_view kGroupDoneness = "e0000000-0000-4000-8000-000000000001";  // pick exactly 1
inline constexpr std::string_view kOptionMedium = "e1000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kOptionWellDone = "e1000000-0000-4000-8000-000000000002";
inline constexpr std::string_view kOptionRare = "e1000000-0000-4000-8000-000000000003";    // inactive
inline constexpr std::string_view kGroupExtras = "e0000000-0000-4000-8000-000000000002";   // 0 to 2
inline constexpr std::string_view kOptionCheese = "e2000000-0000-4000-8000-000000000001";  // +5,00
inline constexpr std::string_view kOptionSauce = "e2000000-0000-4000-8000-000000000002";   // +2,50
// Products: köfte (320,00, kitchen, doneness + extras, VAT 10), ayran (45,00, "İçecek": bar, VAT 20),
// çorba (90,00, default station: kitchen), an inactive product.
inline constexpr std::string_view kKofte = "urun-kofte";
inline constexpr std::string_view kAyran = "urun-ayran";
inline constexpr std::string_view kCorba = "urun-corba";
inline constexpr std::string_view kInactive = "urun-pasif";
inline constexpr int64_t kKoftePrice = 32000;
inline constexpr int64_t kAyranPrice = 4500;
inline constexpr int64_t kCorbaPrice = 9000;
}  // namespace sample

// The events a subscription holds right now, without waiting for more. Events of a command are queued before
// Execute returns, so after a command this is everything it published.
std::vector<std::shared_ptr<const domain::Event>> Queued(domain::Subscription& sub);

// A staff member of the sample restaurant with the grants of the role (default permission options).
domain::Actor MakeActor(std::string_view role, std::string_view userID, std::string_view fullName);

// The sample restaurant's master data; its staff are the harness's actors.
domain::MasterData SampleMaster();

// The refusal of a command, or null when it was accepted.
inline const domain::Error* ErrorOf(const base::Result<domain::CommandResult>& r) {
  return r ? nullptr : domain::AsError(r.error());
}

// What a command sent through the harness carries besides its type and payload.
struct CommandOptions {
  std::string CommandID;  // a new UUID when empty
  std::optional<int64_t> ExpectedVersion;
  std::optional<int64_t> TargetExpectedVersion;
};

// One line of a LinesJSON payload.
struct LineSpec {
  std::string_view ProductID;
  int64_t Quantity = 1;
  std::vector<std::string_view> OptionIDs = {};
  std::string LineID = {};  // a new UUID when empty
};

class EngineHarness {
 public:
  struct Setup {
    bool Ready = true;  // claimed and master data applied after opening; false leaves a fresh database
    std::optional<domain::MasterData> Master = SampleMaster();
    clock::Time Start = DefaultStart();
    bool TestMode = false;
    std::string VFS = {};  // SQLite's own when empty
  };
  // 2026-03-10T09:00:00.000Z, noon in Istanbul: business date 2026-03-10.
  static clock::Time DefaultStart();

  EngineHarness();
  explicit EngineHarness(Setup setup);
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // ---- the engine ----
  engine::Engine& E() { return *engine_; }
  bool IsOpen() const { return engine_ != nullptr; }
  // Closes (asserting success) and opens the engine again on the same file.
  void Reopen();
  void Close();
  // Opens the engine when it is closed; the failure when it cannot be opened.
  [[nodiscard]] base::Result<void> Open();
  const std::string& DBPath() const { return path_; }

  // ---- what surrounds it ----
  clock::ManualClock& Clock() { return *manual_; }
  clock::Adjustable& Adjustable() { return *clock_; }
  LogCapture& Log() { return *log_; }
  FakePrintSink& Sink() { return *sink_; }

  // ---- actors by role ----
  const domain::Actor& Owner() const { return owner_; }
  const domain::Actor& Manager() const { return manager_; }
  const domain::Actor& Cashier() const { return cashier_; }
  const domain::Actor& Waiter() const { return waiter_; }
  const domain::Actor& Waiter2() const { return waiter2_; }
  const domain::Actor& Kitchen() const { return kitchen_; }
  const domain::Actor& Viewer() const { return viewer_; }

  // ---- commands ----
  static domain::Command MakeCommand(std::string_view type, std::string_view payloadJSON,
                                     CommandOptions options = {});
  [[nodiscard]] base::Result<domain::CommandResult> Send(const domain::Actor& actor,
                                                         const domain::Command& c);
  [[nodiscard]] base::Result<domain::CommandResult> Exec(const domain::Actor& actor, std::string_view type,
                                                         std::string_view payloadJSON,
                                                         CommandOptions options = {});
  // Opens a check (asserting success) and returns its id; extra JSON members go into the payload
  // (`"tableId":"…","guestCount":2`).
  std::string OpenCheck(const domain::Actor& actor, std::string_view extraMembers = "");
  // A "CHECK_LINES_ADDED" payload.
  static std::string LinesJSON(std::string_view checkID, const std::vector<LineSpec>& lines);
  // Adds the lines (asserting success) and returns the result.
  domain::CommandResult AddLines(const domain::Actor& actor, std::string_view checkID,
                                 const std::vector<LineSpec>& lines);

  // ---- reads ----
  // The check as the engine holds it (live or stored); fails the test when there is none.
  domain::Check LiveCheck(std::string_view checkID);
  // One value of a plain SQL query on the database file, through a read-only connection of its own.
  std::optional<std::string> QueryText(std::string_view sql);
  int64_t QueryInt(std::string_view sql);
  // Writes the checks straight into the database with the engine closed, then opens it again: a check of an
  // earlier day, or one in a final status, as the store would hold it.
  void StoreChecks(const std::vector<domain::Check>& checks);
  // Runs SQL on the database file beside the engine, on a writer connection of its own (it waits while the
  // engine writes): triggers that make a write fail, rows a test needs.
  void RunSQL(std::string_view sql);
  // A meta value as stored, read through a connection of its own; none when the key is not set.
  std::optional<std::string> Meta(std::string_view key);
  // Sets or removes a meta value beside the engine as RunSQL does; the engine reads most of them only when
  // it opens.
  void SetMeta(std::string_view key, std::string_view value);
  void DeleteMeta(std::string_view key);

  // Writes the sample identity (READY) and the master data straight into the database, bypassing the engine
  // (for a database that an engine opens later); the engine must be closed.
  static void SeedReady(const std::string& path, const domain::MasterData& master);
  // The sample hub's identity: hub, restaurant, epoch 1.
  static domain::HubIdentity SampleIdentity();
  // Claims the sample identity and applies the master data through the engine (asserting success).
  void MakeReady(const domain::MasterData& master);

 private:
  Setup setup_;
  TempDir dir_;
  std::string path_;
  std::shared_ptr<clock::ManualClock> manual_;
  std::shared_ptr<clock::Adjustable> clock_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<FakePrintSink> sink_;
  std::unique_ptr<engine::Engine> engine_;
  domain::Actor owner_, manager_, cashier_, waiter_, waiter2_, kitchen_, viewer_;
};

// Replaces the operation log by operations 1 to last of epoch 1 (the engine is closed around it), so that a
// cursor can be far behind without running thousands of commands. Each is a "CHECK_DETAILS_UPDATED" of actor
// u<seq> unless shape changes it before it is stored.
void SeedOps(EngineHarness& h, int64_t last, const std::function<void(domain::Op&)>& shape = {});

}  // namespace hub::testing
