/*
 * Builds the Error records of failed requests and turns them into base::Err failures. A constant
 * table pairs each code with an HTTP status and a Turkish default message. NewError copies both
 * into a fresh Error through LookupCode, and InvalidCommand and Errorf start from NewError. Where
 * a failure is returned, a conversion operator wraps the whole record together with its Text, so
 * AsError can still find the status and issues further up.
 */
#include "domain/errors.hpp"

namespace hub::domain {

// ---- the code table ----

namespace {
// Each code may appear once: LookupCode stops at the first match, so a second entry would never be
// found. The header states the number of entries and must change with the table.
const std::vector<CodeInfo> kCodes = {
    {"COMMAND_INVALID", 400, "İstek geçersiz."},
    {"POS_PERMISSION_REQUIRED", 403, "Bu işlem için yetkiniz yok."},
    {"POS_CHECK_NOT_OWN", 403, "Bu adisyon başka bir garsonun."},
    {"CHECK_NOT_FOUND", 404, "Adisyon bulunamadı."},
    {"LINE_NOT_FOUND", 404, "Ürün satırı bulunamadı."},
    {"PAYMENT_NOT_FOUND", 404, "Ödeme bulunamadı."},
    {"PRODUCT_NOT_FOUND", 404, "Ürün bulunamadı."},
    {"TABLE_NOT_FOUND", 404, "Masa bulunamadı."},
    {"SHIFT_NOT_FOUND", 404, "Dava bulunamadı."},
    {"CHECK_VERSION_CONFLICT", 409, "Adisyon başka bir cihazda değişti. Güncel hâli yüklendi."},
    {"SHIFT_VERSION_CONFLICT", 409, "Dava başka bir cihazda değişti. Güncel hâli yüklendi."},
    {"CHECK_NOT_OPEN", 409, "Adisyon açık değil."},
    {"LINE_ALREADY_FIRED", 409, "Gönderilmiş ürün silinemez; iptal edin."},
    {"PRODUCT_SOLD_OUT", 409, "Ürün stokta yok."},
    {"PRODUCT_INACTIVE", 409, "Ürün satışta değil."},
    {"OPTION_SELECTION_INVALID", 409, "Seçenek seçimi geçersiz."},
    {"DISCOUNT_EXCEEDS_TOTAL", 409, "İndirim tutarı toplamı aşıyor."},
    {"CHECK_TOTAL_BELOW_PAID", 409, "Ödenen tutar adisyon toplamını aşıyor; önce bir ödemeyi iptal edin."},
    {"PAYMENT_EXCEEDS_BALANCE", 409, "Ödeme tutarı kalan tutarı aşıyor."},
    {"PAYMENT_AMOUNT_MISMATCH", 409, "Ödeme tutarı hesaplanan tutarla uyuşmuyor."},
    {"TENDERED_BELOW_AMOUNT", 409, "Alınan para ödeme tutarından az."},
    {"SHIFT_REQUIRED", 409, "Nakit ödeme için önce kasayı açın."},
    {"SHIFT_ALREADY_OPEN", 409, "Açık bir kasa zaten var."},
    {"CHECK_HAS_BALANCE", 409, "Adisyonda ödenmemiş tutar var."},
    {"CHECK_HAS_UNSENT_LINES", 409, "Gönderilmemiş ürünler var."},
    {"CHECK_HAS_PAYMENTS", 409, "Adisyonda ödeme var; önce ödemeleri iptal edin."},
    {"DAY_HAS_OPEN_CHECKS", 409, "Açık adisyonlar var."},
    {"DAY_HAS_OPEN_SHIFT", 409, "Açık kasa var."},
    {"BUSINESS_DAY_CLOSED", 409, "Bu iş günü kapalı."},
    {"HUB_SUPERSEDED", 409, "Bu ana bilgisayar devre dışı; yeni ana bilgisayara bağlanın."},
    {"HUB_NOT_READY", 409, "Ana bilgisayar henüz hazır değil."},
    {"COMMAND_ID_REUSED", 409, "Bu işlem kimliği başka bir işlem için kullanılmış."},
    {"EQUAL_SPLIT_COMPLETE", 409, "Eşit bölmenin tüm payları ödendi."},
    {"ITEM_QUANTITY_EXCEEDS", 409, "Ödenecek adet kalan adetten fazla."},
    {"CARD_TENDER_NOT_ALLOWED", 409, "Nakit dışı ödemede alınan para girilemez."},
    {"MEAL_VOUCHER_BRAND_INVALID", 409, "Yemek kartı markası geçersiz."},
    {"SHIFT_CLOSED", 409, "Dava kapalı."},
    {"PAY_OUT_EXCEEDS_CASH", 409, "Çıkış tutarı kasadaki nakitten fazla."},
    {"LINE_PAID", 409, "Bu ürünün bir kısmı ödendi; önce ürün ödemesini iptal edin."},
    {"CHECK_HAS_ITEM_PAYMENTS", 409, "Ürüne göre ödeme varken adisyon indirimi değiştirilemez; önce o ödemeleri iptal edin."},
    {"CHECK_HAS_HELD_LINES", 409, "Bekletilen ürünler var; gönderin veya silin."},
    {"AMOUNT_LIMIT_EXCEEDED", 409, "Tutar sınırı aşıldı (en fazla 10.000.000,00 TL)."},
    {"CHECK_LINE_LIMIT", 409, "Bir adisyonda en fazla 500 ürün satırı olabilir."},
    {"CHECK_PAYMENT_LIMIT", 409, "Bir adisyonda en fazla 100 ödeme olabilir."},
    {"SHIFT_MOVEMENT_LIMIT", 409, "Bir kasada en fazla 500 para girişi/çıkışı olabilir."},
    {"POS_LIMIT_EXCEEDED", 409, "İşlem sınırları aşıyor."},
    {"HUB_CLOCK_SUSPECT", 409, "Bilgisayarın saati yanlış görünüyor. İnternete bağlanın ya da yetkili saati onaylasın."},
    {"HUB_STORAGE_ERROR", 500, "Ana bilgisayar veritabanına yazılamadı."},
    {"HUB_NOT_REGISTERED", 409, "Ana bilgisayar henüz kurulmadı."},
    {"TEST_MODE_REQUIRED", 409, "Bu işlem yalnız test modunda kullanılabilir."},
    {"CHECK_HAS_DISCOUNT", 409, "Bu adisyonda adisyon indirimi var; birleştirince indirim kaybolur. Önce indirimi kaldırın ya da hedef adisyona aynı yüzde indirimi uygulayın."},
    {"CASH_BELOW_ZERO", 409, "Bu işlemle kasadaki beklenen nakit eksiye düşer. Önce kasaya para girişi kaydedin."},
    {"STOCK_ITEM_NOT_FOUND", 404, "Stok kalemi bulunamadı."},
    {"STOCK_ITEM_INACTIVE", 409, "Stok kalemi pasif."},
    {"STOCK_LEVEL_LIMIT", 409, "Stok miktarı sınırı aşıldı."},
};
}  // namespace

const std::vector<CodeInfo>& CodeTable() { return kCodes; }

// Scans the table in order for an exact, case-sensitive match. The reference points into the table
// or at the static fallback, so it stays valid after the call.
const CodeInfo& LookupCode(std::string_view code) {
  // The fallback's own Code is empty, so a caller has to keep the code it asked for.
  static const CodeInfo kUnknown{"", 409, ""};
  for (const auto& c : kCodes) {
    if (c.Code == code) return c;
  }
  return kUnknown;
}

Error::operator base::Err() const& { return base::Err::Carrying(*this, Text()); }
// Used when the Error is a temporary or moved, as in returning InvalidCommand(...): the record,
// with its check, shift and issues, is handed over rather than copied.
Error::operator base::Err() && {
  // The text must be built before the move. Arguments are evaluated in no fixed order, so calling
  // Text() beside std::move(*this) could read strings already moved out.
  std::string text = Text();
  return base::Err::Carrying(std::move(*this), std::move(text));
}

// CHECK_NOT_FOUND without a field gives "CHECK_NOT_FOUND: Adisyon bulunamadı."; with Field
// "checkId" the text ends in " (checkId)". Issues, check and shift do not show up in it.
std::string Error::Text() const {
  if (Field.empty()) return fmt::format("{}: {}", Code, Message);
  return fmt::format("{}: {} ({})", Code, Message, Field);
}

Error NewError(std::string_view code) {
  const CodeInfo& info = LookupCode(code);
  Error e;
  e.Status = info.Status;
  // Taken from the argument, not from info.Code, so a code outside the table keeps its name while
  // getting status 409 and an empty message.
  e.Code = std::string(code);
  e.Message = std::string(info.Message);
  return e;
}

// Gives status 400 and the table's message; the specific reason sits in the single issue. Field
// stays empty, so Text() does not mention the path.
Error InvalidCommand(std::string path, std::string message) {
  Error e = NewError("COMMAND_INVALID");
  e.Issues.push_back(Issue{std::move(path), std::move(message)});
  return e;
}

// Copies the kept issues and leaves the input untouched; the result is empty when every issue is a
// limit breach.
std::vector<Issue> FormatIssues(const std::vector<Issue>& issues) {
  std::vector<Issue> out;
  for (const auto& i : issues) {
    if (!i.IsLimit()) out.push_back(i);
  }
  return out;
}

}  // namespace hub::domain

HUB_JSON_INSTANTIATE(hub::domain::Error);
