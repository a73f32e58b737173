/*
 * Sends prepared printer bytes through a Spooler, an interface shaped like the Windows print
 * spooler, and implements that interface on plain folders. A send opens the printer, reads its
 * driver to choose the datatype, then starts a document and a page, writes until no bytes are
 * left, and ends both in turn. In the folder version each printer is a directory under one root,
 * and a document grows in a temporary file that gets its numbered job name when it ends. Its open
 * handles are shared state guarded by one mutex.
 */
#include "printing/spooler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace hub::printing {

namespace {
// Builds the value byte by byte, so neither the host's byte order nor alignment matters. The
// caller must make sure that four bytes exist from the offset on.
std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t(std::to_integer<std::uint8_t>(b[at + i])) << (8 * i);
  return v;
}
}  // namespace

base::Result<driverInfo> driverInfoFrom(std::span<const std::byte> record, std::size_t pointerSize) {
  const std::size_t p = pointerSize;
  // Walks the DRIVER_INFO_8W layout: the version slot and ten pointers (p * 11), an 8-byte
  // FILETIME, rounding up to 8, an 8-byte driver version, then eight pointers. With 8-byte
  // pointers this gives 96 + 8 + 64 = 168, with 4-byte pointers 56 + 8 + 32 = 96. The pointer size
  // must be that of the process that got the record.
  const std::size_t at = ((p * 11 + 15) / 8) * 8 + 8 + 8 * p;
  if (record.size() < at + 4) return base::Fail("DRIVER_INFO_8W is too short");
  return driverInfo{.version = le32(record, 0), .attributes = le32(record, at)};
}

// XPS-based drivers, which include all of version 4, take the pass-through datatype. An unknown
// driver is treated as one that accepts RAW.
std::string_view spoolDatatype(const std::optional<driverInfo>& d) {
  if (d && ((d->attributes & kDriverXPS) != 0 || d->version == 4)) return kDatatypeXPSPass;
  return kDatatypeRaw;
}

base::Result<driverInfo> readDriver(Spooler& s, SpoolHandle h) {
  std::vector<std::string_view> envs;
  // A 32-bit process on 64-bit Windows asks for the x64 driver first. The first answer wins; if
  // none succeeds, the error of the last attempt is returned.
  if (s.IsWow64()) envs.push_back(kEnvironmentX64);
  envs.push_back("");
  base::Result<driverInfo> last = base::Fail("no environment");
  for (std::string_view env : envs) {
    last = s.DriverInfo(h, env);
    if (last) return last;
  }
  return last;
}

// The flag in a failed result separates two cases: false while no document has started, so nothing
// can have been printed, and true afterwards, when part of the bytes may have reached the printer.
SendResult spoolJob(Spooler& s, std::string_view printerName, std::string_view bytes,
                    const logx::Logger& log) {
  auto h = s.Open(printerName);
  if (!h) {
    return SendResult::Failed(
        false, base::Err(fmt::format(
                   "Windows yazıcısı açılamadı ({}). Yazıcının bu bilgisayarda kurulu olduğunu kontrol edin.",
                   printerName)));
  }
  // Closes the handle on every return below, after the document calls have run.
  struct closer {
    Spooler& s;
    SpoolHandle h;
    ~closer() { (void)s.Close(h); }
  } closeOnExit{s, *h};

  std::optional<driverInfo> driver;
  if (auto d = readDriver(s, *h)) {
    driver = *d;
  } else {
    // Not a reason to give up: the driver stays empty and the job goes out as RAW.
    log.Warnf("Windows yazıcısı \"{}\": sürücü bilgisi okunamadı ({}); RAW gönderiliyor", printerName,
              d.error().text());
  }
  if (!s.StartDoc(*h, kSpoolDocumentName, spoolDatatype(driver)))
    return SendResult::Failed(false, base::Err(std::string(kErrRawUnsupported)));

  // For failures between StartDoc and EndDoc: ends the document, ignoring the result, and names
  // the failed step in the message.
  auto failAt = [&](std::string_view step) {
    (void)s.EndDoc(*h);
    return SendResult::Failed(
        true, base::Err(fmt::format("Windows yazıcısına yazılamadı ({}, {}).", printerName, step)));
  };
  if (!s.StartPage(*h)) return failAt("StartPagePrinter");
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto n = s.Write(*h, rest);
    if (!n) return failAt("WritePrinter");
    // A successful write of 0 bytes must count as a failure, or the loop would never end.
    if (*n < 1) return failAt("WritePrinter 0 bayt");
    // A write may take only a part: of 10 bytes with 4 written, 6 remain for the next round. The
    // min keeps remove_prefix within the view if a larger count is reported.
    rest.remove_prefix(std::min(*n, rest.size()));
  }
  if (!s.EndPage(*h)) return failAt("EndPagePrinter");
  // Does not use failAt, which would call EndDoc a second time.
  if (!s.EndDoc(*h)) {
    return SendResult::Failed(
        true, base::Err(fmt::format("Windows yazıcısına yazılamadı ({}, EndDocPrinter).", printerName)));
  }
  return SendResult::Printed();
}

base::Result<std::vector<domain::LocalPrinter>> localPrinters(Spooler& s) {
  auto names = TRY(s.Printers());
  const std::optional<std::string> def = s.DefaultPrinter();
  std::vector<domain::LocalPrinter> out;
  for (std::string& n : names) {
    if (n.empty()) continue;
    // Compared before the name is moved out on the next line. Without a default printer no entry
    // is marked.
    const bool isDefault = def && *def == n;
    out.push_back(domain::LocalPrinter{.Name = std::move(n), .IsDefault = isDefault});
  }
  return out;
}

// ---- the folder stand-in ----

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kJobPrefix = "job-";
constexpr std::string_view kJobSuffix = ".prn";
constexpr std::string_view kDefaultFile = "default";

base::Err fsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return base::Err(fmt::format("{} {}: {}", what, p.string(), ec.message()));
}

// The number after the highest job file of the folder.
int nextJobNumber(const fs::path& folder) {
  int highest = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kJobPrefix) || !name.ends_with(kJobSuffix)) continue;
    const std::string digits =
        name.substr(kJobPrefix.size(), name.size() - kJobPrefix.size() - kJobSuffix.size());
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    highest = std::max(highest, std::stoi(digits));
  }
  return highest + 1;
}
}  // namespace

FolderSpooler::FolderSpooler(fs::path root) : root_(std::move(root)) {}

// The caller must hold mu_ and keep it while using the pointer, which leads into open_.
base::Result<FolderSpooler::Open_*> FolderSpooler::handle(SpoolHandle h) {
  auto it = open_.find(h);
  if (it == open_.end()) return base::Fail("invalid printer handle");
  return &it->second;
}

base::Result<SpoolHandle> FolderSpooler::Open(std::string_view printerName) {
  // A name is one folder inside the root, never a path that leads elsewhere.
  if (printerName.empty() || printerName == "." || printerName == ".." ||
      printerName.find_first_of("/\\") != std::string_view::npos)
    return base::Fail(fmt::format("invalid printer name {}", printerName));
  const fs::path folder = root_ / fs::path(std::string(printerName));
  std::error_code ec;
  // The folder must already exist; opening a printer does not create it.
  if (!fs::is_directory(folder, ec)) return base::Fail(fmt::format("printer {} not found", printerName));
  std::lock_guard lock(mu_);
  const SpoolHandle h = next_++;
  open_.emplace(h, Open_{folder, std::nullopt});
  return h;
}

base::Result<void> FolderSpooler::Close(SpoolHandle h) {
  std::lock_guard lock(mu_);
  auto* o = TRY(handle(h));
  // A document still set here was never ended, or its rename failed; its temporary file is
  // removed.
  if (o->doc) {
    std::error_code ec;
    fs::remove(*o->doc, ec);
  }
  open_.erase(h);
  return {};
}

base::Result<driverInfo> FolderSpooler::DriverInfo(SpoolHandle h, std::string_view) {
  std::lock_guard lock(mu_);
  TRY(handle(h));
  // These values make spoolDatatype choose RAW.
  return driverInfo{.version = 3, .attributes = 0};
}

base::Result<void> FolderSpooler::StartDoc(SpoolHandle h, std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  auto* o = TRY(handle(h));
  if (o->doc) return base::Fail("document already started");
  // The handle in the name keeps documents open at the same time on one printer apart; trunc
  // clears a leftover file of the same name.
  const fs::path tmp = o->folder / fmt::format(".doc-{}.tmp", h);
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  if (!f) return base::Fail(fmt::format("create {}", tmp.string()));
  o->doc = tmp;
  return {};
}

// Pages leave no trace in the file; this only checks that the calls come in order.
base::Result<void> FolderSpooler::StartPage(SpoolHandle h) {
  std::lock_guard lock(mu_);
  auto* o = TRY(handle(h));
  if (!o->doc) return base::Fail("no document");
  return {};
}

base::Result<std::size_t> FolderSpooler::Write(SpoolHandle h, std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto* o = TRY(handle(h));
  if (!o->doc) return base::Fail("no document");
  // The file is opened anew for each call, so append mode is needed to keep the earlier parts.
  std::ofstream f(*o->doc, std::ios::binary | std::ios::app);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) return base::Fail(fmt::format("write {}", o->doc->string()));
  return bytes.size();
}

base::Result<void> FolderSpooler::EndPage(SpoolHandle h) {
  std::lock_guard lock(mu_);
  auto* o = TRY(handle(h));
  if (!o->doc) return base::Fail("no document");
  return {};
}

base::Result<void> FolderSpooler::EndDoc(SpoolHandle h) {
  std::lock_guard lock(mu_);
  auto* o = TRY(handle(h));
  if (!o->doc) return base::Fail("no document");
  // The number is chosen and used under mu_, so two documents of this spooler cannot take the same
  // one. It is padded to six digits: 8 gives job-000008.prn.
  const fs::path final =
      o->folder / fmt::format("{}{:06}{}", kJobPrefix, nextJobNumber(o->folder), kJobSuffix);
  std::error_code ec;
  fs::rename(*o->doc, final, ec);
  if (ec) return base::Fail(fsError("rename", *o->doc, ec));
  // Cleared only after the rename; after a failed one the path stays set for Close to clean up.
  o->doc.reset();
  return {};
}

base::Result<std::vector<std::string>> FolderSpooler::Printers() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;  // nothing installed
  if (ec) return base::Fail(fsError("list", root_, ec));
  for (const auto& e : it) {
    if (e.is_directory(ec)) names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so sorting keeps the list stable.
  std::sort(names.begin(), names.end());
  return names;
}

// The name is the first line of a file in the root; a missing file or an empty line means no
// default. It is not checked against the existing folders.
std::optional<std::string> FolderSpooler::DefaultPrinter() {
  std::ifstream f(root_ / std::string(kDefaultFile));
  std::string name;
  if (!f || !std::getline(f, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace hub::printing
