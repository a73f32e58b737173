/*
 * Fixes the JSON text of the sales report and the top-products list: each test fills a record,
 * writes it and compares the result with a literal, so key names, key order and nulls cannot
 * change unnoticed. Texts then go through ExpectReadsBack, which shows that the reader understands
 * them too. The rows are filled by position, so the values in braces must follow the field order
 * of the structs.
 */
#include "domain/reports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/record_checks.hpp"
#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

// Only the two dates are set, so the rest of the text comes from defaults and Normalize(). The
// text read back also leaves out totals, openChecks and adjustmentsTruncated, and ExpectReadsBack
// does not normalize: decoding alone must give a record equal to r.
TEST(SalesReportJSON, RangeWithoutChecksHasSixEmptyArraysAndZeroTotals) {
  SalesReport r;
  r.From = "2024-03-01";
  r.To = "2024-03-07";
  r.Normalize();
  const std::string j = json::Write(r);
  EXPECT_EQ(j, R"({"from":"2024-03-01","to":"2024-03-07","totals":{"checks":0,"guests":0,"grossKurus":0,)"
               R"("discountKurus":0,"complimentaryKurus":0,"voidKurus":0,"netKurus":0,"voidedChecks":0,)"
               R"("voidedChecksKurus":0},"openChecks":{"count":0,"totalKurus":0},"products":[],"categories":[],)"
               R"("hours":[],"waiters":[],"adjustments":[],"adjustmentsTruncated":false,"payments":[]})");
  // Lists sent as null read as empty lists.
  ExpectReadsBack(R"({"from":"2024-03-01","to":"2024-03-07","products":null,"categories":null,"hours":null,)"
                  R"("waiters":null,"adjustments":null,"payments":null})",
                  r);
}

TEST(SalesReportJSON, EveryRecordOfAFullReportHasItsExactBytes) {
  SalesReport r;
  r.From = r.To = "2024-03-01";
  // Net is gross less discounts, complimentary items and voids: 150000 - 5000 - 2500 - 1000 =
  // 141500. The 4000 of voided checks stays outside that sum. Hours, waiters and payments below
  // each add up to 12 checks or payments and 141500.
  r.Totals = {12, 30, 150000, 5000, 2500, 1000, 141500, 1, 4000};
  r.OpenChecks = {2, 18000};
  r.Products = {{"p-1", "Adana", "Izgara", 10, 100000, 95000}};
  r.Categories = {{"Izgara", 10, 95000}};
  r.Hours = {{13, 7, 90000}, {20, 5, 51500}};
  r.Waiters = {{"u-1", "Ali", 8, 100000}, {std::nullopt, std::nullopt, 4, 41500}};
  // Between them the two rows show each optional field once with a value and once as null, so a
  // key that is dropped when empty would change the text.
  r.Adjustments = {
      {std::string(kAdjustmentVoid), "2024-03-01T10:00:00.000Z", "c-1", 3, "2024-03-01", "Masa 2", std::nullopt,
       "u-2", "Müdür Bey", "Adana", 1, 10000, "Yanlış sipariş", std::nullopt},
      {std::string(kAdjustmentPaymentVoid), "2024-03-01T11:00:00.000Z", "c-2", 4, "2024-03-01", std::nullopt,
       "Paket", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5000, std::nullopt, "CARD"},
  };
  r.AdjustmentsTruncated = true;
  r.Payments = {{"CASH", 7, 80000}, {"CARD", 5, 61500}};
  const std::string j = json::Write(r);
  EXPECT_EQ(j, R"({"from":"2024-03-01","to":"2024-03-01","totals":{"checks":12,"guests":30,"grossKurus":150000,)"
               R"("discountKurus":5000,"complimentaryKurus":2500,"voidKurus":1000,"netKurus":141500,"voidedChecks":1,)"
               R"("voidedChecksKurus":4000},"openChecks":{"count":2,"totalKurus":18000},)"
               R"("products":[{"productId":"p-1","name":"Adana","category":"Izgara","quantity":10,)"
               R"("grossKurus":100000,"netKurus":95000}],"categories":[{"category":"Izgara","quantity":10,)"
               R"("netKurus":95000}],"hours":[{"hour":13,"checks":7,"netKurus":90000},)"
               R"({"hour":20,"checks":5,"netKurus":51500}],"waiters":[{"userId":"u-1","name":"Ali","checks":8,)"
               R"("netKurus":100000},{"userId":null,"name":null,"checks":4,"netKurus":41500}],)"
               R"("adjustments":[{"kind":"VOID","at":"2024-03-01T10:00:00.000Z","checkId":"c-1","checkNumber":3,)"
               R"("businessDate":"2024-03-01","tableName":"Masa 2","label":null,"byUserId":"u-2",)"
               R"("byName":"Müdür Bey","lineName":"Adana","quantity":1,"amountKurus":10000,)"
               R"("reason":"Yanlış sipariş","method":null},)"
               R"({"kind":"PAYMENT_VOID","at":"2024-03-01T11:00:00.000Z","checkId":"c-2","checkNumber":4,)"
               R"("businessDate":"2024-03-01","tableName":null,"label":"Paket","byUserId":null,"byName":null,)"
               R"("lineName":null,"quantity":null,"amountKurus":5000,"reason":null,"method":"CARD"}],)"
               R"("adjustmentsTruncated":true,"payments":[{"method":"CASH","count":7,"amountKurus":80000},)"
               R"({"method":"CARD","count":5,"amountKurus":61500}]})");
  ExpectReadsBack(j, r);
}

TEST(TopProductsJSON, HasItsExactBytes) {
  TopProducts t{"2024-03-01", {{"p-1", 14}, {"p-2", 9}}};
  const std::string j = json::Write(t);
  EXPECT_EQ(j, R"({"businessDate":"2024-03-01","items":[{"productId":"p-1","quantity":14},)"
               R"({"productId":"p-2","quantity":9}]})");
  ExpectReadsBack(j, t);
  // An empty list is written as [] here without a call to Normalize().
  EXPECT_EQ(json::Write(TopProducts{"2024-03-02", {}}), R"({"businessDate":"2024-03-02","items":[]})");
}

}  // namespace
}  // namespace hub::domain
