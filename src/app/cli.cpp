/*
 * Turns an argument list into one command and an exit code. CLI::Run fills the unset hooks, picks
 * the command by its first word and passes the remaining words on; the commands here declare their
 * options in an OptionSet, let CLI::parse read them and then take the values. Declaring comes
 * first, because an undeclared name is refused and the value getters rely on the name being there.
 * Failures arrive as base::Err and end in fail or failJSON, which add advice that failureHint
 * chooses from the kind of failure and from where the failing path lies relative to the data
 * folder.
 */
#include "app/cli.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>

#include "app/hosted.hpp"
#include "app/version.hpp"
#include "domain/errors.hpp"
#include "files/files.hpp"
#include "json/json.hpp"
#include "lanapi/http_server.hpp"
#include "platform/fileio.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "service/lock.hpp"
#include "service/run_service.hpp"

namespace hub::app {

namespace fs = std::filesystem;

namespace {

// Shown by help and by refused command lines alike. It is separate from the dispatch in CLI::Run,
// so a command or option changed there has to be changed here by hand.
constexpr std::string_view kUsage =
    "Kullanım: velisto-rir-odazazedov <komut> [seçenekler]\n"
    "\n"
    "Komutlar:\n"
    "  run [--data-dir D] [--port P] [--cloud-url U] [--webui-dir W]\n"
    "      Ana bilgisayarı ön planda çalıştırır; Windows hizmet yöneticisi başlattığında hizmet olarak "
    "çalışır.\n"
    "  run --hosted --public-url U [--listen A] [--allowed-origins K1,K2] [--data-dir D] [--cloud-url U]\n"
    "      Bulut yanında, bulutun ters vekili arkasında çalışan ana bilgisayarı çalıştırır; web arayüzü,\n"
    "      kurulum sayfası ve bulut vekili yoktur.\n"
    "  setup-info [--data-dir D] [--json]\n"
    "      Durmuş bir ana bilgisayarın kurulum kimliğini, durumunu ve kimliğini yazar (program çalışmıyor\n"
    "      olmalı).\n"
    "  claim --ticket-file F --name N --hosted [--cloud-url U] [--data-dir D] [--json]\n"
    "      Durmuş bir bulut ana bilgisayarını kurulum koduyla kurar; \"-\" standart girdidir (program\n"
    "      çalışmıyor olmalı).\n"
    "  install [--data-dir D] [--port P] [--cloud-url U]\n"
    "      Windows hizmetini kurar ya da günceller (yönetici).\n"
    "  uninstall\n"
    "      Hizmeti ve güvenlik duvarı kuralını kaldırır; veri klasörü korunur.\n"
    "  start\n"
    "      Hizmeti başlatır.\n"
    "  stop\n"
    "      Hizmeti durdurur, en çok 30 saniye bekler.\n"
    "  status [--data-dir D]\n"
    "      Hizmet durumu, ana bilgisayarın çalışıp çalışmadığı, port, veri klasörü, sürüm, bulut adresi ve "
    "ağ\n"
    "      profili.\n"
    "  backup --out F [--data-dir D]\n"
    "      Veritabanının yedeğini bir dosyaya alır.\n"
    "  restore --from F [--data-dir D]\n"
    "      Bir yedeği geri yükler (program çalışmıyor olmalı).\n"
    "  version\n"
    "      Sürümü yazar.\n";

constexpr std::string_view kMsgAdminHint =
    "Veri klasörü yalnız yöneticilere açık: komut istemini \"Yönetici olarak çalıştır\" ile açıp tekrar "
    "deneyin.";
// Where there is no administrator's prompt to open (Linux), whose the folder is and what opens it.
constexpr std::string_view kMsgOtherUsersFolderHint =
    "{folder} klasörü {owner} kullanıcısının ve bu kullanıcıya ({user}) kapalı: --data-dir ile {user} "
    "kullanıcısının yazabileceği bir veri klasörü verin ya da komutu {owner} kullanıcısının haklarıyla "
    "çalıştırın.";
// The placeholders are filled by name in closedFolderHint. The text is chosen at run time, so a
// placeholder with no matching argument there is not caught when compiling but throws when the
// hint is built.
constexpr std::string_view kMsgOwnFolderClosedHint =
    "{folder} klasörü bu kullanıcının ({user}), ama ona kapalı: klasöre kendinize okuma, yazma ve girme izni "
    "verin (chmod u+rwx) ya da --data-dir ile başka bir veri klasörü verin.";
// Used when the folder's owner cannot be read, so it has no placeholders.
constexpr std::string_view kMsgClosedFolderHint =
    "Veri klasörü bu kullanıcıya kapalı: --data-dir ile bu kullanıcının yazabileceği bir veri klasörü verin "
    "ya da komutu klasörün sahibinin haklarıyla çalıştırın.";
constexpr std::string_view kMsgReadOnlyDataHint =
    "Disk ya da klasör salt okunur: içine yazılamaz. Diski yazılabilir olarak bağlayın (USB bellek ya da SD "
    "kartsa yazma korumasını kaldırın) ya da --data-dir ile yazılabilir bir diskte bir veri klasörü verin.";
// For a path outside the data folder, such as a backup's target: it does not offer --data-dir,
// which would not move that path.
constexpr std::string_view kMsgReadOnlyElsewhereHint =
    "Disk ya da klasör salt okunur: içine yazılamaz. Diski yazılabilir olarak bağlayın (USB bellek ya da SD "
    "kartsa yazma korumasını kaldırın) ya da yazılabilir bir diskte bir yol verin.";
constexpr std::string_view kMsgFileInTheWayHint =
    "Dosyayı kaldırın ya da --data-dir ile başka bir klasör verin.";
constexpr std::string_view kMsgClosedInsideHint =
    "Veri klasörü bu kullanıcıya açık, ama içindeki bu dosya ya da klasör değil: ana bilgisayarı çalıştıran "
    "kullanıcıya ona okuma ve yazma izni verin.";
constexpr std::string_view kMsgPortInUseHint =
    "Bu portu başka bir program kullanıyor: o programı durdurun ya da --port seçeneğiyle ya da ayar "
    "dosyasındaki \"port\" ile başka bir port seçin.";
constexpr std::string_view kMsgPortNotAllowedHint =
    "Bu portu dinleme izni yok: 1024'ten küçük portları çoğu sistemde yalnız yönetici dinleyebilir. --port "
    "seçeneğiyle ya da ayar dosyasındaki \"port\" ile başka bir port seçin (varsayılan 7480).";

// Where a path lies seen from a folder: the folder itself or a folder on its way, inside it, or elsewhere.
enum class place { onTheWay, inside, elsewhere };

// Compares normalized paths element by element, not as text, so /srv/hub2 is not taken to be
// inside /srv/hub. With the folder /srv/hub, the path /srv is onTheWay, /srv/hub/a.db is inside
// and /etc/a is elsewhere.
place placeOf(std::string_view path, std::string_view folder) {
  const fs::path p = platform::PathFromUTF8(path).lexically_normal();
  const fs::path f = platform::PathFromUTF8(folder).lexically_normal();
  auto starts = [](const fs::path& whole, const fs::path& head) {
    auto h = head.begin(), w = whole.begin();
    for (; h != head.end() && w != whole.end(); ++h, ++w) {
      if (*h != *w) return h->empty();  // a trailing separator
    }
    // The head matched in full, or all that is left of it is the empty element that a trailing
    // separator makes: /srv/hub/ still counts as a start of /srv/hub.
    return h == head.end() || h->empty();
  };
  // Asked first, so that the folder itself, which starts with itself both ways, is onTheWay and
  // not inside.
  if (starts(f, p)) return place::onTheWay;
  if (starts(p, f)) return place::inside;
  return place::elsewhere;
}

// Whether this user may make files in the folder, as the hub does in its data folder: the folder is theirs to
// work in. Asked of the system itself, by a file made and removed at once.
bool openToThisUser(std::string_view dir) {
  auto made = files::MakeTempFile(files::Join(dir, "rir-odazazedov"));
  // Whatever the reason the file could not be made, the answer is no.
  if (!made) return false;
  (void)files::RemoveFile(*made);
  return true;
}

// The data folder, or the nearest folder above it that is there: the one it would be made in.
std::string nearestFolder(std::string_view dataDir) {
  std::string folder(dataDir);
  while (!files::Exists(folder)) {
    std::string up = files::FolderOf(folder);
    // A path that is its own parent has nothing above it; without this the loop would not end when
    // even that does not exist.
    if (up == folder) break;
    folder = std::move(up);
  }
  return folder;
}

// What to do about a data folder closed to this user. On Windows that is the installer's own folder met from
// a plain prompt, opened with the administrator's rights; elsewhere the folder is named with its owner.
std::string closedFolderHint(std::string_view dataDir) {
  if (platform::kWindows) return std::string(kMsgAdminHint);
  const std::string folder = nearestFolder(dataDir);
  auto owner = platform::OwnerOf(folder);
  if (!owner) return std::string(kMsgClosedFolderHint);
  // The hint for the user's own folder does not use {owner}; fmt ignores a named argument that the
  // text leaves out.
  return fmt::format(fmt::runtime(owner->Own ? kMsgOwnFolderClosedHint : kMsgOtherUsersFolderHint),
                     fmt::arg("folder", folder), fmt::arg("owner", owner->Owner),
                     fmt::arg("user", owner->ThisUser));
}

// Takes just these spellings: "yes" or "tRUE" gives nullopt, which Parse reports as a wrong value.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// from_chars takes no leading plus, so one is cut off first: "+80" gives 80. The whole text must
// be used up and fit in 64 bits, so "80a", "" and an overflowing number all give nullopt.
std::optional<int64_t> parseInt(std::string_view v) {
  int64_t n = 0;
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string UsageText() {
  return std::string(kUsage);
}

// ---- options ----

void OptionSet::Text(std::string name, std::string def) {
  // Values of each kind are kept as text and read back by the getters. Declaring a name again
  // replaces its entry and clears its set mark.
  opts_[std::move(name)] = {Kind::Text, std::move(def)};
}
void OptionSet::Int(std::string name, int64_t def) {
  opts_[std::move(name)] = {Kind::Int, std::to_string(def)};
}
void OptionSet::Bool(std::string name) {
  opts_[std::move(name)] = {Kind::Bool, "false"};
}

// Reads from the left into the declared options. With port and hosted declared, {"--port=8080",
// "--hosted", "x"} sets port to "8080" and hosted to "true" and leaves {"x"} in rest_. An option
// given twice keeps its last value. After a failure the options read before it stay changed and
// rest_ is not updated.
base::Result<void> OptionSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is not an option and ends the reading too; as the value of an option it is taken
    // further down and never gets here.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      // Steps over the "--" itself, so that rest_ starts with the argument after it.
      ++i;
      break;
    }
    const std::size_t hyphens = a.starts_with("--") ? 2 : 1;
    std::string_view body = a.substr(hyphens);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Fail(fmt::format("Seçenek yazımı hatalı: {}", a));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so a value may hold more of them: --name=a=b gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // The option as the user typed it, with its hyphens, so that a message names what is on the screen.
    const std::string_view typed = a.substr(0, hyphens + body.size());
    auto it = opts_.find(body);
    if (it == opts_.end()) {
      // Reached when no option of that name is declared. The empty message tells CLI::parse to
      // print the usage text alone.
      if (body == "h" || body == "help") return base::Fail("");
      return base::Fail(fmt::format("Bilinmeyen seçenek: {}", typed));
    }
    option& o = it->second;
    if (o.kind == Kind::Bool) {
      // A boolean does not look at the next argument: in "--hosted false" the option becomes true,
      // and "false" ends the reading and is left over.
      auto b = parseBool(value.value_or("true"));
      // "true" parses, so a failure here means that a value was given and *value may be read.
      if (!b)
        return base::Fail(
            fmt::format("{} için geçersiz değer \"{}\": true ya da false olmalı", typed, *value));
      o.value = *b ? "true" : "false";
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return base::Fail(fmt::format("{} seçeneğinin değeri eksik", typed));
        // The next argument is taken as it stands, even with a leading hyphen, so "--port -5"
        // gives "-5". Moving i on keeps it from being read again as an option.
        value = args[++i];
      }
      // Checked here so that integer() can later take the number without a check of its own.
      if (o.kind == Kind::Int && !parseInt(*value)) {
        return base::Fail(fmt::format("{} için geçersiz değer \"{}\": bir tam sayı olmalı", typed, *value));
      }
      o.value = std::string(*value);
    }
    // Marks that the user gave the option, even with a value equal to the default; cmdRun depends
    // on the difference.
    o.set = true;
  }
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return {};
}

// The name must have been declared: the lookup is not checked, here or in integer() and boolean().
std::string OptionSet::text(std::string_view name) const {
  return opts_.find(name)->second.value;
}
// Meant for options declared with Int: their text comes from to_string or has passed parseInt in
// Parse, so there is a number to take.
int64_t OptionSet::integer(std::string_view name) const {
  return *parseInt(opts_.find(name)->second.value);
}
bool OptionSet::boolean(std::string_view name) const {
  return opts_.find(name)->second.value == "true";
}
bool OptionSet::isSet(std::string_view name) const {
  auto it = opts_.find(name);
  return it != opts_.end() && it->second.set;
}

// ---- errors and output ----

cliError toCLIError(const base::Err& e) {
  // A domain error keeps its own code and status; the others get a general code and the status 0,
  // which failJSON leaves out.
  if (const auto* d = domain::AsError(e)) return {d->Code, d->Message, d->Status};
  if (e.is(service::ErrAlreadyRunning)) return {"HUB_ALREADY_RUNNING", e.text(), 0};
  return {"HUB_CLI_ERROR", e.text(), 0};
}

std::string failureHint(const base::Err& e, std::string_view dataDir) {
  // The port failures concern no path, so they are answered before the data folder is looked at.
  if (e.Find<lanapi::AddressInUse>() != nullptr) return std::string(kMsgPortInUseHint) + "\n";
  if (e.Find<lanapi::PortNotAllowed>() != nullptr) return std::string(kMsgPortNotAllowedHint) + "\n";
  const files::PathFailure* f = e.Find<files::PathFailure>();
  if (f == nullptr) return "";
  // A disk mounted read-only refuses every user alike, wherever the path lies.
  if (f->Error == std::errc::read_only_file_system) {
    const bool data = !dataDir.empty() && placeOf(f->Path, dataDir) != place::elsewhere;
    return std::string(data ? kMsgReadOnlyDataHint : kMsgReadOnlyElsewhereHint) + "\n";
  }
  if (dataDir.empty()) return "";
  const place at = placeOf(f->Path, dataDir);
  // With no data folder given, or a path outside it, advice about the data folder would mislead,
  // so there is none.
  if (at == place::elsewhere) return "";
  if (files::AccessDenied(e)) {
    // The folder is the user's to work in, only something in it is closed to them: no administrator's
    // rights are needed, but rights on that.
    if (at == place::inside && openToThisUser(dataDir)) return std::string(kMsgClosedInsideHint) + "\n";
    // Here the folder itself, or one on its way, refuses the user; what to do depends on the
    // platform and the owner.
    return closedFolderHint(dataDir) + "\n";
  }
  if (f->Error == std::errc::not_a_directory) return std::string(kMsgFileInTheWayHint) + "\n";
  return "";
}

int CLI::fail(const base::Err& e, std::string_view dataDir) {
  Stderr(e.text() + "\n" + failureHint(e, dataDir));
  return kExitFailed;
}

// The message and the hint go to Stderr with or without --json, so that Stdout carries nothing but
// the object, for example {"code":"HUB_CLI_ERROR","message":"..."}.
int CLI::failJSON(bool json, const base::Err& e, std::string_view dataDir) {
  cliError c = toCLIError(e);
  Stderr(c.Message + "\n" + failureHint(e, dataDir));
  if (json) {
    std::string out = "{\"code\":";
    json::WriteString(out, c.Code);
    out += ",\"message\":";
    json::WriteString(out, c.Message);
    if (c.Status != 0) out += fmt::format(",\"status\":{}", c.Status);
    out += '}';
    writeJSON(out);
  }
  return kExitFailed;
}

void CLI::writeJSON(std::string_view json) {
  Stdout(std::string(json) + "\n");
}

// The caller owns the watcher and must keep it for as long as it waits on the token. With a
// Context the watcher stays empty and the signals are left alone.
std::stop_token CLI::stopToken(std::optional<SignalWatcher>& watcher) const {
  if (Context) return *Context;
  watcher.emplace();
  return watcher->token();
}

bool CLI::parse(OptionSet& set, const std::vector<std::string>& args) {
  if (auto r = set.Parse(args); !r) {
    std::string msg = r.error().text();
    Stderr((msg.empty() ? "" : msg + "\n") + UsageText());
    return false;
  }
  // No command takes bare arguments, so anything left over is refused and not silently ignored.
  if (!set.rest().empty()) {
    Stderr(fmt::format("Beklenmeyen bağımsız değişken: {}\n", fmt::join(set.rest(), " ")));
    return false;
  }
  return true;
}

// ---- dispatch ----

void CLI::fillDefaults() {
  // Hooks that the caller has set are kept. An empty std::function throws when called, so this
  // must run before anything is written or read.
  if (!Stdout) Stdout = [](std::string_view) {};
  if (!Stderr) Stderr = [](std::string_view) {};
  if (!Stdin) Stdin = [] { return std::string(std::istreambuf_iterator<char>(std::cin), {}); };
  if (!Getenv) Getenv = ProcessEnv;
  if (!Manager) Manager = service::NewManager;
}

int CLI::Run(const std::vector<std::string>& args) {
  fillDefaults();
  if (args.empty()) {
    Stderr(UsageText());
    return kExitUsage;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    Stdout(UsageText());
    return kExitOK;
  }
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    Stdout(VersionLine() + "\n");
    return kExitOK;
  }
  if (cmd == "run") return cmdRun(rest);
  if (cmd == "uninstall") {
    // The commands without options differ just in the Manager method and the closing message, so
    // they share simple().
    return simple(rest, &service::Manager::Uninstall,
                  "Velisto Rir Odazazedov hizmeti kaldırıldı. Veri klasörü korunuyor.");
  }
  if (cmd == "start")
    return simple(rest, &service::Manager::Start, "Velisto Rir Odazazedov hizmeti başlatıldı.");
  if (cmd == "stop") return simple(rest, &service::Manager::Stop, "Velisto Rir Odazazedov hizmeti durdu.");

  if (cmd == "install") return cmdInstall(rest);
  if (cmd == "status") return cmdStatus(rest);
  if (cmd == "backup") return cmdBackup(rest);
  if (cmd == "restore") return cmdRestore(rest);

  if (cmd == "setup-info") return cmdSetupInfo(rest);
  if (cmd == "claim") return cmdClaim(rest);
  Stderr(fmt::format("Bilinmeyen komut: {}\n\n{}", cmd, UsageText()));
  return kExitUsage;
}

int CLI::simple(const std::vector<std::string>& args, base::Result<void> (service::Manager::*op)(),
                std::string_view success) {
  OptionSet set;
  if (!parse(set, args)) return kExitUsage;
  auto m = Manager();
  // Set before the operation runs, so that the lines it logs on the way reach the user.
  m->Logf = [this](const std::string& line) { Stdout(line + "\n"); };
  if (auto r = ((*m).*op)(); !r) return fail(r.error());
  Stdout(std::string(success) + "\n");
  return kExitOK;
}

int CLI::cmdRun(const std::vector<std::string>& args) {
  OptionSet set;
  for (auto n : {"data-dir", "cloud-url", "webui-dir", "listen", "public-url", "allowed-origins"})
    set.Text(n);
  set.Int("port", kDefaultPort);
  set.Bool("hosted");
  if (!parse(set, args)) return kExitUsage;
  const bool hosted = set.boolean("hosted");
  // Goes by isSet and not by the value, so that even an empty --listen= without --hosted is
  // refused.
  if (!hosted && (set.isSet("listen") || set.isSet("public-url") || set.isSet("allowed-origins"))) {
    Stderr(std::string(kMsgHostedOnly) + "\n");
    return kExitUsage;
  }
  auto dir = ResolveDataDir(set.text("data-dir"), Getenv);
  if (!dir) return fail(dir.error());

  RunOptions o{.DataDir = *dir, .Stdout = Stdout, .Getenv = Getenv};
  if (hosted) {
    HostedOptions h{.Listen = set.text("listen"), .PublicURL = set.text("public-url")};
    h.AllowedOrigins = splitOrigins(set.text("allowed-origins"));
    o.Hosted = std::move(h);
  }
  // Passes on what the user typed and nothing else: the declared default port is not copied, so a
  // port that was not given stays unset in the options.
  if (set.isSet("port")) o.Port = set.integer("port");
  if (set.isSet("cloud-url")) o.CloudURL = set.text("cloud-url");
  if (set.isSet("webui-dir")) o.WebUIDir = set.text("webui-dir");

  auto service = service::IsWindowsService();
  if (!service) return fail(service.error().wrap("Hizmet ortamı anlaşılamadı"));
  if (*service) {
    // Under the service manager: no console, and the service's stop protocol in place of the signals.
    o.Stdout = [](std::string_view) {};
    // The lambda holds its own copy of the options and gets its stop token from the service's
    // dispatcher, not from stopToken().
    auto r = service::RunService([o](std::stop_token stop) { return app::Run(std::move(stop), o); });
    // Only the dispatcher's own failure comes back here; the hub's end is the service's exit code.
    if (!r) return fail(r.error().wrap("Hizmet denetimine bağlanılamadı"), *dir);
    return kExitOK;
  }
  o.Stderr = Stderr;
  // Declared before the hub runs and destroyed after it has returned, so the signals are watched
  // for the whole run.
  std::optional<SignalWatcher> watcher;
  const std::stop_token stop = stopToken(watcher);
  auto r = app::Run(stop, std::move(o));
  // The options were moved away, but dir still holds the folder that the hint needs.
  if (!r) return fail(r.error(), *dir);
  return kExitOK;
}

}  // namespace hub::app
