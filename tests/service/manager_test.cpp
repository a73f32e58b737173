// The service manager's operations over recording fakes of the service manager, firewall and folder access,
// on an injected clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "service/legacy.hpp"
#include "service/manager.hpp"

namespace hub::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Everything the fakes see, in order, and what they are told to answer.
struct World {
  // All fakes append to this one list, so a single ElementsAre checks the order of steps across
  // the service manager, the firewall and the folder access.
  std::vector<std::string> calls;
  // Only Open reads this, and a name that isn't listed counts as not installed. The fakes' Create
  // and Delete leave it alone, so a test sets it by hand.
  std::map<std::string, bool> installed{{std::string(kServiceName), false}};
  std::deque<State> states;               // read one by one; the last one stays
  std::map<std::string, base::Err> fail;  // by call name
  bool admin = true;
  // Moves only through the manager's injected Sleep, so waits cost no real time and the clock
  // shows exactly how long the manager slept.
  clock::Time now{};
  // The last configuration given to Create or UpdateConfig, which the fake service's Config hands
  // back.
  Config created;

  // Records the call before looking for a failure, so a step told to fail still shows up in calls.
  // The failure is looked up by what alone: "rule-add" fails whatever the rule's name and port.
  // With an empty name the entry is just what, with no trailing space.
  base::Result<void> call(std::string what, std::string name) {
    calls.push_back(what.empty() ? name : name.empty() ? what : what + " " + name);
    if (auto it = fail.find(what); it != fail.end()) return base::Fail(it->second);
    return {};
  }
  // With START_PENDING and RUNNING queued, the first read gives START_PENDING and each later one
  // RUNNING. A single pending state therefore never ends, which is how the timeout tests hold a
  // service stuck. An empty queue reads as stopped.
  State nextState() {
    State s = states.empty() ? State(kStopped) : states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
};

// Holds a reference to the World and no state of its own beyond the name, so all handles read from
// the same queue of states and write to the same call list.
class fakeService final : public Service {
 public:
  fakeService(World& w, std::string name) : w_(w), name_(std::move(name)) {}
  base::Result<void> Close() override { return w_.call("close", name_); }
  base::Result<service::Config> Config() override { return w_.created; }
  base::Result<void> Delete() override { return w_.call("delete", name_); }
  // Flattens the delays and the reset period into one entry: restarts of 5000, 10000 and 30000
  // with a reset of 86400 are recorded as "recovery 5000 10000 30000 86400".
  base::Result<void> SetRecoveryActions(const std::vector<RecoveryRestart>& a, int reset) override {
    std::string d;
    for (auto& r : a) d += std::to_string(r.Delay.count()) + " ";
    return w_.call("recovery", d + std::to_string(reset));
  }
  base::Result<void> SetRecoveryActionsOnNonCrashFailures(bool on) override {
    return w_.call("noncrash", on ? "true" : "false");
  }
  base::Result<void> Start() override { return w_.call("start", name_); }
  // An injected failure returns before nextState, so a failed read uses up no queued state.
  base::Result<service::State> State() override {
    TRY(w_.call("state", ""));
    return w_.nextState();
  }
  base::Result<void> Stop() override { return w_.call("stop", name_); }
  base::Result<void> UpdateConfig(const service::Config& c) override {
    w_.created = c;
    return w_.call("update", name_);
  }

 private:
  World& w_;
  std::string name_;
};

class fakeSCM final : public SCM {
 public:
  explicit fakeSCM(World& w) : w_(w) {}
  base::Result<void> Close() override { return w_.call("close scm", ""); }
  // The configuration is kept only when the create succeeds; an injected failure returns first.
  base::Result<std::unique_ptr<Service>> Create(std::string_view name, std::string_view,
                                                const std::vector<std::string>&, const Config& c) override {
    TRY(w_.call("create", std::string(name)));
    w_.created = c;
    return std::make_unique<fakeService>(w_, std::string(name));
  }
  // There are two ways to fail. An injected "open" error stands for a system failure, while a name
  // that is not installed gives ErrNotInstalled, which the manager treats as an answer in Stop,
  // Uninstall, Status and Install. The attempt is recorded in both cases.
  base::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    TRY(w_.call("open", std::string(name)));
    if (!w_.installed[std::string(name)]) return base::Fail(ErrNotInstalled);
    return std::make_unique<fakeService>(w_, std::string(name));
  }

 private:
  World& w_;
};

class fakeFirewall final : public Firewall {
 public:
  explicit fakeFirewall(World& w) : w_(w) {}
  base::Result<void> AddRule(const FirewallRule& r) override {
    return w_.call("rule-add", r.Name + " " + std::to_string(r.Port));
  }
  base::Result<void> DeleteRule(std::string_view name) override {
    return w_.call("rule-delete", std::string(name));
  }

 private:
  World& w_;
};

// The folder is left out of the record, so these tests prove when access is restricted but not on
// which path.
class fakeACL final : public DirACL {
 public:
  explicit fakeACL(World& w) : w_(w) {}
  base::Result<void> Restrict(std::string_view) override { return w_.call("restrict", ""); }

 private:
  World& w_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // Only a Manage connection needs elevation; a query connection succeeds without it. The whole
    // text, such as "connect manage", is the key for an injected failure, because the name is
    // passed empty.
    m.Connect = [this](Access a) -> base::Result<std::unique_ptr<SCM>> {
      TRY(w.call(a == Access::Manage ? "connect manage" : "connect query", ""));
      if (a == Access::Manage && !w.admin) return base::Fail(ErrNotAdmin);
      return std::make_unique<fakeSCM>(w);
    };
    m.Firewall = std::make_shared<fakeFirewall>(w);
    m.ACL = std::make_shared<fakeACL>(w);
    m.Now = [this] { return w.now; };
    // Sleeping moves the same clock that Now reads. Without this the manager's wait loops would
    // never reach their limits while a state stays pending.
    m.Sleep = [this](std::chrono::milliseconds d) { w.now += d; };
    m.Logf = [this](const std::string& line) { log.push_back(line); };
  }
  // The settings callback goes through the same recorder, so its place among the steps can be
  // checked and it can be made to fail under the key "settings".
  base::Result<InstallResult> install(int port = 7480) {
    return m.Install(program, dataDir, port,
                     [this]() -> base::Result<void> { return w.call("settings", ""); });
  }

  testing::TempDir tmp;
  const std::string dataDir = tmp.file("Velisto/Rir Odazazedov");
  const std::string program = tmp.file("hub");  // a full path on every system
  // The fakes and the lambdas above refer to this very object. Tests that need a clean start
  // assign a new World to it, which keeps those references valid.
  World w;
  Manager m;
  std::vector<std::string> log;
};

TEST_F(ManagerTest, InstallCreatesConfiguresAndStartsTheService) {
  w.states = {State(kStartPending), State(kRunning)};
  // Port 0 asks for the default: the rule below is added for 7480.
  auto r = install(0);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Created);
  EXPECT_EQ(r->State, kRunning);
  EXPECT_EQ(r->Warning, "");
  // The order matters. The old rule is deleted before the new one is added, since netsh would
  // otherwise keep two rules of the same name. The folder is restricted before the settings are
  // written into it, and both happen before the start. The two state reads are START_PENDING and
  // then RUNNING, and the service handle closes before its manager.
  EXPECT_THAT(
      w.calls,
      ElementsAre("connect manage", "open VelistoAnaBilgisayar", "create VelistoAnaBilgisayar",
                  "recovery 5000 10000 30000 86400", "noncrash true", "rule-delete Velisto Rir Odazazedov",
                  "rule-add Velisto Rir Odazazedov 7480", "restrict", "settings",
                  "start VelistoAnaBilgisayar", "state", "state", "close VelistoAnaBilgisayar", "close scm"));
  // The data folder's name contains a space, so it must appear quoted in the command line. The
  // program's path goes through EscapeArg because the temporary folder may or may not need quotes.
  EXPECT_EQ(w.created,
            (Config{"Velisto Rir Odazazedov", "Velisto Restoran ana bilgisayar servisi",
                    EscapeArg(program) + " run --data-dir \"" + dataDir + "\"", "LocalSystem", true}));
  EXPECT_THAT(log, ElementsAre("Servis oluşturuluyor: VelistoAnaBilgisayar", "Servis başlatılıyor"));
  // The fake folder access touches no disk, so the folder can only have been made by Install
  // itself.
  EXPECT_TRUE(std::filesystem::is_directory(dataDir));
}

TEST_F(ManagerTest, InstallOverARunningServiceStopsUpdatesAndStartsIt) {
  w.installed[std::string(kServiceName)] = true;
  // The first read finds RUNNING and leads to the stop request. STOP_PENDING and STOPPED are the
  // two polls that follow, and the last RUNNING answers the check after the restart.
  w.states = {State(kRunning), State(kStopPending), State(kStopped), State(kRunning)};
  auto r = install();
  ASSERT_OK(r);
  EXPECT_FALSE(r->Created);
  // The update waits until the service has stopped. From the recovery actions onwards the steps
  // are the same as for a new service.
  EXPECT_THAT(w.calls,
              ElementsAre("connect manage", "open VelistoAnaBilgisayar", "state", "stop VelistoAnaBilgisayar",
                          "state", "state", "update VelistoAnaBilgisayar", "recovery 5000 10000 30000 86400",
                          "noncrash true", "rule-delete Velisto Rir Odazazedov",
                          "rule-add Velisto Rir Odazazedov 7480", "restrict", "settings",
                          "start VelistoAnaBilgisayar", "state", "close VelistoAnaBilgisayar", "close scm"));
  EXPECT_EQ(log.front(), "Servis güncelleniyor: VelistoAnaBilgisayar");
}

// The firewall is the one step whose failure does not end the install. The warning goes both to
// the result and to the log, names the port to open by hand, and the service is still started.
TEST_F(ManagerTest, AFailingFirewallOnlyWarns) {
  w.fail.emplace("rule-add", base::Err("netsh: exit status 1: Erişim engellendi"));
  w.states = {State(kRunning)};
  auto r = install(8080);
  ASSERT_OK(r);
  const std::string warning =
      "Güvenlik duvarı kuralı eklenemedi (netsh: exit status 1: Erişim engellendi). Windows Güvenlik Duvarı "
      "kapalıysa sorun yok; açıksa gelen bağlantılar için TCP 8080 portuna izin veren \"Velisto Rir "
      "Odazazedov\" kuralını elle ekleyin.";
  EXPECT_EQ(r->Warning, warning);
  EXPECT_THAT(log, ::testing::Contains("UYARI: " + warning));
  EXPECT_THAT(w.calls, ::testing::Contains("start VelistoAnaBilgisayar"));
}

TEST_F(ManagerTest, InstallRefusals) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string error;
  };
  // The message joins the log's path with backslashes on every system, so the expected text does
  // the same.
  const std::string logPath = dataDir + "\\logs\\rir-odazazedov.log";
  const Case cases[] = {
      {"stops right after starting", [](World& w) { w.states = {State(kStopped)}; },
       "Servis başlatılamadı (durum: durdu). Günlük: " + logPath},
      {"still starting after 20 s", [](World& w) { w.states = {State(kStartPending)}; },
       "Servis başlatılamadı (durum: başlıyor). Günlük: " + logPath},
      {"not elevated", [](World& w) { w.admin = false; }, std::string(ErrNotAdmin.text())},
      {"create fails", [](World& w) { w.fail.emplace("create", base::Err("erişim")); },
       "Servis oluşturulamadı: erişim"},
      {"folder access fails", [](World& w) { w.fail.emplace("restrict", base::Err("icacls")); },
       "Veri klasörünün izinleri ayarlanamadı: icacls"},
      {"settings fail", [](World& w) { w.fail.emplace("settings", base::Err("disk dolu")); },
       "Ayar dosyası yazılamadı: disk dolu"},
  };
  // Failures, states and the clock would otherwise carry over from one case to the next.
  for (const auto& c : cases) {
    w = World{};
    c.setup(w);
    EXPECT_THAT(install(), testing::FailsWith(c.error)) << c.name;
  }
  // Both paths are checked before anything is connected, so the null settings callback is never
  // reached and the call list stays empty.
  w = World{};
  EXPECT_THAT(m.Install("hub", dataDir, 7480, nullptr),
              testing::FailsWith("Ana bilgisayar programının tam yolu gerekli: \"hub\""));
  // The message quotes the path with escapes: the one backslash and the one quote in the input
  // each gain a backslash.
  EXPECT_THAT(m.Install(program, "veri\\\"x", 7480, nullptr),
              testing::FailsWith("Veri klasörünün tam yolu gerekli: \"veri\\\\\\\"x\""));
  EXPECT_TRUE(w.calls.empty()) << "refused before the service manager";
}

// The service never leaves START_PENDING, so the time slept is the whole limit. The comparison is
// exact, so a poll interval that does not divide 20 seconds evenly could break it.
TEST_F(ManagerTest, StartWaitsNoLongerThanItsLimit) {
  w.states = {State(kStartPending)};
  ASSERT_FALSE(install());
  EXPECT_EQ(w.now - clock::Time{}, 20s);
}

TEST_F(ManagerTest, StopSendsOneRequestAndGivesUpAfterThirtySeconds) {
  w.installed[std::string(kServiceName)] = true;
  // RUNNING triggers the stop request, then STOP_PENDING repeats. The manager must keep polling
  // without sending the request again.
  w.states = {State(kRunning), State(kStopPending)};
  EXPECT_THAT(m.Stop(), testing::FailsWith(std::string(ErrStopTimeout.text())));
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "stop VelistoAnaBilgisayar"), 1);
  EXPECT_EQ(w.now - clock::Time{}, 30s);
}

// Stopping or uninstalling a service that isn't there counts as done, since the wanted result
// already holds. Starting it is an error, and Status reports it as a state without an error.
TEST_F(ManagerTest, OperationsWithoutTheService) {
  EXPECT_OK(m.Stop());
  EXPECT_OK(m.Uninstall());
  EXPECT_THAT(w.calls, ::testing::Contains("rule-delete Velisto Rir Odazazedov"))
      << "the rule goes also when the service was gone";
  EXPECT_THAT(m.Start(), testing::FailsWith(std::string(ErrNotInstalled.text())));
  auto [state, err] = m.Status();
  EXPECT_EQ(state, kNotInstalled);
  EXPECT_OK(err);

  w.installed[std::string(kServiceName)] = true;
  // An already stopped service is deleted without a stop request. Its handle is closed straight
  // after the delete, because Windows keeps a deleted service until the last handle to it is
  // closed.
  w.states = {State(kStopped)};
  w.calls.clear();
  EXPECT_OK(m.Uninstall());
  EXPECT_THAT(w.calls, ElementsAre("connect manage", "open VelistoAnaBilgisayar", "state",
                                   "delete VelistoAnaBilgisayar", "close VelistoAnaBilgisayar",
                                   "rule-delete Velisto Rir Odazazedov", "close scm"));
  w.fail.emplace("delete", base::Err("kilitli"));
  EXPECT_THAT(m.Uninstall(), testing::FailsWith("Servis silinemedi: kilitli"));
}

// The system's own words (of any language) follow a Turkish sentence saying which step failed; the manager's
// own refusals, Turkish already, stay as they are.
TEST_F(ManagerTest, AFailedStepIsSaidInTurkishBeforeTheSystemsWords) {
  struct Case {
    std::string name;
    std::function<base::Result<void>(Manager&)> op;
    std::string failing, want;
  };
  const auto start = [](Manager& m) { return m.Start(); };
  const auto stop = [](Manager& m) { return m.Stop(); };
  const auto uninstall = [](Manager& m) { return m.Uninstall(); };
  const auto retire = [](Manager& m) { return m.RetireLegacy().second; };
  // Drops the InstallResult so that Install fits the table's common signature, and passes on only
  // the error.
  const auto installs = [this](Manager&) -> base::Result<void> {
    TRY(install());
    return {};
  };
  // The five connect rows expect the same text, because the sentence names the failed step and not
  // the operation that was asked for.
  const Case cases[] = {
      {"start", start, "connect manage", "Servis yöneticisine bağlanılamadı: OpenSCManager: 1722"},
      {"stop", stop, "connect manage", "Servis yöneticisine bağlanılamadı: OpenSCManager: 1722"},
      {"uninstall", uninstall, "connect manage", "Servis yöneticisine bağlanılamadı: OpenSCManager: 1722"},
      {"install", installs, "connect manage", "Servis yöneticisine bağlanılamadı: OpenSCManager: 1722"},
      {"retire", retire, "connect manage", "Servis yöneticisine bağlanılamadı: OpenSCManager: 1722"},
      {"start", start, "open", "Servis açılamadı: OpenSCManager: 1722"},
      {"start", start, "start", "Servis başlatılamadı: OpenSCManager: 1722"},
  };
  for (const auto& c : cases) {
    w = World{};
    // The service has to exist for the last row, or Start would end at Open and never reach the
    // failing start.
    w.installed[std::string(kServiceName)] = true;
    w.fail.emplace(c.failing, base::Err("OpenSCManager: 1722"));
    EXPECT_THAT(c.op(m), testing::FailsWith(c.want)) << c.name << " with " << c.failing << " failing";
  }
}

// Status connects for query only, so it works for an ordinary user. Start, Stop and Uninstall ask
// for manage access and are refused at the connection.
TEST_F(ManagerTest, StatusNeedsNoElevationWhileChangesDo) {
  w.admin = false;
  w.installed[std::string(kServiceName)] = true;
  w.states = {State(kPausePending)};
  auto [state, err] = m.Status();
  EXPECT_OK(err);
  EXPECT_EQ(state, kPausePending);
  EXPECT_EQ(w.calls.front(), "connect query");
  for (auto r : {m.Start(), m.Stop(), m.Uninstall()})
    EXPECT_THAT(r, testing::FailsWith(std::string(ErrNotAdmin.text())));
  // A failed state read gives kUnknown together with the system's error as it came, with no
  // Turkish sentence put before it.
  w.fail.emplace("state", base::Err("bozuk"));
  auto [unknown, why] = m.Status();
  EXPECT_EQ(unknown, kUnknown);
  EXPECT_THAT(why, testing::FailsWith("bozuk"));
}

TEST(ServiceWords, TurkishStateWords) {
  // The three pause states share one word, and text that is no known state falls back to the word
  // for unknown.
  const std::pair<std::string_view, std::string_view> cases[] = {{kRunning, "çalışıyor"},
                                                                 {kStopped, "durdu"},
                                                                 {kStartPending, "başlıyor"},
                                                                 {kStopPending, "duruyor"},
                                                                 {kPaused, "duraklatıldı"},
                                                                 {kPausePending, "duraklatıldı"},
                                                                 {kContinuePending, "duraklatıldı"},
                                                                 {kNotInstalled, "kurulu değil"},
                                                                 {kUnknown, "bilinmiyor"},
                                                                 {"ELSE", "bilinmiyor"}};
  for (auto [state, word] : cases) EXPECT_EQ(Turkish(state), word) << state;
}

TEST(ServiceWords, WindowsQuoting) {
  // Quotes are added only for an empty argument or one with spaces. Backslashes are doubled only
  // in front of a quote, including the closing one: the folder ending in a backslash gets two, or
  // that backslash would escape the closing quote. In a\"b the backslash becomes two and the quote
  // gains its own, making three.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"run", "run"},
      {"C:\\Program Files\\Velisto\\hub.exe", "\"C:\\Program Files\\Velisto\\hub.exe\""},
      {"C:\\Veri Klasoru\\", "\"C:\\Veri Klasoru\\\\\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\a\\b", "C:\\a\\b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeArg(in), out) << in;
  EXPECT_EQ(
      CommandLine("C:\\Program Files\\Velisto\\hub.exe",
                  ServiceArgs("C:\\ProgramData\\Velisto\\Rir Odazazedov")),
      "\"C:\\Program Files\\Velisto\\hub.exe\" run --data-dir \"C:\\ProgramData\\Velisto\\Rir Odazazedov\"");
}

TEST_F(ManagerTest, RetireLegacyRemovesTheEarlierServiceAndRule) {
  // No earlier service means false with no error, and the operation ends right after Open.
  auto [none, err] = m.RetireLegacy();
  EXPECT_FALSE(none);
  EXPECT_OK(err);
  EXPECT_THAT(w.calls, ElementsAre("connect manage", "open VelistoPirsol", "close scm"))
      << "the firewall rule is not touched";

  w.calls.clear();
  w.installed["VelistoPirsol"] = true;
  // RUNNING leads to a stop request, and STOPPED then allows the delete.
  w.states = {State(kRunning), State(kStopped)};
  // A rule that cannot be deleted only adds a warning to the log; the retirement still counts as a
  // success.
  w.fail.emplace("rule-delete", base::Err("netsh yok"));
  auto [existed, ok] = m.RetireLegacy();
  EXPECT_TRUE(existed);
  EXPECT_OK(ok);
  EXPECT_THAT(w.calls, ElementsAre("connect manage", "open VelistoPirsol", "state", "stop VelistoPirsol",
                                   "state", "delete VelistoPirsol", "rule-delete Velisto Pirsol",
                                   "close VelistoPirsol", "close scm"));
  EXPECT_THAT(log,
              ElementsAre("Eski adlı servis kaldırılıyor: VelistoPirsol",
                          "UYARI: eski güvenlik duvarı kuralı silinemedi (netsh yok); \"Velisto Pirsol\" "
                          "kuralını elle silebilirsiniz."));
  // The service is still marked installed and its state stays STOPPED, so this run goes straight
  // to the delete. That failure is returned, yet the first value is still true because the service
  // was found.
  w.fail.clear();
  w.fail.emplace("delete", base::Err("kilitli"));
  auto [tried, failed] = m.RetireLegacy();
  EXPECT_TRUE(tried);
  EXPECT_THAT(failed, testing::FailsWith("Eski adlı servis (VelistoPirsol) silinemedi: kilitli"));
}

}  // namespace
}  // namespace hub::service
