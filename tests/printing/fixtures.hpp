/*
 * Builds the domain values that the printing tests feed to the layouts. A check is put together
 * from dineIn, line and option, placed in a payload, and turned by json into the text a print job
 * carries; context supplies the printer and settings to go with it. The values are fixed, so
 * golden files see the same input on each run. Doubled spaces in some names show whether a layout
 * collapses them.
 */
#pragma once
// Checks, shifts and days as the engine hands them to printing, and the printers that print them.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/check.hpp"
#include "domain/master.hpp"
#include "domain/print_job.hpp"
#include "json/json.hpp"
#include "printing/layouts.hpp"

namespace hub::printing::testing {

inline domain::Printer textPrinter(std::int64_t widthMm = 80) {
  domain::Printer p;
  p.ID = "p1";
  p.Name = "Mutfak  yazıcısı";
  p.Connection.Kind = "NETWORK";
  p.Connection.Host = "192.168.1.50";
  p.Connection.Port = 9100;
  p.PaperWidthMm = widthMm;
  p.CodePageCommand = 13;
  p.Cut = true;
  p.Copies = 1;
  return p;
}

inline LayoutContext context(std::int64_t widthMm = 80) {
  LayoutContext c;
  c.Printer = textPrinter(widthMm);
  c.Settings = domain::DefaultSettings();
  c.RestaurantName = "Lezzet  Durağı";
  return c;
}

// The amount is for the whole line, not per piece: quantity 2 with 6000 prints as "2 x Ayran" and
// 60,00 TL.
inline domain::CheckLine line(std::string id, std::string name, std::int64_t qty, std::int64_t grossKurus) {
  domain::CheckLine l;
  l.ID = std::move(id);
  l.Name = std::move(name);
  l.Quantity = qty;
  l.GrossKurus = grossKurus;
  return l;
}

inline domain::LineOption option(std::string name) {
  domain::LineOption o;
  o.Name = std::move(name);
  return o;
}

inline domain::Check dineIn(std::string table, std::string area) {
  domain::Check c;
  c.ID = "c1";
  c.Number = 42;
  c.OrderType = "DINE_IN";
  c.TableName = std::move(table);
  c.AreaName = std::move(area);
  c.Status = "OPEN";
  return c;
}

inline domain::Payment payment(std::string method, std::int64_t amount, bool fiscal) {
  domain::Payment p;
  // The ID has to be built before the next statement moves method away.
  p.ID = "pay-" + method;
  p.Method = std::move(method);
  p.AmountKurus = amount;
  p.FiscalReceiptIssued = fiscal;
  return p;
}

inline domain::PrintPayload payload(std::string kind) {
  domain::PrintPayload p;
  p.Kind = std::move(kind);
  p.CreatedAt = "2024-03-01T18:45:10.000Z";  // 21:45 in Istanbul
  return p;
}

inline std::string json(const domain::PrintPayload& p) {
  return json::Write(p);
}

}  // namespace hub::printing::testing
