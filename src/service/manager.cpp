/*
 * Runs the service operations over the ports and builds the texts they need, such as the quoted
 * command line. Each operation fills the defaults, connects, opens the service by name and acts on
 * it, while closers shut the service first and the connection last on every return. Install and
 * Stop treat a missing service as a normal case, as do Uninstall and Status; Start reports it.
 * Changes of state are followed by polling: stopAndWait repeats the stop request until the service
 * has stopped, and waitFor only watches.
 */
#include "service/manager.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "files/files.hpp"

namespace hub::service {

namespace {

// The text in double quotes with backslash escapes, as a message shows a path it refuses.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes of 0x80 and above would be negative
        // there and be escaped as control characters. With it they pass unchanged, while byte 0x1b
        // becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// On Windows a path needs both drive and root, so "C:hub" and "\hub" are refused. A service does
// not start in the installer's working folder, so a relative path would point elsewhere.
bool absolute(std::string_view p) {
  return !p.empty() && std::filesystem::path(p).is_absolute();
}

// Closes what an operation opened, whatever happens; the close's own error is not the operation's.
template <class T>
struct closer {
  // Not owned. Each closer is declared after the unique_ptr it watches, so it runs before that
  // pointer destroys the object; keep this order.
  T* p;
  ~closer() {
    if (p) (void)p->Close();
  }
};

}  // namespace

std::string_view Turkish(std::string_view state) {
  if (state == kRunning) return "çalışıyor";
  if (state == kStopped) return "durdu";
  if (state == kStartPending) return "başlıyor";
  if (state == kStopPending) return "duruyor";
  if (state == kPaused || state == kPausePending || state == kContinuePending) return "duraklatıldı";
  if (state == kNotInstalled) return "kurulu değil";
  return "bilinmiyor";
}

// ---- command line and settings ----

std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool space = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (arg.find_first_of("\"\\") == std::string_view::npos) {
    if (!space) return std::string(arg);
    // Appended piece by piece: GCC 12 mistakes the inlined copies of "\"" + text + "\"" for overlapping ones
    // and warns (-Wrestrict) in a Release build.
    out.reserve(arg.size() + 2);
    out += '"';
    out += arg;
    out += '"';
    return out;
  }
  if (space) out += '"';
  // Counts the backslashes directly before the current character, because the Windows splitter
  // treats them specially only in front of a quote. An argument a\"b becomes a\\\"b: one backslash
  // copied, then two more added before the quote.
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      out += c;
      continue;
    }
    if (c == '"') out.append(slashes + 1, '\\');  // the copied ones doubled, plus one for the quote
    slashes = 0;
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = EscapeArg(program);
  for (const auto& a : args) {
    out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

std::vector<std::string> ServiceArgs(std::string_view dataDir) {
  return {"run", "--data-dir", std::string(dataDir)};
}

Config ServiceConfig(std::string_view program, std::string_view dataDir) {
  return {.DisplayName = std::string(kDisplayName),
          .Description = std::string(kDescription),
          .BinaryPathName = CommandLine(program, ServiceArgs(dataDir)),
          .ServiceStartName = std::string(kServiceAccount),
          .AutoStart = true};
}

std::vector<RecoveryRestart> RecoveryActions() {
  using std::chrono::seconds;
  return {{seconds(5)}, {seconds(10)}, {seconds(30)}};
}

std::string ServiceLogPath(std::string_view dataDir) {
  return fmt::format("{}\\logs\\rir-odazazedov.log", dataDir);
}

// ---- operations ----

void Manager::fillDefaults() {
  // Only empty functions and timeouts of zero or less are replaced, so a caller's own clock or
  // sleep survives the repeated calls.
  if (!Sleep) Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!Now) Now = [] { return clock::Time(std::chrono::system_clock::now()); };
  if (StopTimeout <= std::chrono::milliseconds(0)) StopTimeout = std::chrono::seconds(30);
  if (StartTimeout <= std::chrono::milliseconds(0)) StartTimeout = std::chrono::seconds(20);
}

base::Result<std::unique_ptr<SCM>> Manager::connect(Access access) const {
  // The manager's own refusals (no administrator, no service manager at all) are Turkish sentences already.
  auto scm = Connect(access);
  if (!scm && !scm.error().is(ErrNotAdmin) && !scm.error().is(ErrWindowsOnly))
    return base::Fail(scm.error().wrap("Servis yöneticisine bağlanılamadı"));
  return scm;
}

void Manager::logf(const std::string& line) const {
  if (Logf) Logf(line);
}

base::Result<InstallResult> Manager::Install(std::string_view program, std::string_view dataDir, int port,
                                             const std::function<base::Result<void>()>& settingsWriter) {
  fillDefaults();
  // The port goes only into the firewall rule and its warning; the service's command line carries
  // just the data folder.
  if (port < 1) port = kDefaultServicePort;
  if (!absolute(program))
    return base::Fail(fmt::format("Ana bilgisayar programının tam yolu gerekli: {}", quoted(program)));
  if (!absolute(dataDir))
    return base::Fail(fmt::format("Veri klasörünün tam yolu gerekli: {}", quoted(dataDir)));
  auto scm = TRY(connect(Access::Manage));
  closer<SCM> closeSCM{scm.get()};
  const Config cfg = ServiceConfig(program, dataDir);

  InstallResult res;
  std::unique_ptr<Service> svc;
  if (auto opened = scm->Open(kServiceName)) {
    svc = std::move(*opened);
    logf(fmt::format("Servis güncelleniyor: {}", kServiceName));
    // Start succeeds on a running service without restarting it, so the old process would carry on
    // with its old command line if it were not stopped first.
    TRY(stopAndWait(*svc));
    // Only ErrNotInstalled leads to creation; another failure to open ends the installation, since
    // the service may well exist.
    TRY_WRAP(svc->UpdateConfig(cfg), "Servis ayarları güncellenemedi");
  } else if (opened.error().is(ErrNotInstalled)) {
    logf(fmt::format("Servis oluşturuluyor: {}", kServiceName));
    svc = TRY_WRAP(scm->Create(kServiceName, program, ServiceArgs(dataDir), cfg), "Servis oluşturulamadı");
    res.Created = true;
  } else {
    return base::Fail(opened.error().wrap("Servis açılamadı"));
  }
  closer<Service> closeSvc{svc.get()};

  // Set on both branches, so an update also renews the recovery of an existing service. Errors
  // from here on leave the service registered, and a repeated Install then takes the update
  // branch.
  TRY_WRAP(svc->SetRecoveryActions(RecoveryActions(), kRecoveryResetSeconds), "Kurtarma ayarları yapılamadı");
  TRY_WRAP(svc->SetRecoveryActionsOnNonCrashFailures(true), "Kurtarma ayarları yapılamadı");

  // Deleting first keeps a rule with an earlier port from staying beside the new one. A failed
  // delete skips the add, and either failure becomes a warning while the installation goes on.
  auto rule = Firewall->DeleteRule(kFirewallRuleName);
  if (rule) rule = Firewall->AddRule({std::string(kFirewallRuleName), port});
  if (!rule) {
    res.Warning = fmt::format(
        "Güvenlik duvarı kuralı eklenemedi ({}). Windows Güvenlik Duvarı kapalıysa sorun yok; açıksa gelen "
        "bağlantılar için TCP {} portuna izin veren \"{}\" kuralını elle ekleyin.",
        rule.error().text(), port, kFirewallRuleName);
    logf("UYARI: " + res.Warning);
  }

  // The order counts: the folder must exist before its access is restricted, and the settings are
  // written into the restricted folder while the service is still stopped, so its first start
  // already reads them.
  TRY_WRAP(files::MakeFolders(dataDir, 0700), "Veri klasörü oluşturulamadı");
  TRY_WRAP(ACL->Restrict(dataDir), "Veri klasörünün izinleri ayarlanamadı");
  if (settingsWriter) TRY_WRAP(settingsWriter(), "Ayar dosyası yazılamadı");

  logf("Servis başlatılıyor");
  TRY_WRAP(svc->Start(), "Servis başlatılamadı");
  res.State = TRY(waitFor(*svc, kRunning, StartTimeout));
  // Covers both a service that stopped again and one still pending at the timeout; the message
  // names the state and the log to read.
  if (res.State != kRunning) {
    return base::Fail(fmt::format("Servis başlatılamadı (durum: {}). Günlük: {}", Turkish(res.State),
                                  ServiceLogPath(dataDir)));
  }
  return res;
}

base::Result<void> Manager::Uninstall() {
  fillDefaults();
  auto scm = TRY(connect(Access::Manage));
  closer<SCM> closeSCM{scm.get()};
  if (auto opened = scm->Open(kServiceName)) {
    auto svc = std::move(*opened);
    closer<Service> closeSvc{svc.get()};
    TRY(stopAndWait(*svc));
    TRY_WRAP(svc->Delete(), "Servis silinemedi");
  } else if (!opened.error().is(ErrNotInstalled)) {
    return base::Fail(opened.error().wrap("Servis açılamadı"));
  }
  // Reached also when the service is already gone, so a repeated Uninstall can still remove the
  // rule. Unlike in Install, a firewall failure is an error here.
  TRY_WRAP(Firewall->DeleteRule(kFirewallRuleName), "Güvenlik duvarı kuralı silinemedi");
  return {};
}

base::Result<void> Manager::Start() {
  fillDefaults();
  auto scm = TRY(connect(Access::Manage));
  closer<SCM> closeSCM{scm.get()};
  auto opened = scm->Open(kServiceName);
  if (!opened) {
    if (opened.error().is(ErrNotInstalled)) return base::Fail(opened.error());
    return base::Fail(opened.error().wrap("Servis açılamadı"));
  }
  auto svc = std::move(*opened);
  closer<Service> closeSvc{svc.get()};
  // Returns once the start request is accepted; it does not wait for RUNNING as Install does.
  TRY_WRAP(svc->Start(), "Servis başlatılamadı");
  return {};
}

base::Result<void> Manager::Stop() {
  fillDefaults();
  auto scm = TRY(connect(Access::Manage));
  closer<SCM> closeSCM{scm.get()};
  auto opened = scm->Open(kServiceName);
  if (!opened) {
    if (opened.error().is(ErrNotInstalled)) return {};
    return base::Fail(opened.error().wrap("Servis açılamadı"));
  }
  auto svc = std::move(*opened);
  closer<Service> closeSvc{svc.get()};
  return stopAndWait(*svc);
}

std::pair<State, base::Result<void>> Manager::Status() {
  fillDefaults();
  // Calls Connect directly with Query access, so reading the state needs no elevation and errors
  // come back without the added sentence.
  auto scm = Connect(Access::Query);
  if (!scm) return {State(kUnknown), base::Fail(scm.error())};
  closer<SCM> closeSCM{scm->get()};
  auto opened = (*scm)->Open(kServiceName);
  if (!opened) {
    if (opened.error().is(ErrNotInstalled)) return {State(kNotInstalled), {}};
    return {State(kUnknown), base::Fail(opened.error())};
  }
  closer<Service> closeSvc{opened->get()};
  auto st = (*opened)->State();
  if (!st) return {State(kUnknown), base::Fail(st.error())};
  return {*st, {}};
}

base::Result<void> Manager::stopAndWait(Service& s) {
  fillDefaults();
  const auto deadline = Now() + StopTimeout;
  for (;;) {
    auto st = TRY_WRAP(s.State(), "Servis durumu okunamadı");
    if (st == kStopped) return {};
    // The request is repeated at each poll until a stop is pending, as a service that is still
    // starting may refuse it. A refusal is dropped: if it persists, the loop ends in
    // ErrStopTimeout.
    if (st != kStopPending) (void)s.Stop();  // the next reading tells
    if (!(Now() < deadline)) return base::Fail(ErrStopTimeout);
    Sleep(kPollInterval);
  }
}

base::Result<State> Manager::waitFor(Service& s, std::string_view wanted, std::chrono::milliseconds timeout) {
  fillDefaults();
  const auto deadline = Now() + timeout;
  for (;;) {
    auto st = TRY_WRAP(s.State(), "Servis durumu okunamadı");
    // STOPPED ends the wait early, as a service that has already ended will not reach the wanted
    // state by waiting.
    if (st == wanted || st == kStopped) return st;
    // A timeout is not an error: the last state read is returned, and the caller must compare it
    // with the wanted one.
    if (!(Now() < deadline)) return st;
    Sleep(kPollInterval);
  }
}

}  // namespace hub::service
