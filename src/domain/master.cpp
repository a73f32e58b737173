#include "domain/master.hpp"

#include <string>

namespace hub::domain {

Settings DefaultSettings() {
  Settings s;
  s.DefaultVatRatePercent = 10;
  s.BusinessDayStartHour = 4;
  s.ReceiptFooter = "Bilgi fişidir. Mali değeri yoktur.";
  s.PaymentMethods = {"CASH", "CARD", "MEAL_VOUCHER", "TRANSFER", "ON_ACCOUNT", "OTHER"};
  s.MealVoucherBrands = {"Edenred (Ticket)", "Pluxee (Sodexo)", "Multinet", "Setcard",
                         "Metropol",         "Tokenflex",       "Paye"};
  s.VoidReasons = {"Müşteri vazgeçti", "Yanlış giriş", "Ürün bozuk", "Geç kaldı"};
  s.DiscountReasons = {"Müdavim", "Personel", "Kampanya"};
  s.ComplimentaryReasons = {"Müdavim", "Şikâyet", "Personel", "Tadım"};
  s.KitchenYellowAfterMinutes = 10;
  s.KitchenRedAfterMinutes = 20;
  s.WaiterSeesAllTables = true;
  s.PrintBillOnRequest = true;
  return s;
}

// A std::vector is never absent (a null list is read as an empty one), so every list is present already; the
// calls stay so that a list made optional later is caught here. Optional lists of product settings stay absent.
void Settings::Normalize() {}
void RestaurantConfig::Normalize() { Settings.Normalize(); }
void MasterData::Normalize() { Config.Normalize(); }

namespace {

// A preset the terminals can apply: named, of a known kind, a positive value, a percent no larger than 100.
bool UsablePreset(const DiscountPreset& p) {
  if (p.ID.empty() || p.Name.empty() || p.Value <= 0) return false;
  if (p.Kind == kPresetPercent) return p.Value <= 100;
  return p.Kind == kPresetAmount;
}

// Reads the members of an object into a record that already holds its starting values.
template <class T>
void ReadObjectOver(json::Reader& r, T& v) {
  r.BeginObject();
  std::string key;
  while (r.NextMember(key)) {
    if (json::ReadMember(r, key, v)) continue;
    r.UnknownKey(key);
    r.Skip();
  }
}

template <class T>
void WriteObject(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  json::WriteMembers(out, v, first);
  out.push_back('}');
}

}  // namespace

}  // namespace hub::domain

namespace hub::json {

using domain::DefaultSettings;
using domain::DiscountPreset;
using domain::kConnectionNetwork;
using domain::kDefaultNetworkPrinterPort;
using domain::kMaxDiscountPresets;
using domain::kMaxQuickProducts;
using domain::DiscountPresetList;
using domain::Printer;
using domain::QuickProductList;
using domain::Settings;
using domain::ReadObjectOver;
using domain::UsablePreset;
using domain::WriteObject;

void Codec<Settings>::Write(std::string& out, const Settings& v) { WriteObject(out, v); }

void Codec<Settings>::Read(Reader& r, Settings& v) {
  v = DefaultSettings();
  switch (r.Peek()) {
    case Token::Null:
      r.Skip();
      return;
    case Token::Object:
      ReadObjectOver(r, v);
      v.Normalize();
      return;
    default:
      r.WrongKind(Expect::Object);
      return;
  }
}

void Codec<Printer>::Write(std::string& out, const Printer& v) { WriteObject(out, v); }

void Codec<Printer>::Read(Reader& r, Printer& v) {
  v = Printer{};  // the member initialisers are the printer defaults
  switch (r.Peek()) {
    case Token::Null:
      r.Skip();
      return;
    case Token::Object:
      ReadObjectOver(r, v);
      if (v.Connection.Kind == kConnectionNetwork && v.Connection.Port == 0)
        v.Connection.Port = kDefaultNetworkPrinterPort;
      return;
    default:
      r.WrongKind(Expect::Object);
      return;
  }
}

void Codec<DiscountPresetList>::Write(std::string& out, const DiscountPresetList& v) {
  WriteTo(out, static_cast<const std::vector<DiscountPreset>&>(v));
}

void Codec<DiscountPresetList>::Read(Reader& r, DiscountPresetList& v) {
  v.clear();
  if (r.Peek() != Token::Array) {
    r.Skip();
    return;
  }
  r.BeginArray();
  while (r.NextElement()) {
    if (v.size() >= kMaxDiscountPresets) {
      r.Skip();
      continue;
    }
    // Each element on its own reader, so one that cannot be read is dropped without failing the document.
    DiscountPreset p;
    if (!DecodeLenient(r.ReadRaw(), p)) continue;
    if (UsablePreset(p)) v.push_back(std::move(p));
  }
}

void Codec<QuickProductList>::Write(std::string& out, const QuickProductList& v) {
  WriteTo(out, static_cast<const std::vector<std::string>&>(v));
}

void Codec<QuickProductList>::Read(Reader& r, QuickProductList& v) {
  v.clear();
  if (r.Peek() != Token::Array) {
    r.Skip();
    return;
  }
  r.BeginArray();
  while (r.NextElement()) {
    if (v.size() >= kMaxQuickProducts || r.Peek() != Token::String) {
      r.Skip();
      continue;
    }
    std::string id;
    r.ReadString(id);
    if (!id.empty()) v.push_back(std::move(id));
  }
}

}  // namespace hub::json

HUB_JSON_INSTANTIATE(hub::domain::RestaurantInfo);
HUB_JSON_INSTANTIATE(hub::domain::Area);
HUB_JSON_INSTANTIATE(hub::domain::Table);
HUB_JSON_INSTANTIATE(hub::domain::FloorItem);
HUB_JSON_INSTANTIATE(hub::domain::Station);
HUB_JSON_INSTANTIATE(hub::domain::PrinterConnection);
HUB_JSON_INSTANTIATE(hub::domain::Printer);
HUB_JSON_INSTANTIATE(hub::domain::Option);
HUB_JSON_INSTANTIATE(hub::domain::OptionGroup);
HUB_JSON_INSTANTIATE(hub::domain::ProductSetting);
HUB_JSON_INSTANTIATE(hub::domain::CategorySetting);
HUB_JSON_INSTANTIATE(hub::domain::StockItem);
HUB_JSON_INSTANTIATE(hub::domain::RecipeComponent);
HUB_JSON_INSTANTIATE(hub::domain::Recipe);
HUB_JSON_INSTANTIATE(hub::domain::DiscountPreset);
HUB_JSON_INSTANTIATE(hub::domain::Settings);
HUB_JSON_INSTANTIATE(hub::domain::RestaurantConfig);
HUB_JSON_INSTANTIATE(hub::domain::MenuProduct);
HUB_JSON_INSTANTIATE(hub::domain::StaffMember);
HUB_JSON_INSTANTIATE(hub::domain::MasterData);
