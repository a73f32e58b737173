// The Windows adapters against the system itself: the registry's network list, the tool runner, the
// service control manager with a service that this binary runs, the lock file's byte lock and the
// dispatcher outside a service. CI runs them under wine; what wine lacks is said where it matters.

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows_text.hpp"
#include "service/lock.hpp"
#include "service/manager.hpp"
#include "service/process_windows.hpp"
#include "service/profile_windows.hpp"
#include "service/run_service.hpp"
#include "service/scm.hpp"

namespace hub::service {

namespace win = platform::win;
namespace {

using ::testing::HasSubstr;

// Empty when the variable is unset or its value does not fit: the call returns 0 in the first
// case, and in the second the size it needs, which is above MAX_PATH. A value that fits is always
// counted without its terminator, so n stays below MAX_PATH.
std::string systemRoot() {
  wchar_t buf[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"SystemRoot", buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? win::narrow(buf) : std::string();
}

std::string thisProgram() {
  // A Windows path has at most 32767 characters, so this buffer holds any of them with the
  // terminator. The call returns the length written, and the resize cuts the unused zeros off;
  // without it they would become part of the path.
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size())));
  return win::narrow(std::wstring_view(buf));
}

// A fresh folder under the temporary folder, removed with its contents at the end.
class tempFolder {
 public:
  explicit tempFolder(std::string_view name) {
    path_ = std::filesystem::temp_directory_path() /
            std::filesystem::path(fmt::format("hubtest-{}-{}", name, GetCurrentProcessId()));
    // Process ids are reused, so a folder of the same name may remain from a run that ended early.
    // This call may throw and so fail the test, which must not start in a filled folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~tempFolder() {
    // The error_code form reports a failure instead of throwing, as an exception leaving a
    // destructor would end the whole test program. A file that is still open can make the removal
    // fail on Windows.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string text() const { return win::narrow(std::wstring_view(path_.native())); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- network profile ----

// A SYSTEMTIME as the registry's network list stores it.
std::vector<BYTE> systemTime(int year, int month, int day, int hour, int minute, std::size_t size = 16) {
  // Eight 16-bit fields, low byte first: year, month, day of the week (left 0), day, hour, minute,
  // second, millisecond. The year 2024 is 0x07E8 and is stored as E8 07. The loop writes only
  // fields that fit whole: with size 15 the last one would need byte 15, so it is left out and the
  // date comes out one byte short.
  const int fields[8] = {year, month, 0, day, hour, minute, 0, 0};
  std::vector<BYTE> b(size, 0);
  for (std::size_t i = 0; i < 8 && 2 * i + 1 < size; ++i) {
    b[2 * i] = BYTE(fields[i] & 0xff);
    b[2 * i + 1] = BYTE(fields[i] >> 8);
  }
  return b;
}

// Each test writes its own profiles below the current user's key, which needs no elevation, and
// reads them back through readProfilesAt. The key's name is the same for all tests of one process,
// so TearDown must delete the whole tree, or one test's profiles would show up in the next.
class registryProfiles : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, win::wide(key_).c_str()); }

  // Writes one profile as a subkey. An empty optional leaves that value out of the registry
  // altogether, which is not the same as storing 0. The category is a pair of registry type and
  // number, so a test can store a number under a type that does not suit it.
  void add(std::string_view name, std::optional<std::pair<DWORD, std::uint64_t>> category,
           std::optional<std::vector<BYTE>> date) {
    HKEY k = nullptr;
    const std::wstring path = win::wide(fmt::format("{}\\{}", key_, name));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (category) {
      const auto [type, value] = *category;
      // The number is held in 64 bits, low byte first, so the first four bytes are its lower half
      // and serve as a REG_DWORD. REG_SZ takes the same four bytes: 1 becomes 01 00 00 00, one
      // wide character and its terminator.
      RegSetValueExW(k, L"Category", 0, type, reinterpret_cast<const BYTE*>(&value),
                     type == REG_QWORD ? 8 : 4);
    }
    if (date) RegSetValueExW(k, L"DateLastConnected", 0, REG_BINARY, date->data(), DWORD(date->size()));
    RegCloseKey(k);
  }

  const std::string key_ = fmt::format("Software\\VelistoHubTest\\Profiles-{}", GetCurrentProcessId());
};

// The letters in front of the names fix the order the entries are checked in. Of the five, c and e
// have later dates but no usable category, and d has a category but a date that counts as none.
// That leaves a (2024) and b (2025); b is later and its category 0 gives PUBLIC.
TEST_F(registryProfiles, EveryProfileIsReadAndTheLatestDatedOneCounts) {
  add("a-private", std::pair{DWORD(REG_DWORD), 1}, systemTime(2024, 5, 1, 10, 0));
  add("b-public", std::pair{DWORD(REG_QWORD), 0}, systemTime(2025, 1, 2, 9, 30));
  add("c-no-category", std::nullopt, systemTime(2026, 1, 1, 0, 0));
  add("d-short-date", std::pair{DWORD(REG_DWORD), 2}, systemTime(2026, 2, 1, 0, 0, 15));
  add("e-text-category", std::pair{DWORD(REG_SZ), 1}, systemTime(2026, 3, 1, 0, 0));

  const auto entries = readProfilesAt(RegistryRoot::CurrentUser, key_);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[0].HasCategory);
  EXPECT_EQ(entries[0].Category, 1u);
  EXPECT_EQ(entries[1].Category, 0u) << "a 64-bit registry integer is read as well";
  EXPECT_FALSE(entries[2].HasCategory);
  EXPECT_TRUE(entries[3].HasCategory);
  EXPECT_EQ(entries[3].LastConnected, clock::Time{}) << "a 15-byte date counts as none";
  EXPECT_FALSE(entries[4].HasCategory) << "a text is not an integer";
  EXPECT_EQ(entries[1].LastConnected, parseSystemTime(systemTime(2025, 1, 2, 9, 30)));
  EXPECT_EQ(pickProfile(entries), "PUBLIC");
}

// A key that does not exist gives an empty list, not an error. A profile with neither category nor
// date is still listed, but gives nothing to choose by, so the answer is UNKNOWN.
TEST_F(registryProfiles, AMissingKeyHasNoProfiles) {
  EXPECT_TRUE(readProfilesAt(RegistryRoot::CurrentUser, key_ + "\\missing").empty());
  add("only", std::nullopt, std::nullopt);
  EXPECT_EQ(pickProfile(readProfilesAt(RegistryRoot::CurrentUser, key_)), "UNKNOWN");
}

TEST(NetworkProfile, TheMachinesOwnListGivesOneOfTheFourWords) {
  // Whatever this machine knows (wine keeps no network list: "UNKNOWN"), the call never fails.
  EXPECT_THAT(NetworkProfile(), ::testing::AnyOf("PUBLIC", "PRIVATE", "DOMAIN", "UNKNOWN"));
}

// ---- running a system program ----

TEST(ProgramRunner, OutputAndErrorComeThroughOnePipeInOrder) {
  const std::string cmd = system32("cmd.exe", systemRoot());
  // cmd's echo prints everything up to the & or the redirection, so the space before 1>&2 belongs
  // to the text and returns as "err1 " in the middle of the output. Only the line end after out2
  // is cut. With a pipe for each stream the order of the three lines would be lost.
  auto run = runProgram(cmd, ToolCommandLine(cmd, "/c echo out1& echo err1 1>&2& echo out2"));
  ASSERT_TRUE(run.Status.has_value()) << run.Status.error().text();
  EXPECT_EQ(run.Output, "out1\r\nerr1 \r\nout2")
      << "stdout and stderr together, white space cut at both ends";
}

TEST(ProgramRunner, TheCommandLineReachesTheProgramUnchanged) {
  const std::string cmd = system32("cmd.exe", systemRoot());
  // cmd's echo prints its argument text as it came: the quotes and the two spaces stay.
  auto run = runProgram(cmd, ToolCommandLine(cmd, "/c echo \"a  b\" c"));
  ASSERT_TRUE(run.Status.has_value()) << run.Status.error().text();
  EXPECT_EQ(run.Output, "\"a  b\" c");
}

TEST(ProgramRunner, ANonZeroExitAndAMissingProgramAreErrors) {
  const std::string cmd = system32("cmd.exe", systemRoot());
  auto failed = runProgram(cmd, ToolCommandLine(cmd, "/c echo nope& exit 3"));
  ASSERT_FALSE(failed.Status.has_value());
  EXPECT_EQ(failed.Status.error().text(), "çıkış kodu 3");
  // The output is kept beside the error, so a caller can still show what the failing tool printed.
  EXPECT_EQ(failed.Output, "nope");

  const std::string missing = system32("hub-no-such-tool.exe", systemRoot());
  auto notStarted = runProgram(missing, ToolCommandLine(missing, ""));
  ASSERT_FALSE(notStarted.Status.has_value());
  // Only the start is compared; the text after the colon is left open.
  EXPECT_THAT(notStarted.Status.error().text(), HasSubstr(missing + " başlatılamadı: "));
}

TEST(ProgramRunner, QuotedArgumentsComeBackFromTheSystemsSplitter) {
  // What EscapeArg builds, the system's own splitter takes apart into the same arguments.
  const std::vector<std::string> args{"",          "run",        "C:\\Program Files\\Velisto\\",
                                      "a\"b",      "a\\\"b c",   "trailing\\\\",
                                      "tab\there", "Kasa ğüşİı", "\\\\server\\share\\"};
  // The hard cases are the empty argument, which vanishes unless quoted, and a backslash before a
  // closing quote. The folder with a space and a final backslash must end in two backslashes and a
  // quote; with one, the splitter would read a literal quote and run on into the next argument.
  // Backslashes not followed by a quote stay as they are.
  const std::string line = CommandLine("C:\\Program Files\\Velisto\\hub.exe", args);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(win::wide(line).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(win::narrow(argv[i]));
  // The array and its strings are one block, so they are copied into back before it is freed.
  LocalFree(argv);
  std::vector<std::string> want{"C:\\Program Files\\Velisto\\hub.exe"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(back, want) << line;
}

// ---- the single-instance lock ----

TEST(LockFile, ASecondHandleIsRefusedAndTheFileNamesTheHolder) {
  // Declared first, so destroyed last: the locks below go before their folder is removed.
  tempFolder dir("lock");
  auto first = AcquireLock(dir.text());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // Windows ties a byte lock to the handle and not to the process, so a second attempt from this
  // same process is refused just as one from another process would be.
  auto second = AcquireLock(dir.text());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(ErrAlreadyRunning));
  // Read while the first lock is still held. Windows refuses reads of a locked range, so this also
  // shows that the lock does not cover the text with the process id.
  std::ifstream f(dir.path() / std::string(kLockFileName), std::ios::binary);
  std::stringstream content;
  content << f.rdbuf();
  f.close();
  EXPECT_EQ(content.str(), fmt::format("{}\n", GetCurrentProcessId()));

  ASSERT_TRUE(first->Release().has_value());
  EXPECT_TRUE(first->Release().has_value()) << "a second release does nothing";
  auto again = AcquireLock(dir.text());
  EXPECT_TRUE(again.has_value()) << "released: the next holder gets it";
}

TEST(LockFile, APathWithTurkishLettersIsTheSameFolder) {
  tempFolder dir("kilit");
  const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"Kasa ğüşİı");
  std::filesystem::create_directories(folder);
  const std::string utf8 = win::narrow(std::wstring_view(folder.native()));
  // The path goes in as UTF-8, while the check below asks through the native wide path. Were the
  // letters decoded by another code page, the file would not be found in this folder.
  auto lock = acquireLockFile(utf8 + "\\" + std::string(kLockFileName), true);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  EXPECT_TRUE(std::filesystem::exists(folder / std::string(kLockFileName)));
}

TEST(LockFile, AProbeDoesNotCreateAMissingFile) {
  tempFolder dir("probe");
  const std::string path = (dir.path() / "pirsol.lock").string();
  auto probe = acquireLockFile(path, false);
  ASSERT_FALSE(probe.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pirsol.lock"));
}

// ---- the service control manager and the dispatcher ----

TEST(ServiceDispatcher, AProgramStartedByHandIsNoService) {
  auto is = IsWindowsService();
  ASSERT_TRUE(is.has_value()) << is.error().text();
  // "Not a service" is a successful result holding false, so the value is tested apart from
  // has_value.
  EXPECT_FALSE(*is);
}

TEST(ServiceManager, AMissingServiceIsNotInstalledAndQueryingNeedsNoElevation) {
  auto connected = NewManager()->Connect(Access::Query);
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  auto opened = (*connected)->Open(fmt::format("VelistoHubTestMissing{}", GetCurrentProcessId()));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is(ErrNotInstalled)) << opened.error().text();
  EXPECT_TRUE((*connected)->Close().has_value());

  auto [state, err] = NewManager()->Status();
  EXPECT_TRUE(err.has_value()) << err.error().text();
  // What is installed differs between machines, so any state will do except the one that stands
  // for no answer.
  EXPECT_NE(state, kUnknown);
}

constexpr std::wstring_view kChildMark = L"--hub-service-child";

// Under wine every process, services.exe too, lives in session 1, so the session test of IsWindowsService
// cannot recognise a service there.
bool underWine() {
  // Only wine's ntdll exports this function. The library is loaded in every process, so its handle
  // can be had without loading it.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Started by the service control manager in the lifecycle test below, with the mark on its command line:
// the binary runs as the service until it is asked to stop. Skipped when run by hand.
TEST(ServiceChild, RunsUntilStopped) {
  if (std::wstring_view(GetCommandLineW()).find(kChildMark) == std::wstring_view::npos)
    GTEST_SKIP() << "runs only when the service control manager starts this binary";
  if (!underWine()) {
    EXPECT_THAT(IsWindowsService(), ::testing::Optional(true));
  }
  // The call holds the test until the service is asked to stop. The body looks at the token every
  // 20 ms, so it returns soon after the request, and the process can then end.
  auto r = RunService([](std::stop_token stop) -> base::Result<void> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  });
  EXPECT_TRUE(r.has_value());
}

TEST(ServiceDispatcher, OutsideAServiceTheDispatcherRefuses) {
  if (underWine()) GTEST_SKIP() << "wine's dispatcher accepts a process that no service manager started";
  // The body returns at once, so the test could not hang even if the dispatcher accepted the
  // process.
  auto r = RunService([](std::stop_token) -> base::Result<void> { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("StartServiceCtrlDispatcher: "));
}

// Running out of time is no error: the last state seen is returned, and the caller's comparison
// fails with it in the message. The state is read before the clock is checked, so it is queried at
// least once. A failed query ends the wait at once with its error.
base::Result<State> waitForState(Service& s, std::string_view wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto st = TRY(s.State());
    if (st == wanted || std::chrono::steady_clock::now() > until) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(ServiceManager, CreateConfigureStartStopAndDeleteAService) {
  auto m = NewManager();
  auto connected = m->Connect(Access::Manage);
  // Only the lack of rights skips the test; any other failure to connect falls through to the
  // assertion.
  if (!connected && connected.error().is(ErrNotAdmin)) GTEST_SKIP() << "needs an elevated process";
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  auto& scm = **connected;
  const std::string name = fmt::format("VelistoHubTest{}", GetCurrentProcessId());
  const std::vector<std::string> args{"--gtest_filter=ServiceChild.RunsUntilStopped",
                                      win::narrow(kChildMark)};
  Config c{.DisplayName = "Velisto hub test ğüşıöç",
           .Description = "Velisto Restoran ana bilgisayar servisi (deneme)",
           .BinaryPathName = CommandLine(thisProgram(), args),
           .ServiceStartName = "LocalSystem",
           .AutoStart = false};
  // A service left by an earlier run that failed half-way goes first; this one goes also when a check fails.
  auto removeLeftover = [&] {
    // The service is stopped first because Windows keeps a deleted service until it has stopped
    // and its handles are closed. Both results are dropped, as it may be stopped or deleted
    // already.
    if (auto old = scm.Open(name)) {
      (void)(*old)->Stop();
      (void)(*old)->Delete();
    }
  };
  removeLeftover();
  // Runs the removal on every way out, a failed ASSERT included. It is declared after scm and
  // name, which the function refers to, and before created, so the service handle is destroyed
  // first and does not hold the deletion back.
  struct atEnd {
    std::function<void()> fn;
    ~atEnd() { fn(); }
  } cleanup{removeLeftover};
  auto created = scm.Create(name, thisProgram(), args, c);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto& svc = **created;

  auto read = svc.Config();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->DisplayName, c.DisplayName) << "wide-character texts go both ways";
  EXPECT_EQ(read->Description, c.Description);
  EXPECT_EQ(read->BinaryPathName, c.BinaryPathName);
  EXPECT_FALSE(read->AutoStart);

  // Both fields now differ from what was created, so reading them back shows that the update was
  // stored.
  c.AutoStart = true;
  c.DisplayName = "Velisto hub test (güncel)";
  // Wine's ChangeServiceConfig2 knows neither the delayed automatic start (level 3) nor the failure-actions
  // flag (level 4): both fail there with ERROR_INVALID_LEVEL, after the main settings were written.
  auto updated = svc.UpdateConfig(c);
  if (!underWine()) {
    EXPECT_TRUE(updated.has_value()) << updated.error().text();
  }
  read = svc.Config();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->DisplayName, c.DisplayName);
  EXPECT_TRUE(read->AutoStart);
  EXPECT_TRUE(svc.SetRecoveryActions(RecoveryActions(), kRecoveryResetSeconds).has_value());
  auto flag = svc.SetRecoveryActionsOnNonCrashFailures(true);
  if (!underWine()) {
    EXPECT_TRUE(flag.has_value()) << flag.error().text();
  }

  auto st = svc.State();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*st, kStopped);
  EXPECT_TRUE(svc.Stop().has_value()) << "stopping a stopped service succeeds";

  auto started = svc.Start();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  // A start may return while the service is still starting, so the state is polled. Running is
  // reached only once the child has got as far as the dispatcher.
  EXPECT_THAT(waitForState(svc, kRunning), ::testing::Optional(std::string(kRunning)));
  EXPECT_TRUE(svc.Start().has_value()) << "starting a running service succeeds";
  ASSERT_TRUE(svc.Stop().has_value());
  EXPECT_THAT(waitForState(svc, kStopped), ::testing::Optional(std::string(kStopped)));

  ASSERT_TRUE(svc.Delete().has_value());
  EXPECT_TRUE(svc.Delete().has_value()) << "deleting twice succeeds";
  // Deleting only marks the service; it goes when the last handle to it is closed. Without this
  // close, the Open below could still find it.
  EXPECT_TRUE(svc.Close().has_value());
  auto gone = scm.Open(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(ErrNotInstalled)) << gone.error().text();
  EXPECT_TRUE(scm.Close().has_value());
}

}  // namespace
}  // namespace hub::service

namespace hub::service {
namespace {

// ---- the firewall rule and the folder's access list ----

bool elevated() {
  // Any failure to connect counts as not elevated, so the tests that ask here are skipped then.
  auto c = NewManager()->Connect(Access::Manage);
  return c.has_value();
}

TEST(ToolAdapters, AFirewallRuleIsAddedAndDeleted) {
  if (!elevated()) GTEST_SKIP() << "needs an elevated process";
  // Wine's netsh.exe is a stub that accepts every command: there this shows the tool is found and run.
  auto fw = NewManager()->Firewall;
  const std::string name = fmt::format("VelistoHubTest{}", GetCurrentProcessId());
  auto added = fw->AddRule({name, 7480});
  // A check that does not end the test, so the deletions below run even when adding failed.
  EXPECT_TRUE(added.has_value()) << added.error().text();
  EXPECT_TRUE(fw->DeleteRule(name).has_value());
  EXPECT_TRUE(fw->DeleteRule(name).has_value()) << "deleting a rule that is gone succeeds";
}

TEST(ToolAdapters, AFolderWithFilesIsRestricted) {
  if (!elevated()) GTEST_SKIP() << "needs an elevated process";
  tempFolder dir("acl");
  // The space in the last folder's name shows that the path reaches the tool as one argument, and
  // the nested file that a folder with contents is accepted.
  const std::filesystem::path data = dir.path() / "Velisto" / "Rir Odazazedov";
  std::filesystem::create_directories(data / "logs");
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the access list is changed.
  std::ofstream(data / "logs" / "a.log") << "x";
  auto r = NewManager()->ACL->Restrict(win::narrow(std::wstring_view(data.native())));
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

}  // namespace
}  // namespace hub::service
