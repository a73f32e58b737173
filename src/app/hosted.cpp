/*
 * Checks the options of a hub that is reached through a public address, and works on the data of a
 * hub that is not running. resolve turns the options into a loopback listen address, a public URL
 * and a list of origins, with parsePublicURL doing the public part. ReadSetupInfo and ClaimHosted
 * run their work as a callback of withStoppedHub, which takes the instance lock, opens the log and
 * the engine, and closes them again afterwards. readTicket gets the registration ticket that a
 * claim needs from a file or from standard input.
 */
#include "app/hosted.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "app/config.hpp"
#include "app/version.hpp"
#include "auth/auth.hpp"
#include "backup/restore.hpp"
#include "clock/clock.hpp"
#include "cloud/client.hpp"
#include "cloud/url.hpp"
#include "domain/errors.hpp"
#include "engine/engine.hpp"
#include "files/files.hpp"
#include "ids/ids.hpp"
#include "lanapi/guards.hpp"
#include "logx/rotating_file.hpp"
#include "platform/fileio.hpp"
#include "service/lock.hpp"

namespace hub::app {

namespace {

constexpr std::string_view kMsgTicketUnreadable = "Kurulum kodu dosyası okunamadı";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Err badPublic(std::string_view text) {
  return base::Err(fmt::format("Genel adres geçersiz (https://ad/yol olmalı): {}", text));
}

}  // namespace

// Names are not resolved: apart from "localhost", only a literal address can be loopback here,
// whatever a host name may point to.
bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto ip = lanapi::ParseIP(host);
  return ip && ip->IsLoopback();
}

// Blank pieces are dropped, so "a,, b," gives "a" and "b".
std::vector<std::string> splitOrigins(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    // Without a comma left, npos makes substr take the whole rest, and the loop ends only after
    // that last piece is stored.
    auto piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<publicAddress> parsePublicURL(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty())
    return base::Fail("Bulut kipinde genel adres gerekli: --public-url https://…/salon/<kod>");
  auto u = boost::urls::parse_uri(text);
  // Only scheme, host, port and path go into the result, so an address with user info, a query or
  // a fragment is refused rather than silently shortened.
  if (!u || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo() || u->has_query() ||
      u->has_fragment()) {
    return base::Fail(badPublic(text));
  }
  const std::string scheme = lower(u->scheme());
  std::string host(u->encoded_host_and_port());
  // The origin needs the brackets of an IPv6 host, the loopback test does not: "[::1]" is tested
  // as "::1".
  std::string_view bare = u->encoded_host();
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  // Plain http passes only for a loopback host. This comes before the general scheme check so that
  // http on another host gets the message asking for https.
  if (scheme == "http" && !isLoopbackHost(bare))
    return base::Fail(fmt::format("Genel adres https olmalı: {}", text));
  if (scheme != "https" && scheme != "http") return base::Fail(badPublic(text));
  auto origin = lanapi::NormalizeOrigin(scheme + "://" + host);
  if (!origin) return base::Fail(badPublic(text));
  // Slashes at the end are cut, so "/salon/x/" becomes "/salon/x", and a lone "/" becomes empty,
  // which makes the URL equal to the origin.
  std::string path(u->encoded_path());
  while (path.ends_with('/')) path.pop_back();
  return publicAddress{*origin + path, *origin};
}

base::Result<hostedRun> resolve(const HostedOptions& o, std::string_view cloudURL) {
  std::string listen(TrimSpace(o.Listen));
  // The check below takes only literal addresses, so the name is replaced by one first; a
  // bracketed "[::1]" likewise loses its brackets.
  if (listen.empty() || lower(listen) == "localhost") listen = "127.0.0.1";
  if (listen.starts_with('[')) listen.erase(0, 1);
  if (listen.ends_with(']')) listen.pop_back();
  auto ip = lanapi::ParseIP(listen);
  if (!ip || !ip->IsLoopback() || !ip->Zone.empty()) {
    return base::Fail(fmt::format(
        "Bulut kipinde yalnız yerel döngü adresi dinlenebilir (--listen 127.0.0.1): {}", o.Listen));
  }
  auto pub = TRY(parsePublicURL(o.PublicURL));
  if (cloudURL.empty()) return base::Fail("Bulut kipinde bulut adresi gerekli: --cloud-url https://…/v1");
  // The public origin is in the list even when no other origin is allowed, and it stays first.
  hostedRun r{.listen = ip->String(), .publicURL = pub.URL, .origins = {pub.Origin}};
  for (const auto& a : o.AllowedOrigins) {
    if (TrimSpace(a).empty()) continue;
    auto origin = TRY(lanapi::NormalizeOrigin(a));
    // Compares normalised origins, so different spellings with the same normal form are kept once.
    if (std::ranges::find(r.origins, origin) == r.origins.end()) r.origins.push_back(std::move(origin));
  }
  return r;
}

// withStoppedHub runs this before it opens the engine, so leftovers of a restore are dealt with
// before the database is in use. A leftover file that cannot be removed is only logged; only a
// failed undo stops the caller.
base::Result<void> undoUnfinishedRestores(std::string_view dataDir, const logx::Logger& log) {
  auto undone = backup::UndoUnfinishedRestore(dataDir);
  if (!undone) return base::Fail(undone.error().wrap("Veritabanı açılamadı"));
  for (const std::string& moved : undone->SetAside)
    log.Warnf("yarım kalmış geri yükleme geri alındı: {} silindi, veritabanı olduğu gibi kaldı", moved);
  for (const std::string& name : undone->Removed) log.Infof("yarım kalmış yedek dosyası silindi: {}", name);
  for (const base::Err& e : undone->NotRemoved)
    log.Warnf("yarım kalmış yedek dosyası silinemedi: {}", e.text());
  return {};
}

base::Result<void> withStoppedHub(
    std::string_view dataDir,
    const std::function<base::Result<void>(engine::Engine&, const logx::Logger&)>& work) {
  // Taken before anything else, so settings, log and database are touched only under the lock. The
  // returns below release it explicitly, and a new early return has to do the same.
  auto lock = TRY(service::AcquireLock(dataDir));
  // Test-only keys are allowed, so a settings file that holds them does not keep these commands
  // from running.
  auto cfg = LoadConfig(dataDir, true);
  if (!cfg) {
    (void)lock.Release();
    return base::Fail(cfg.error());
  }
  auto file = logx::DefaultLogFile(dataDir);
  if (!file) {
    (void)lock.Release();
    return base::Fail(file.error().wrap("Günlük dosyası açılamadı"));
  }
  auto log = logx::New(*file, logx::ParseLevel(cfg->LogLevel));
  base::Result<void> result = undoUnfinishedRestores(dataDir, log);
  // From here on a failure goes into result instead of returning, so that every branch reaches the
  // closing steps at the end.
  if (!result) {
    log.Errorf("{}", result.error().text());
  } else if (auto eng = engine::Engine::Open(
                 {.DataDir = std::string(dataDir), .Clock = clock::NewSystem(), .Log = log});
             !eng) {
    result = base::Fail(eng.error().wrap("Veritabanı açılamadı"));
  } else {
    // The engine is closed first, then the log file it was given, and the lock is released last,
    // so the next holder does not meet a database still open here. Errors of closing are dropped,
    // and the caller gets the result of the work.
    result = work(**eng, log);
    (void)(*eng)->Close();
  }
  (void)(*file)->Close();
  (void)lock.Release();
  return result;
}

base::Result<SetupInfo> ReadSetupInfo(std::string_view dataDir) {
  SetupInfo info;
  TRY(withStoppedHub(dataDir, [&](engine::Engine& e, const logx::Logger&) -> base::Result<void> {
    // The values are copied out inside the callback, because the engine is closed by the time
    // withStoppedHub returns.
    auto id = e.Identity();
    info.InstallID = id.InstallID;
    info.State = id.State;
    // Left unset for an empty id, which cmdSetupInfo shows as null in JSON and as no line at all
    // in plain text.
    if (!id.HubID.empty()) info.HubID = id.HubID;
    return {};
  }));
  return info;
}

base::Result<HostedClaim> ClaimHosted(const domain::Context& ctx, std::string_view dataDir,
                                      std::string_view ticket, std::string_view name,
                                      std::string_view cloudURL) {
  HostedClaim out;
  auto claim = [&](engine::Engine& e, const logx::Logger& log) -> base::Result<void> {
    // The first address that is not empty wins: the option, then the settings file, then the one
    // stored in the engine. A lookup that fails counts as empty and passes on to the next.
    std::string url(TrimSpace(cloudURL));
    if (url.empty()) {
      if (auto cfg = LoadConfig(dataDir, true)) url = cfg->CloudURL;
    }
    if (url.empty()) {
      if (auto stored = e.CloudURL(); stored && *stored) url = **stored;
    }
    if (url.empty()) return base::Fail("Bulut adresi gerekli: --cloud-url https://…/v1");
    auto normalized = cloud::NormalizeURL(url);
    if (!normalized) return std::unexpected(normalized.error());
    auto client = cloud::Client::New({.BaseURL = *normalized,
                                      .Version = std::string(VersionText()),
                                      .Engine = &e,
                                      .Secrets = &e.CloudCredentials(),
                                      .Log = log});
    if (!client) return std::unexpected(client.error());
    // Closes idle connections on each way out of the claim. It is declared after client and before
    // authService, so it runs when the service is gone but the client still exists.
    struct releaseIdle {
      cloud::Client& c;
      ~releaseIdle() { c.CloseIdle(); }
    } idle{**client};
    auth::Service authService(auth::Options{.Engine = &e,
                                            .Devices = &e.Devices(),
                                            .Records = &e.AuthRecords(),
                                            .Cloud = client->get(),
                                            .Log = log,
                                            .Version = std::string(VersionText()),
                                            .RosterWait = std::chrono::milliseconds(-1)});

    // The identity is taken before and after, because the claim can return an error although the
    // hub has already been registered.
    const auto before = e.Identity();
    auto claimed = authService.Claim(ctx, {.RegistrationTicket = std::string(ticket),
                                           .HubName = std::string(name),
                                           .DeviceID = ids::NewV7(),
                                           .DeviceName = std::string(name),
                                           .Platform = "windows"});
    const auto after = e.Identity();
    if (!claimed) {
      // An error still counts as success when this call took the hub out of UNREGISTERED and gave
      // it an id; it is then logged as a warning. A hub registered before the call gets the error
      // back.
      const bool tookEffect =
          before.State == "UNREGISTERED" && after.State != "UNREGISTERED" && !after.HubID.empty();
      if (!tookEffect) return std::unexpected(claimed.error());
      log.Warnf("bulut kurulumu: ana bilgisayar kuruldu, cihaz belirteci verilemedi: {}",
                claimed.error().text());
    } else if (!claimed->DeviceToken.empty()) {
      // The token belongs to a device id made up for this call and is not handed on, so it is
      // revoked at once. A failure here is returned as an error, while a failure to store the
      // address below is only logged.
      if (auto r = authService.RevokeToken(claimed->DeviceToken); !r)
        return base::Fail(r.error().wrap("Kurulum belirteci iptal edilemedi"));
    }
    if (auto r = e.SetCloudURL(*normalized); !r) log.Warnf("meta cloudUrl: {}", r.error().text());
    log.Infof("bulut kurulumu tamam (epoch {})", after.Epoch);
    out = {after.HubID, after.Epoch};
    return {};
  };
  TRY(withStoppedHub(dataDir, [&](engine::Engine& e, const logx::Logger& log) -> base::Result<void> {
    auto done = claim(e, log);
    // The hub's log keeps why a claim failed; the ticket is a secret, so the line names only the refusal.
    if (!done) {
      if (const auto* d = domain::AsError(done.error())) {
        log.Warnf("bulut kurulumu yapılamadı ({}): {}", d->Code, d->Message);
      } else {
        log.Warnf("bulut kurulumu yapılamadı: {}", done.error().text());
      }
    }
    return done;
  }));
  return out;
}

base::Result<std::string> readTicket(std::string_view path, const std::function<std::string()>& readStdin) {
  std::string text;
  if (path == "-") {
    text = readStdin();
  } else {
    std::FILE* f = platform::OpenCFile(path, "rb");
    if (!f) return base::Fail(files::PathError("open", path, errno).wrap(std::string(kMsgTicketUnreadable)));
    // One byte above the limit, so that a file that is too large is noticed without reading it
    // all: exactly kTicketLimit bytes pass, one more is refused below.
    text.resize(kTicketLimit + 1);
    const std::size_t n = std::fread(text.data(), 1, text.size(), f);
    // Saved before fclose, which may change errno.
    const int readError = std::ferror(f) != 0 ? errno : 0;
    std::fclose(f);
    if (readError != 0)
      return base::Fail(files::PathError("read", path, readError).wrap(std::string(kMsgTicketUnreadable)));
    text.resize(n);
  }
  // Applies to standard input as well, and before trimming, so surrounding white space counts
  // towards the limit.
  if (text.size() > kTicketLimit) return base::Fail("Kurulum kodu dosyası çok büyük.");
  auto ticket = TrimSpace(text);
  if (ticket.empty()) return base::Fail("Kurulum kodu dosyası boş.");
  return std::string(ticket);
}

}  // namespace hub::app
