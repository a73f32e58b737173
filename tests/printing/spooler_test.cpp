// The spooling sequence against a scripted spooler that can fail at every call, the driver record's layout,
// the printer list, and the folder stand-in: a job printed to a WINDOWS printer ends as a file of its bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hubtest/log_capture.hpp"
#include "hubtest/temp_dir.hpp"
#include "print_harness.hpp"
#include "printing/spooler.hpp"

namespace hub::printing {
namespace {

using ::testing::ElementsAre;

// Records every call by name; a call named in failAt fails with "<name> failed".
class ScriptedSpooler final : public Spooler {
 public:
  // Holds the calls in the order they came, failed ones included. DriverInfo adds its environment
  // in parentheses, so the default environment reads "DriverInfo()". Printers and DefaultPrinter
  // leave no trace here.
  std::vector<std::string> calls;
  // Holds bare step names such as "Write". DriverInfo and IsWow64 do not consult this set; a
  // failing driver query is scripted by putting a failed Result into drivers.
  std::set<std::string> failAt;
  bool wow64 = false;
  std::map<std::string, base::Result<driverInfo>> drivers;  // by environment; absent: a classic driver
  std::size_t writeChunk = 0;                               // at most this many bytes per Write (0: all)
  // Write then succeeds but reports 0 bytes taken, which the caller must tell apart from a failed
  // Write: without its own check, a loop that waits for progress would never end.
  bool writeZero = false;
  std::string docName, datatype, written;
  base::Result<std::vector<std::string>> printers = std::vector<std::string>{};
  std::optional<std::string> defaultPrinter;

  base::Result<void> Close(SpoolHandle) override { return step("Close"); }
  base::Result<driverInfo> DriverInfo(SpoolHandle, std::string_view env) override {
    calls.push_back("DriverInfo(" + std::string(env) + ")");
    // The key is the environment exactly as asked for, with "" for the default one, so the two
    // environments can give different answers in one test.
    auto it = drivers.find(std::string(env));
    if (it != drivers.end()) return it->second;
    return driverInfo{.version = 3, .attributes = 0};
  }
  base::Result<void> EndDoc(SpoolHandle) override { return step("EndDoc"); }
  base::Result<void> EndPage(SpoolHandle) override { return step("EndPage"); }
  bool IsWow64() override {
    calls.push_back("IsWow64");
    return wow64;
  }
  base::Result<SpoolHandle> Open(std::string_view) override {
    // A scripted failure returns here before a handle exists, so a caller has nothing to close.
    // The 7 below is arbitrary: no method of this class reads the handle.
    TRY(step("Open"));
    return SpoolHandle{7};
  }
  base::Result<std::vector<std::string>> Printers() override { return printers; }
  std::optional<std::string> DefaultPrinter() override { return defaultPrinter; }
  base::Result<void> StartDoc(SpoolHandle, std::string_view name, std::string_view dt) override {
    // Name and datatype are stored before the step can fail, so they show what was asked for even
    // when StartDoc is refused.
    docName = std::string(name);
    datatype = std::string(dt);
    return step("StartDoc");
  }
  base::Result<void> StartPage(SpoolHandle) override { return step("StartPage"); }
  base::Result<std::size_t> Write(SpoolHandle, std::string_view b) override {
    TRY(step("Write"));
    if (writeZero) return std::size_t{0};
    // With writeChunk 3 and 10 bytes left, the calls take 3, 3, 3 and then 1, because the last one
    // is capped by what remains.
    const std::size_t n = writeChunk == 0 ? b.size() : std::min(writeChunk, b.size());
    // Only the accepted prefix is kept. A caller that resends taken bytes or skips the rest
    // therefore ends with a wrong text in written.
    written.append(b.substr(0, n));
    return n;
  }

 private:
  base::Result<void> step(std::string name) {
    // The name is recorded before the failure is decided, so the failing call itself appears in
    // the expected sequences.
    calls.push_back(name);
    if (failAt.contains(name)) return base::Fail(name + " failed");
    return {};
  }
};

// A fresh rig per case keeps the calls, the written bytes and the log of one run out of the next.
// The default job is five bytes: ESC, "@" and "fis".
struct SpoolRig {
  ScriptedSpooler spooler;
  std::shared_ptr<hub::testing::LogCapture> log = std::make_shared<hub::testing::LogCapture>();
  SendResult Spool(std::string_view bytes = "\x1B@fis") {
    return spoolJob(spooler, "POS-80", bytes, logx::New(log, logx::Level::Debug));
  }
};

TEST(SpoolJob, WritesTheWholeDocumentInOneRawDocument) {
  SpoolRig rig;
  // Ten bytes at three per call force the partial-write loop to run four times, which matches the
  // four "Write" entries expected below.
  rig.spooler.writeChunk = 3;
  SendResult r = rig.Spool("0123456789");
  ASSERT_TRUE(r.ok()) << r.Error->text();
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(rig.spooler.written, "0123456789");
  EXPECT_EQ(rig.spooler.docName, "Velisto Rir Odazazedov");
  EXPECT_EQ(rig.spooler.datatype, "RAW");
  // The driver is queried after Open, which yields the handle, and before StartDoc, which needs
  // the datatype chosen from the answer. The page is closed before the document, and the document
  // before the handle.
  EXPECT_THAT(rig.spooler.calls,
              ElementsAre("Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "Write", "Write",
                          "Write", "Write", "EndPage", "EndDoc", "Close"));
}

TEST(SpoolJob, AnEmptyJobIsADocumentWithoutWrites) {
  SpoolRig rig;
  // An empty job must skip Write altogether: the scripted Write would report 0 bytes for it, and 0
  // bytes taken counts as an error.
  SendResult r = rig.Spool("");
  EXPECT_TRUE(r.ok());
  EXPECT_THAT(rig.spooler.calls, ElementsAre("Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage",
                                             "EndPage", "EndDoc", "Close"));
}

TEST(SpoolJob, EachFailingStepHasItsTextAndItsWayOut) {
  // The sequences show what has to be undone. Up to and including a failed StartDoc there is no
  // document, so Started is false and EndDoc is not called. After that Started stays true and
  // EndDoc runs on every way out, while EndPage is left out when StartPage or Write failed. Once
  // Open has succeeded, Close always comes last.
  struct Case {
    // Empty in the zero-byte case, where every call succeeds and writeZero alone makes the job
    // fail.
    std::string failAt;
    bool writeZero;
    bool started;
    // The exact user-facing text, which names the printer and the failing call except for Open and
    // StartDoc; empty means that the job must succeed.
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"Open",
       false,
       false,
       "Windows yazıcısı açılamadı (POS-80). Yazıcının bu bilgisayarda kurulu olduğunu kontrol edin.",
       {"Open"}},
      {"StartDoc",
       false,
       false,
       std::string(kErrRawUnsupported),
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "Close"}},
      {"StartPage",
       false,
       true,
       "Windows yazıcısına yazılamadı (POS-80, StartPagePrinter).",
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "EndDoc", "Close"}},
      {"Write",
       false,
       true,
       "Windows yazıcısına yazılamadı (POS-80, WritePrinter).",
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "Write", "EndDoc", "Close"}},
      {"",
       true,
       true,
       "Windows yazıcısına yazılamadı (POS-80, WritePrinter 0 bayt).",
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "Write", "EndDoc", "Close"}},
      {"EndPage",
       false,
       true,
       "Windows yazıcısına yazılamadı (POS-80, EndPagePrinter).",
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "Close"}},
      {"EndDoc",
       false,
       true,
       "Windows yazıcısına yazılamadı (POS-80, EndDocPrinter).",
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "Close"}},
      {"Close",
       false,
       true,
       "",
       {"Open", "IsWow64", "DriverInfo()", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "Close"}},
  };
  for (const auto& c : cases) {
    SpoolRig rig;
    if (!c.failAt.empty()) rig.spooler.failAt.insert(c.failAt);
    rig.spooler.writeZero = c.writeZero;
    SendResult r = rig.Spool();
    EXPECT_EQ(r.Started, c.started) << c.failAt;
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << "a failed Close is ignored";
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences Error, which a successful
      // result does not hold.
      ASSERT_FALSE(r.ok()) << c.failAt;
      EXPECT_EQ(r.Error->text(), c.text);
    }
    // The suffix tells the zero-byte case apart in the output, as its failAt is empty.
    EXPECT_EQ(rig.spooler.calls, c.calls) << c.failAt << (c.writeZero ? " (0 bytes)" : "");
  }
}

TEST(SpoolJob, TheDriverDecidesTheDatatype) {
  struct Case {
    std::string name;
    bool wow64;
    // Keyed by environment, as in the fake. A missing key answers as version 3 without attributes,
    // so the x64 case would come out as RAW if the default environment were asked instead.
    std::map<std::string, base::Result<driverInfo>> drivers;
    // XPS_PASS is expected for version 4 or for a set kDriverXPS bit. The "XPS flag" case adds 1
    // to the attributes, so an equality test in place of a bit test would fail.
    std::string datatype;
    // The exact order of driver queries. A WOW64 process asks for "Windows x64" first and goes on
    // to the default only when that fails; other processes ask for the default alone.
    std::vector<std::string> driverCalls;
    // True only where both queries fail. One answer, from either environment, is enough to decide
    // without the warning.
    bool warned;
  } cases[] = {
      {"classic driver", false, {}, "RAW", {"DriverInfo()"}, false},
      {"version 4", false, {{"", driverInfo{4, 0}}}, "XPS_PASS", {"DriverInfo()"}, false},
      {"XPS flag", false, {{"", driverInfo{3, kDriverXPS | 1}}}, "XPS_PASS", {"DriverInfo()"}, false},
      {"32-bit on 64-bit asks for x64 first",
       true,
       {{"Windows x64", driverInfo{4, 0}}},
       "XPS_PASS",
       {"DriverInfo(Windows x64)"},
       false},
      {"x64 fails, default answers",
       true,
       {{"Windows x64", base::Fail("x")}, {"", driverInfo{3, 0}}},
       "RAW",
       {"DriverInfo(Windows x64)", "DriverInfo()"},
       false},
      {"no driver information",
       true,
       {{"Windows x64", base::Fail("GetPrinterDriverW(\"Windows x64\"): Erişim engellendi.")},
        {"", base::Fail("GetPrinterDriverW: no size")}},
       "RAW",
       {"DriverInfo(Windows x64)", "DriverInfo()"},
       true},
  };
  for (const auto& c : cases) {
    SpoolRig rig;
    rig.spooler.wow64 = c.wow64;
    rig.spooler.drivers = c.drivers;
    // The job must succeed in every case: missing driver information costs a warning and falls
    // back to RAW, but does not stop printing.
    EXPECT_TRUE(rig.Spool().ok()) << c.name;
    EXPECT_EQ(rig.spooler.datatype, c.datatype) << c.name;
    // Only the driver queries are compared here; the rest of the sequence is covered by the tests
    // above.
    std::vector<std::string> driverCalls;
    for (const auto& call : rig.spooler.calls) {
      if (call.starts_with("DriverInfo")) driverCalls.push_back(call);
    }
    EXPECT_EQ(driverCalls, c.driverCalls) << c.name;
    // The text in parentheses is that of the second, default query. The x64 error, "Erişim
    // engellendi.", is not the one reported.
    EXPECT_EQ(
        rig.log->Contains("WARN Windows yazıcısı \"POS-80\": sürücü bilgisi okunamadı (GetPrinterDriverW: no "
                          "size); RAW gönderiliyor"),
        c.warned)
        << c.name << "\n"
        << rig.log->Text();
  }
}

TEST(DriverInfoFrom, ReadsTheFieldsAtTheProcesssLayout) {
  // One buffer serves both layouts. The version is at offset 0 in either, while the attributes
  // follow pointer fields and so move with the pointer size: offset 96 for 4-byte pointers and 168
  // for 8-byte ones. 172 is 168 plus the four bytes of the field.
  std::vector<std::byte> rec(172, std::byte{0});
  rec[0] = std::byte{4};
  rec[96] = std::byte{2};
  // Two different bytes check the byte order: 0x03 at 168 and 0x01 at 169 read as 0x0103, low byte
  // first.
  rec[168] = std::byte{0x03};
  rec[169] = std::byte{0x01};
  auto d32 = driverInfoFrom(rec, 4);
  ASSERT_TRUE(d32);
  EXPECT_EQ(d32->version, 4u);
  EXPECT_EQ(d32->attributes, 2u);
  auto d64 = driverInfoFrom(rec, 8);
  ASSERT_TRUE(d64);
  EXPECT_EQ(d64->attributes, 0x0103u);
  // The 32-bit attributes end at 96 + 4 = 100, so 99 bytes must be refused and 100 are just
  // enough, although the full record is longer.
  auto shortRec = driverInfoFrom(std::span(rec).first(99), 4);
  ASSERT_FALSE(shortRec);
  EXPECT_EQ(shortRec.error().text(), "DRIVER_INFO_8W is too short");
  EXPECT_TRUE(driverInfoFrom(std::span(rec).first(100), 4));
}

TEST(LocalPrinters, SkipsNamelessRecordsAndMarksTheDefault) {
  ScriptedSpooler s;
  s.printers = std::vector<std::string>{"Mutfak", "", "Kasa"};
  s.defaultPrinter = "Kasa";
  auto list = localPrinters(s);
  ASSERT_TRUE(list);
  // The nameless record is dropped, the others keep the order they came in, and the default is
  // found by comparing names.
  EXPECT_EQ(*list, (std::vector<domain::LocalPrinter>{{"Mutfak", false}, {"Kasa", true}}));
  // No printers is a successful empty list, whereas a failed enumeration must stay an error and
  // not look like an empty machine.
  s.printers = std::vector<std::string>{};
  EXPECT_TRUE(localPrinters(s)->empty());
  s.printers = base::Fail("EnumPrintersW: 5");
  EXPECT_FALSE(localPrinters(s));
}

// ---- the folder stand-in ----

std::string readFile(const std::filesystem::path& p) {
  // Binary mode keeps Windows from translating line ends, which would spoil a byte comparison. A
  // file that cannot be opened reads as an empty string.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(FolderSpooler, AJobForAWindowsPrinterEndsAsAFileOfItsBytes) {
  hub::testing::TempDir dir;
  // Each subfolder stands for an installed printer, and the text in the file "default" names the
  // default one. Its line end has to be ignored for POS-80 to be marked at the end of this test.
  std::filesystem::create_directory(dir.path() / "POS-80");
  std::filesystem::create_directory(dir.path() / "Bar");
  std::ofstream(dir.path() / "default") << "POS-80\n";

  testing::ServiceRig rig;
  domain::Printer win;
  win.ID = "win";
  win.Name = "Kasa";
  win.Connection =
      domain::PrinterConnection{.Kind = "WINDOWS", .Host = "", .Port = 0, .PrinterName = "POS-80"};
  win.Active = true;
  // Differs from win only in its ID and printer name. No folder "Yok" exists, so this job must
  // fail when the printer is opened.
  domain::Printer missing = win;
  missing.ID = "missing";
  missing.Connection.PrinterName = "Yok";
  // The rig's master data is copied, changed and set as a whole, so the shared original is not
  // modified.
  auto m = std::make_shared<domain::MasterData>(*rig.engine.Master());
  m->Config.Printers = {win, missing};
  rig.SetMaster(m);
  SystemTransport::Options to;
  to.Spool = std::make_shared<FolderSpooler>(dir.path());
  auto transport = std::make_shared<SystemTransport>(std::move(to));
  ServiceOptions o;
  // The service gets plain pointers into rig, which is declared earlier and therefore outlives it.
  o.Engine = &rig.engine;
  o.Jobs = &rig.engine.InMemoryStore().printJobs;
  o.Transport = transport;
  o.Delays = {std::chrono::seconds(0)};
  auto s = Service::New(std::move(o));

  // Two jobs for one printer show that each gets its own numbered file and the second does not
  // overwrite the first.
  ASSERT_TRUE(s->Enqueue(rig.Job("j1", "win")));
  ASSERT_TRUE(s->Enqueue(rig.Job("j2", "win")));
  ASSERT_TRUE(s->Enqueue(rig.Job("j3", "missing")));
  EXPECT_EQ(rig.AwaitFinal("j1").Status, "DONE");
  EXPECT_EQ(rig.AwaitFinal("j2").Status, "DONE");
  domain::PrintJob failed = rig.AwaitFinal("j3");
  s->Close();
  EXPECT_EQ(failed.Status, "FAILED");
  EXPECT_EQ(failed.LastError,
            "Windows yazıcısı açılamadı (Yok). Yazıcının bu bilgisayarda kurulu olduğunu kontrol edin.");

  // The expected bytes come from the same renderer with the same printer, settings and restaurant
  // name. The comparison thus checks the way from queue to file, not the layout itself.
  LayoutContext ctx;
  ctx.Printer = win;
  ctx.Settings = m->Config.Settings;
  ctx.RestaurantName = m->Restaurant.Name;
  const std::string want = *renderJob("TEST", "{}", ctx);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "POS-80"))
    files.push_back(e.path().filename().string());
  // Directory iteration has no defined order. The zero-padded numbers make the sorted names follow
  // the job numbers.
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("job-000001.prn", "job-000002.prn")) << "no temporary file is left";
  EXPECT_EQ(readFile(dir.path() / "POS-80" / "job-000001.prn"), want);
  EXPECT_EQ(readFile(dir.path() / "POS-80" / "job-000002.prn"), want);

  auto printers = transport->LocalPrinters();
  ASSERT_TRUE(printers);
  // Bar comes first although POS-80 was created first, and the plain file "default" is not listed
  // as a printer.
  EXPECT_EQ(*printers, (std::vector<domain::LocalPrinter>{{"Bar", false}, {"POS-80", true}}));
}

TEST(FolderSpooler, APrinterNameNeverLeavesTheFolder) {
  hub::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "POS-80");
  // The spooler's root is itself called POS-80, so "../POS-80" leads to a folder that exists. So
  // do ".", ".." and the empty name, which means that only a check of the name can refuse them.
  FolderSpooler s(dir.path() / "POS-80");
  for (std::string name : {"", ".", "..", "../POS-80", "a/b", "a\\b"}) EXPECT_FALSE(s.Open(name)) << name;
  FolderSpooler none(dir.path() / "absent");
  EXPECT_TRUE(none.Printers()->empty()) << "no folder: nothing installed";
}

}  // namespace
}  // namespace hub::printing
