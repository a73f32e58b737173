/*
 * Pins how the master data document, with its restaurant configuration, products and staff, is
 * written to JSON and read back. One large fixture is checked byte for byte in both directions,
 * and smaller tables then cover lenient reading, the defaults for settings and printers, and the
 * two lists that drop unusable entries. Reading goes through json::DecodeLenient, and the tests
 * that look at a whole document or configuration call Normalize before they compare. Shared
 * literals hold the default and the zero settings, because a configuration without settings must
 * not look like one with empty settings.
 */
#include "domain/master.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

// Builds the record whose text is kFullMasterJSON; the two must be changed together. Lists tend to
// hold a pair of entries, one with its optional fields set and one without, so that both written
// forms show up in a single document.
MasterData FullMaster() {
  MasterData m;
  m.MasterVersion = "v-42";
  m.Restaurant = RestaurantInfo{"rest-1", "Lokanta", "center-9", "ACTIVE"};
  RestaurantConfig& c = m.Config;
  c.RestaurantID = "rest-1";
  c.CenterID = "center-9";
  c.Revision = 7;
  // The second area has no size, and its width and height keys are missing from the text rather
  // than null.
  c.Areas = {Area{"a0000000-0000-4000-8000-000000000001", "Salon", 1, true, 800, 600},
             Area{"a0000000-0000-4000-8000-000000000002", "Bahçe", 2, false, std::nullopt, std::nullopt}};
  c.Tables = {Table{"t0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000001", "M1", 4,
                    "ROUND", 10, 20, 30, 40, 90, true}};
  c.FloorItems = {FloorItem{"f1", "a0000000-0000-4000-8000-000000000001", "WALL", "Bar", 1, 2, 3, 4, 0},
                  FloorItem{"f2", "a0000000-0000-4000-8000-000000000001", "PLANT", std::nullopt, 5, 6, 7, 8, 45}};
  // A station without a printer is written with printerId null, unlike the unset area sizes and
  // floor item labels, whose keys are dropped. The choice belongs to the field, not to the
  // optional type.
  c.Stations = {Station{"s0000000-0000-4000-8000-000000000001", "Mutfak", 1, true, "p1"},
                Station{"s0000000-0000-4000-8000-000000000002", "Bar", 2, true, std::nullopt}};
  // Cut, Copies and CodePageCommand are deliberately not set on this printer. The expected text
  // shows them as true, 1 and 13, which proves that a freshly constructed Printer already carries
  // these defaults.
  Printer net;
  net.ID = "p1";
  net.Name = "Mutfak yazıcısı";
  net.Connection = PrinterConnection{"NETWORK", "192.168.1.50", 9100, ""};
  net.PaperWidthMm = 80;
  net.Encoding = "CP857";
  net.CashDrawer = true;
  net.Active = true;
  Printer win;
  win.ID = "p2";
  win.Name = "Kasa";
  // Connection fields that don't apply stay empty and leave no key: this one is written with kind
  // and printerName, without host or port, and the network printer above without printerName.
  win.Connection = PrinterConnection{"WINDOWS", "", 0, "EPSON TM-T20"};
  win.PaperWidthMm = 58;
  win.CodePageCommand = 61;
  win.Cut = false;
  win.Copies = 2;
  c.Printers = {net, win};
  c.OptionGroups = {OptionGroup{"g0000000-0000-4000-8000-000000000001", "Pişme", 1, 1,
                                {Option{"o0000000-0000-4000-8000-000000000001", "Az", 0, true},
                                 Option{"o0000000-0000-4000-8000-000000000002", "Ekstra", 1500, false}}}};
  // The three product settings cover the three states of StationID: a value, an explicit null and
  // not given at all. They are written as a text, as null and as no key, and reading must keep the
  // last two apart. An explicit false in PosHidden is likewise written, while the unset one in the
  // other entries is not.
  ProductSetting full;
  full.ProductID = "prod-1";
  full.StationID = json::OptNullOf("s0000000-0000-4000-8000-000000000001");
  full.VatRatePercent = 20;
  full.OptionGroupIDs = std::vector<std::string>{"g0000000-0000-4000-8000-000000000001"};
  full.PosHidden = false;
  full.SortOrder = 3;
  ProductSetting noStation;
  noStation.ProductID = "prod-2";
  noStation.StationID = json::OptNull("null");
  ProductSetting bare;
  bare.ProductID = "prod-3";
  c.ProductSettings = {full, noStation, bare};
  c.CategorySettings = {CategorySetting{"Tatlı", "s0000000-0000-4000-8000-000000000002", 1},
                        CategorySetting{"İçecek", std::nullopt, 2}};
  // Starts from the defaults and overrides a few fields, so a change to DefaultSettings() also
  // changes the bytes expected in kFullMasterJSON.
  c.Settings = DefaultSettings();
  c.Settings.DefaultStationID = "s0000000-0000-4000-8000-000000000001";
  c.Settings.ReceiptHeader = "Hoş geldiniz";
  c.Settings.DiscountPresets = {DiscountPreset{"d1", "Öğrenci", "PERCENT", 10}};
  c.Settings.QuickProductIDs = {"prod-1", "prod-2"};
  c.UpdatedAt = "2024-03-01T08:00:00.000Z";
  c.UpdatedByUserID = "u-owner";
  c.StockItems = {StockItem{"i0000000-0000-4000-8000-000000000001", "Süt", "L", 2000, true, true, 1},
                  StockItem{"i0000000-0000-4000-8000-000000000002", "Un", "KG", std::nullopt, false, true, 2}};
  c.Recipes = {Recipe{"prod-1", {RecipeComponent{"i0000000-0000-4000-8000-000000000001", 250}}}};
  // Raw JSON has to pass through unchanged. The 2.50 would come out as 2.5 if the layout were
  // parsed into numbers and written again.
  c.MobileLayout = json::RawJSON(R"({"rows":[1,2.50]})");
  m.Products = {MenuProduct{"prod-1", "Sütlaç", "Tatlı", 9000, true, "Fırında"},
                MenuProduct{"prod-2", "Ayran", "İçecek", 3000, false, std::nullopt}};
  // The second member has the status ERASED and an empty name, yet is still written in full, with
  // fullName as "" and the stations as [].
  m.Staff = {StaffMember{"u-1", "Ayşe Kaya", "KITCHEN", {"s0000000-0000-4000-8000-000000000001"}, "ACTIVE",
                         "2024-02-01T08:00:00.000Z"},
             StaffMember{"u-2", "", "WAITER", {}, "ERASED", "2024-02-02T08:00:00.000Z"}};
  return m;
}

// The text of DefaultSettings(), where discountPresets and quickProductIds are empty and so have
// no key. One piece uses the delimiter j because a brand name ends in a bracket followed by a
// quote, which would close a plain raw string too early.
constexpr std::string_view kDefaultSettingsJSON =
    R"({"defaultVatRatePercent":10,"businessDayStartHour":4,"defaultStationId":null,"receiptPrinterId":null,)"
    R"("receiptHeader":"","receiptFooter":"Bilgi fişidir. Mali değeri yoktur.",)"
    R"("paymentMethods":["CASH","CARD","MEAL_VOUCHER","TRANSFER","ON_ACCOUNT","OTHER"],)"
    R"j("mealVoucherBrands":["Edenred (Ticket)","Pluxee (Sodexo)","Multinet","Setcard","Metropol","Tokenflex",)j"
    R"("Paye"],"voidReasons":["Müşteri vazgeçti","Yanlış giriş","Ürün bozuk","Geç kaldı"],)"
    R"("discountReasons":["Müdavim","Personel","Kampanya"],)"
    R"("complimentaryReasons":["Müdavim","Şikâyet","Personel","Tadım"],)"
    R"("kitchenYellowAfterMinutes":10,"kitchenRedAfterMinutes":20,"waiterSeesAllTables":true,)"
    R"("waitersCanTakePayment":false,"cashiersCanDiscount":false,"requireGuestCount":false,)"
    R"("printBillOnRequest":true})";

// The text of settings that never received the defaults: numbers are 0, flags false and lists
// empty. It differs from the defaults even in flags, since waiterSeesAllTables and
// printBillOnRequest are true there.
constexpr std::string_view kZeroSettingsJSON =
    R"({"defaultVatRatePercent":0,"businessDayStartHour":0,"defaultStationId":null,"receiptPrinterId":null,)"
    R"("receiptHeader":"","receiptFooter":"","paymentMethods":[],"mealVoucherBrands":[],"voidReasons":[],)"
    R"("discountReasons":[],"complimentaryReasons":[],"kitchenYellowAfterMinutes":0,"kitchenRedAfterMinutes":0,)"
    R"("waiterSeesAllTables":false,"waitersCanTakePayment":false,"cashiersCanDiscount":false,)"
    R"("requireGuestCount":false,"printBillOnRequest":false})";

// Written out by hand instead of being put together with json::Write, so a changed key name, key
// order or null rule in a nested record fails the comparison.
constexpr std::string_view kFullMasterJSON =
    R"({"masterVersion":"v-42",)"
    R"("restaurant":{"id":"rest-1","name":"Lokanta","centerId":"center-9","status":"ACTIVE"},)"
    R"("config":{"restaurantId":"rest-1","centerId":"center-9","revision":7,"areas":[)"
    R"({"id":"a0000000-0000-4000-8000-000000000001","name":"Salon","sortOrder":1,"active":true,"width":800,)"
    R"("height":600},)"
    R"({"id":"a0000000-0000-4000-8000-000000000002","name":"Bahçe","sortOrder":2,"active":false}],)"
    R"("tables":[{"id":"t0000000-0000-4000-8000-000000000001","areaId":"a0000000-0000-4000-8000-000000000001",)"
    R"("name":"M1","seats":4,"shape":"ROUND","x":10,"y":20,"w":30,"h":40,"rotation":90,"active":true}],)"
    R"("floorItems":[)"
    R"({"id":"f1","areaId":"a0000000-0000-4000-8000-000000000001","kind":"WALL","label":"Bar","x":1,"y":2,)"
    R"("w":3,"h":4,"rotation":0},)"
    R"({"id":"f2","areaId":"a0000000-0000-4000-8000-000000000001","kind":"PLANT","x":5,"y":6,"w":7,"h":8,)"
    R"("rotation":45}],)"
    R"("stations":[)"
    R"({"id":"s0000000-0000-4000-8000-000000000001","name":"Mutfak","sortOrder":1,"active":true,)"
    R"("printerId":"p1"},)"
    R"({"id":"s0000000-0000-4000-8000-000000000002","name":"Bar","sortOrder":2,"active":true,)"
    R"("printerId":null}],)"
    R"("printers":[)"
    R"({"id":"p1","name":"Mutfak yazıcısı","connection":{"kind":"NETWORK","host":"192.168.1.50","port":9100},)"
    R"("paperWidthMm":80,"encoding":"CP857","codePageCommand":13,"cut":true,"copies":1,"cashDrawer":true,)"
    R"("active":true},)"
    R"({"id":"p2","name":"Kasa","connection":{"kind":"WINDOWS","printerName":"EPSON TM-T20"},)"
    R"("paperWidthMm":58,"encoding":"","codePageCommand":61,"cut":false,"copies":2,"cashDrawer":false,)"
    R"("active":false}],)"
    R"("optionGroups":[{"id":"g0000000-0000-4000-8000-000000000001","name":"Pişme","minSelect":1,"maxSelect":1,)"
    R"("options":[{"id":"o0000000-0000-4000-8000-000000000001","name":"Az","priceDeltaKurus":0,"active":true},)"
    R"({"id":"o0000000-0000-4000-8000-000000000002","name":"Ekstra","priceDeltaKurus":1500,"active":false}]}],)"
    R"("productSettings":[)"
    R"({"productId":"prod-1","stationId":"s0000000-0000-4000-8000-000000000001","vatRatePercent":20,)"
    R"("optionGroupIds":["g0000000-0000-4000-8000-000000000001"],"posHidden":false,"sortOrder":3},)"
    R"({"productId":"prod-2","stationId":null},{"productId":"prod-3"}],)"
    R"("categorySettings":[{"category":"Tatlı","stationId":"s0000000-0000-4000-8000-000000000002","sortOrder":1},)"
    R"({"category":"İçecek","stationId":null,"sortOrder":2}],)"
    R"("settings":{"defaultVatRatePercent":10,"businessDayStartHour":4,)"
    R"("defaultStationId":"s0000000-0000-4000-8000-000000000001","receiptPrinterId":null,)"
    R"("receiptHeader":"Hoş geldiniz","receiptFooter":"Bilgi fişidir. Mali değeri yoktur.",)"
    R"("paymentMethods":["CASH","CARD","MEAL_VOUCHER","TRANSFER","ON_ACCOUNT","OTHER"],)"
    R"j("mealVoucherBrands":["Edenred (Ticket)","Pluxee (Sodexo)","Multinet","Setcard","Metropol","Tokenflex",)j"
    R"("Paye"],"voidReasons":["Müşteri vazgeçti","Yanlış giriş","Ürün bozuk","Geç kaldı"],)"
    R"("discountReasons":["Müdavim","Personel","Kampanya"],)"
    R"("complimentaryReasons":["Müdavim","Şikâyet","Personel","Tadım"],)"
    R"("kitchenYellowAfterMinutes":10,"kitchenRedAfterMinutes":20,"waiterSeesAllTables":true,)"
    R"("waitersCanTakePayment":false,"cashiersCanDiscount":false,"requireGuestCount":false,)"
    R"("printBillOnRequest":true,"discountPresets":[{"id":"d1","name":"Öğrenci","kind":"PERCENT","value":10}],)"
    R"("quickProductIds":["prod-1","prod-2"]},)"
    R"("updatedAt":"2024-03-01T08:00:00.000Z","updatedByUserId":"u-owner","stockItems":[)"
    R"({"id":"i0000000-0000-4000-8000-000000000001","name":"Süt","unit":"L","criticalLevelMilli":2000,)"
    R"("autoSoldOut":true,"active":true,"sortOrder":1},)"
    R"({"id":"i0000000-0000-4000-8000-000000000002","name":"Un","unit":"KG","autoSoldOut":false,"active":true,)"
    R"("sortOrder":2}],)"
    R"("recipes":[{"productId":"prod-1","components":[)"
    R"({"stockItemId":"i0000000-0000-4000-8000-000000000001","quantityMilli":250}]}],)"
    R"("mobileLayout":{"rows":[1,2.50]}},)"
    R"("products":[)"
    R"({"id":"prod-1","name":"Sütlaç","category":"Tatlı","priceKurus":9000,"active":true,)"
    R"("description":"Fırında"},)"
    R"({"id":"prod-2","name":"Ayran","category":"İçecek","priceKurus":3000,"active":false}],)"
    R"("staff":[)"
    R"({"userId":"u-1","fullName":"Ayşe Kaya","restaurantStaffRole":"KITCHEN",)"
    R"("kitchenStationIds":["s0000000-0000-4000-8000-000000000001"],"status":"ACTIVE",)"
    R"("updatedAt":"2024-02-01T08:00:00.000Z"},)"
    R"({"userId":"u-2","fullName":"","restaurantStaffRole":"WAITER","kitchenStationIds":[],"status":"ERASED",)"
    R"("updatedAt":"2024-02-02T08:00:00.000Z"}]})";

// Goes the whole way round: record to text, text to a second record, and the two records compared.
// Writing a reordered key fails the first check; losing a field while reading fails the last.
TEST(MasterJSON, FullMasterDataHasItsExactBytesAndReadsBack) {
  const MasterData m = FullMaster();
  const std::string got = json::Write(m);
  EXPECT_EQ(got, kFullMasterJSON);
  MasterData back;
  ASSERT_OK(json::DecodeLenient(got, back));
  // Normalize comes before the comparison, since m is held against the record in its normalized
  // form.
  back.Normalize();
  EXPECT_EQ(back, m) << json::Write(back);
}

// Lists in an empty document are written as [] and not as null. The settings are the zero ones, so
// constructing a configuration doesn't bring in DefaultSettings(); reading a settings key does.
TEST(MasterJSON, EmptyMasterDataWritesEmptyListsAndZeroSettings) {
  MasterData m;
  m.Normalize();
  EXPECT_EQ(json::Write(m),
            std::string(R"({"masterVersion":"","restaurant":{"id":"","name":"","centerId":"","status":""},)") +
                R"("config":{"restaurantId":"","centerId":"","revision":0,"areas":[],"tables":[],"floorItems":[],)"
                R"("stations":[],"printers":[],"optionGroups":[],"productSettings":[],"categorySettings":[],)"
                R"("settings":)" + std::string(kZeroSettingsJSON) +
                R"(,"updatedAt":"","updatedByUserId":"","stockItems":[],"recipes":[]},"products":[],"staff":[]})");
}

// Separates what reading forgives from what it refuses. Unknown keys, missing keys and null lists
// pass, but a value of the wrong kind makes the whole decode fail, however deep it sits. The
// discount preset and quick product lists are the exception tested further down.
TEST(MasterJSON, ReadsLenientlyButFailsTheWholeDocumentOnAWrongKind) {
  MasterData m;
  ASSERT_OK(json::DecodeLenient(
      R"({"masterVersion":"v1","extra":{"x":1},"config":{"tables":[{"name":"M1","colour":"red"}],)"
      R"("areas":null,"recipes":[{"productId":"p","components":null}]},"staff":[{"userId":"u",)"
      R"("kitchenStationIds":null}]})",
      m));
  m.Normalize();
  EXPECT_EQ(m.MasterVersion, "v1");
  ASSERT_EQ(m.Config.Tables.size(), 1u);
  EXPECT_EQ(m.Config.Tables[0].Name, "M1");
  EXPECT_TRUE(m.Config.Areas.empty());
  ASSERT_EQ(m.Config.Recipes.size(), 1u);
  EXPECT_TRUE(m.Config.Recipes[0].Components.empty());
  ASSERT_EQ(m.Staff.size(), 1u);
  EXPECT_TRUE(m.Staff[0].KitchenStationIDs.empty());

  // The wrong kinds sit at different depths: a text for a number, a text for a flag, a text or an
  // object where another structure belongs, and a number as a list element. None may be skipped
  // quietly.
  const char* wrong[] = {
      R"({"config":{"tables":[{"seats":"4"}]}})",
      R"({"config":{"settings":{"defaultVatRatePercent":"10"}}})",
      R"({"config":{"settings":"none"}})",
      R"({"config":{"printers":[{"cut":"yes"}]}})",
      R"({"config":{"printers":[7]}})",
      R"({"products":{"id":"p"}})",
  };
  for (const char* text : wrong) {
    // Each text gets a fresh target. Just the failure is checked, so nothing is promised about
    // what the target holds after a failed read.
    MasterData bad;
    EXPECT_FALSE(json::DecodeLenient(text, bad)) << text;
  }
}

// Settings read over the defaults, as a standalone document: the cases are the JSON read and what must differ
// from DefaultSettings() afterwards.
TEST(SettingsJSON, ReadsOverTheDefaults) {
  struct Case {
    const char* json;
    // Changes a copy of the defaults into the expected result. The lambdas in the table capture
    // nothing, which lets them convert to this plain function pointer.
    void (*expect)(Settings&);
  };
  const Case cases[] = {
      {"{}", [](Settings&) {}},
      {"null", [](Settings&) {}},
      {R"({"paymentMethods":["CASH"]})", [](Settings& s) { s.PaymentMethods = {"CASH"}; }},
      {R"({"voidReasons":null})", [](Settings& s) { s.VoidReasons.clear(); }},
      {R"({"paymentMethods":null,"mealVoucherBrands":null,"voidReasons":null,"discountReasons":null,)"
       R"("complimentaryReasons":null})",
       [](Settings& s) {
         // For these five lists null means empty, so the default entries must go. That is the
         // opposite of a number, flag or plain text, where null keeps the default.
         s.PaymentMethods.clear();
         s.MealVoucherBrands.clear();
         s.VoidReasons.clear();
         s.DiscountReasons.clear();
         s.ComplimentaryReasons.clear();
       }},
      {R"({"discountReasons":[]})", [](Settings& s) { s.DiscountReasons.clear(); }},
      // null leaves a text, number or flag at its default and clears an optional text
      {R"({"receiptFooter":null,"defaultVatRatePercent":null,"waiterSeesAllTables":null,)"
       R"("defaultStationId":null})",
       [](Settings&) {}},
      {R"({"defaultStationId":"s1","receiptPrinterId":"p1","receiptFooter":"","waiterSeesAllTables":false,)"
       R"("businessDayStartHour":6,"unknown":[1,2]})",
       [](Settings& s) {
         s.DefaultStationID = "s1";
         s.ReceiptPrinterID = "p1";
         s.ReceiptFooter = "";
         s.WaiterSeesAllTables = false;
         s.BusinessDayStartHour = 6;
       }},
      {R"({"discountPresets":null,"quickProductIds":null})", [](Settings&) {}},
  };
  for (const Case& c : cases) {
    // The target is not prepared with DefaultSettings(); the read itself has to supply the
    // defaults, even for {} and null.
    Settings got;
    ASSERT_OK(json::DecodeLenient(c.json, got));
    Settings want = DefaultSettings();
    c.expect(want);
    // Compares the written texts, so a mismatch shows both documents in full.
    EXPECT_EQ(json::Write(got), json::Write(want)) << c.json;
  }
}

// Whether the settings key is present decides the result. Without it the settings stay zero; with
// it, even as null or {}, they are the full defaults. A reader that treated null like a missing
// key would break the second half.
TEST(SettingsJSON, ConfigWithoutSettingsHasZeroSettingsAndWithSettingsTheDefaults) {
  RestaurantConfig absent;
  ASSERT_OK(json::DecodeLenient(R"({"revision":1})", absent));
  absent.Normalize();
  EXPECT_EQ(json::Write(absent.Settings), kZeroSettingsJSON);

  for (const char* text : {R"({"settings":null})", R"({"settings":{}})"}) {
    RestaurantConfig c;
    ASSERT_OK(json::DecodeLenient(text, c));
    c.Normalize();
    EXPECT_EQ(c.Settings, DefaultSettings()) << text << " gave " << json::Write(c.Settings);
  }
}

TEST(SettingsJSON, DefaultsWrittenWithoutPresetsOrQuickProducts) {
  EXPECT_EQ(json::Write(DefaultSettings()), kDefaultSettingsJSON);
}

// Shows which values are filled in during a read: codePageCommand 13, cut true, copies 1, and port
// 9100 for kind NETWORK. The port is special, because a given 0 also becomes 9100, whereas a given
// codePageCommand of 0 stays 0. A WINDOWS connection gets no port.
TEST(PrinterJSON, ReadsOverThePrinterDefaults) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"connection":{"kind":"NETWORK","host":"10.0.0.5"}})",
       R"({"id":"","name":"","connection":{"kind":"NETWORK","host":"10.0.0.5","port":9100},"paperWidthMm":0,)"
       R"("encoding":"","codePageCommand":13,"cut":true,"copies":1,"cashDrawer":false,"active":false})"},
      {R"({"connection":{"kind":"NETWORK","host":"10.0.0.5","port":0}})",
       R"({"id":"","name":"","connection":{"kind":"NETWORK","host":"10.0.0.5","port":9100},"paperWidthMm":0,)"
       R"("encoding":"","codePageCommand":13,"cut":true,"copies":1,"cashDrawer":false,"active":false})"},
      {R"({"connection":{"kind":"NETWORK","host":"h","port":9101},"cut":false,"copies":3,"codePageCommand":0})",
       R"({"id":"","name":"","connection":{"kind":"NETWORK","host":"h","port":9101},"paperWidthMm":0,)"
       R"("encoding":"","codePageCommand":0,"cut":false,"copies":3,"cashDrawer":false,"active":false})"},
      {R"({"connection":{"kind":"WINDOWS","printerName":"Kasa"}})",
       R"({"id":"","name":"","connection":{"kind":"WINDOWS","printerName":"Kasa"},"paperWidthMm":0,)"
       R"("encoding":"","codePageCommand":13,"cut":true,"copies":1,"cashDrawer":false,"active":false})"},
      // only the exact kind gets the default port
      {R"({"connection":{"kind":"network","host":"h"}})",
       R"({"id":"","name":"","connection":{"kind":"network","host":"h"},"paperWidthMm":0,)"
       R"("encoding":"","codePageCommand":13,"cut":true,"copies":1,"cashDrawer":false,"active":false})"},
      {"null",
       R"({"id":"","name":"","connection":{"kind":""},"paperWidthMm":0,)"
       R"("encoding":"","codePageCommand":13,"cut":true,"copies":1,"cashDrawer":false,"active":false})"},
  };
  // The values set before the read must leave no trace. In the first case the stale id has to
  // become "" and the 5 copies have to become 1, as neither key is in the text.
  for (const Case& c : cases) {
    Printer p;
    p.ID = "stale";  // reading starts from the defaults, not from what the target held
    p.Copies = 5;
    ASSERT_OK(json::DecodeLenient(c.json, p));
    EXPECT_EQ(json::Write(p), c.want) << c.json;
  }
}

// The defaults apply to each list element by itself. The second printer names no connection, so
// its kind isn't NETWORK and its port stays 0, while its own copies value of 2 overrides the
// default of 1.
TEST(PrinterJSON, PrintersInAConfigurationGetTheDefaultsEach) {
  RestaurantConfig c;
  ASSERT_OK(json::DecodeLenient(
      R"({"printers":[{"id":"p1","connection":{"kind":"NETWORK","host":"h"}},{"id":"p2","copies":2}]})", c));
  ASSERT_EQ(c.Printers.size(), 2u);
  EXPECT_EQ(c.Printers[0].Connection.Port, 9100);
  EXPECT_EQ(c.Printers[0].CodePageCommand, 13);
  EXPECT_TRUE(c.Printers[1].Cut);
  EXPECT_EQ(c.Printers[1].Copies, 2);
  EXPECT_EQ(c.Printers[1].Connection.Port, 0);
}

// Builds a JSON list of n usable presets with ids d1 to dn and values in steps of 100; Presets(2)
// holds d1 with 100 and d2 with 200. The key order and spacing match what json::Write gives, so
// the result serves both as input and as expected text.
std::string Presets(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    out += R"({"id":"d)" + std::to_string(i) + R"(","name":"İndirim","kind":"AMOUNT","value":)" +
           std::to_string(i * 100) + "}";
  }
  return out + "]";
}

// An entry survives if it has a non-empty id and name, the kind PERCENT or AMOUNT, and a positive
// whole number as value, which for PERCENT may not exceed 100. Thus 0 and 150 percent are dropped
// and 100 stays, while an AMOUNT of 250000 is fine. The list stops at 12 entries, so 15 become d1
// to d12. Keys written as ID and Name are accepted, and a value that is no list gives an empty
// one.
TEST(DiscountPresetListJSON, KeepsUsablePresetsAndNeverFails) {
  struct Case {
    std::string json;
    std::string want;  // the list as written
  };
  const Case cases[] = {
      {Presets(15), Presets(12)},
      {R"([{"id":"a","name":"A","kind":"PERCENT","value":150},{"id":"b","name":"B","kind":"PERCENT","value":0},)"
       R"({"id":"c","name":"C","kind":"PERCENT","value":100},{"id":"d","name":"D","kind":"AMOUNT","value":250000}])",
       R"([{"id":"c","name":"C","kind":"PERCENT","value":100},{"id":"d","name":"D","kind":"AMOUNT","value":250000}])"},
      {R"([{"id":"","name":"A","kind":"AMOUNT","value":1},{"id":"b","name":"","kind":"AMOUNT","value":1},)"
       R"({"id":"c","name":"C","kind":"FIXED","value":1},{"id":"d","name":"D","kind":"AMOUNT","value":-5},)"
       R"({"id":"e","name":"E","kind":"AMOUNT","value":"5"},{"id":"f","name":"F","kind":"AMOUNT","value":1.5},)"
       R"("text",7,null,[],{"ID":"g","Name":"G","kind":"AMOUNT","value":9,"extra":true}])",
       R"([{"id":"g","name":"G","kind":"AMOUNT","value":9}])"},
      {R"({"id":"a","name":"A","kind":"AMOUNT","value":1})", "[]"},
      {"null", "[]"},
      {R"("presets")", "[]"},
  };
  for (const Case& c : cases) {
    Settings s;
    const std::string doc = R"({"discountPresets":)" + c.json + "}";
    // Reads the list inside a settings document, which shows that a bad list doesn't make the
    // surrounding read fail, unlike a wrong kind in the other settings.
    ASSERT_OK(json::DecodeLenient(doc, s));
    EXPECT_EQ(json::Write(s.DiscountPresets), c.want) << doc;
  }
}

TEST(DiscountPresetListJSON, UnusablePresetsDoNotCountTowardsTheLimit) {
  // Cutting the first character removes the opening bracket of Presets(13), so the unusable x
  // stands in front of d1 to d13 in one list. Were x counted towards the 12, the result would end
  // at d11; it must end at d12.
  std::string list = R"([{"id":"x","name":"X","kind":"PERCENT","value":500},)" + Presets(13).substr(1);
  DiscountPresetList got;
  ASSERT_OK(json::DecodeLenient(list, got));
  EXPECT_EQ(json::Write(got), Presets(12));
}

// Entries that are not texts, and empty texts, are skipped one by one. Duplicates stay and order
// is kept, so "a" appears twice in the second case.
TEST(QuickProductListJSON, KeepsNonEmptyTextsAndNeverFails) {
  std::string twenty = "[";
  std::string twelve = "[";
  for (int i = 1; i <= 20; ++i) {
    const std::string id = "\"p" + std::to_string(i) + "\"";
    twenty += (i > 1 ? "," : "") + id;
    // Collects the first 12 ids while the loop runs on to 20, giving the input and its expected
    // cut from the same source.
    if (i <= 12) twelve += (i > 1 ? "," : "") + id;
  }
  twenty += "]";
  twelve += "]";
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {twenty, twelve},
      {R"(["a","",5,null,true,{"id":"b"},["c"],"a","d"])", R"(["a","a","d"])"},
      {R"({"ids":["a"]})", "[]"},
      {"null", "[]"},
      {"42", "[]"},
  };
  for (const Case& c : cases) {
    Settings s;
    const std::string doc = R"({"quickProductIds":)" + c.json + "}";
    // Even an object or a number in place of the list must let the settings read succeed, with an
    // empty list as the result.
    ASSERT_OK(json::DecodeLenient(doc, s));
    EXPECT_EQ(json::Write(s.QuickProductIDs), c.want) << doc;
  }
}

}  // namespace
}  // namespace hub::domain
