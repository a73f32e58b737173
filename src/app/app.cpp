#include "app/app.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/hosted.hpp"
#include "app/legacy.hpp"
#include "app/loops.hpp"
#include "app/memory_trim.hpp"
#include "app/version.hpp"
#include "auth/auth.hpp"
#include "backup/backuper.hpp"
#include "backup/restore.hpp"
#include "clock/clock.hpp"
#include "cloud/client.hpp"
#include "cloud/roots.hpp"
#include "cloud/url.hpp"
#include "domain/identity.hpp"
#include "engine/engine.hpp"
#include "files/files.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"
#include "logx/logger.hpp"
#include "logx/rotating_file.hpp"
#include "platform/process.hpp"
#include "printing/bridge.hpp"
#include "printing/service.hpp"
#include "service/lock.hpp"
#include "service/profile.hpp"
#include "sync/sync.hpp"
#include "webui/webui.hpp"

namespace hub::app {

namespace {

class outWriter final : public logx::Writer {
 public:
  explicit outWriter(Out out) : out_(std::move(out)) {}
  logx::Written Write(std::string_view bytes) override {
    out_(bytes);
    return {.N = bytes.size()};
  }

 private:
  Out out_;
};

// The sync service as the LAN server and authentication see it. The service needs the bound port, which is
// known only once the LAN server listens, so it is put in here after the listen; until then (and without a
// cloud address) nothing happens and the status is empty.
class lateSync final : public domain::SyncControl {
 public:
  void Set(std::shared_ptr<sync::Syncer> s) { s_.store(std::move(s)); }
  domain::SyncStatus Status() override {
    auto s = s_.load();
    return s ? s->Status() : domain::SyncStatus{};
  }
  void TriggerNow() override {
    if (auto s = s_.load()) s->TriggerNow();
  }
  void TriggerPull() override {
    if (auto s = s_.load()) s->TriggerPull();
  }

 private:
  std::atomic<std::shared_ptr<sync::Syncer>> s_;
};

std::string joined(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ", "));
}

// The keep-alive interval a test installation asks for; zero (the LAN server's own) otherwise.
std::chrono::milliseconds pingInterval(const EnvFunc& getenv, bool testMode) {
  if (!testMode) return std::chrono::milliseconds(0);
  const std::string v = getenv(kPingIntervalEnv);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms < 1 || ms > 3'600'000)
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms);
}

// Waits until stop fires.
void waitForStop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait(l, stop, [] { return false; });
}

// What goes last: the log file, then the data folder's lock. The hub's services share it with every
// background loop, so that a loop the shut-down leaves behind keeps both until it ends: nothing of this
// instance writes after the lock is released, and no second hub starts beside a loop of this one.
struct instanceTail {
  service::Lock lock;
  std::shared_ptr<logx::RotatingFile> logFile;

  instanceTail() = default;
  instanceTail(const instanceTail&) = delete;
  instanceTail& operator=(const instanceTail&) = delete;
  ~instanceTail() {
    if (logFile) (void)logFile->Close();
    (void)lock.Release();
  }
};

// Everything Run opens, in the order it opens it; the destructor undoes what is still open in reverse order,
// so a failing start-up step only returns its error. Services the loops or other threads use are shared, and
// a loop holds every service it calls (and the tail), so that one left behind at the shut-down never calls
// into a freed one.
struct hubServices {
  std::shared_ptr<instanceTail> tail = std::make_shared<instanceTail>();
  logx::Logger log;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<printing::Bridge> bridge;
  std::shared_ptr<printing::Service> printing;
  std::shared_ptr<cloud::Client> cloud;
  std::unique_ptr<loopRunner> loops;
  std::shared_ptr<auth::Service> auth;
  std::shared_ptr<sync::ClientCloud> syncCloud;
  std::shared_ptr<sync::Syncer> syncer;
  std::shared_ptr<lateSync> syncPort = std::make_shared<lateSync>();
  std::shared_ptr<webui::Handler> webui;
  std::stop_source loopStop;
  std::unique_ptr<lanapi::Server> lan;
  std::unique_ptr<lanapi::HttpServer> http;
  std::optional<base::Err> result;  // logged at error level before the log file closes

  ~hubServices() {
    loopStop.request_stop();
    if (http) http->Close();
    http.reset();
    lan.reset();
    if (loops) (void)loops->wait(std::chrono::milliseconds(0));
    if (printing) printing->Close();
    if (engine) (void)engine->Close();
    if (cloud) cloud->CloseIdle();
    if (result) log.Errorf("ana bilgisayar durdu: {}", result->text());
  }
};

base::Result<void> fail(hubServices& s, base::Err e) {
  s.result = e;
  return base::Fail(std::move(e));
}

}  // namespace

std::shared_ptr<logx::Writer> WriterOf(Out out) {
  return std::make_shared<outWriter>(std::move(out));
}

std::string displayAddr(std::string_view ip, uint16_t port) {
  std::string host(ip);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "0.0.0.0";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

base::Result<void> Run(std::stop_token stop, RunOptions o) {
  // ---- 1-2: options and test mode ----
  if (o.DataDir.empty()) return base::Fail(std::string(kMsgNoDataDir));
  if (!o.Getenv) o.Getenv = ProcessEnv;
  if (!o.Stdout) o.Stdout = [](std::string_view) {};
  if (o.Drain <= std::chrono::milliseconds(0)) o.Drain = kDefaultDrain;
  if (o.InflightWait <= std::chrono::milliseconds(0)) o.InflightWait = kShutdownWait;
  if (o.LoopWait <= std::chrono::milliseconds(0)) o.LoopWait = kShutdownWait;
  const bool testMode = o.Getenv(engine::kTestModeEnv) == "1";
  const bool hosted = o.Hosted.has_value();

  // ---- 3-5: the earlier product's folder moved into place before the lock, its files renamed under it ----
  std::vector<std::string> legacyLines;
  if (auto moved = TRY(MoveLegacyDataDir(o.DataDir)); !moved.empty()) {
    legacyLines.push_back(fmt::format("eski veri klasörü taşındı: {} → {}", moved, o.DataDir));
  }
  hubServices s;
  s.tail->lock = TRY(service::AcquireLock(o.DataDir));
  auto renamed = RenameLegacyFiles(o.DataDir);
  TRY(std::move(renamed.Status));
  if (!renamed.Messages.empty())
    legacyLines.push_back("eski dosya adları yenilendi: " + joined(renamed.Messages));

  // ---- 6-10: settings and command-line overrides ----
  Config cfg = TRY(LoadConfig(o.DataDir, testMode));
  if (o.Port) {
    if (*o.Port < 0 || *o.Port > 65535) return base::Fail(fmt::format("Port geçersiz: {}", *o.Port));
    cfg.Port = *o.Port;
  }
  if (o.CloudURL) cfg.CloudURL = std::string(TrimSpace(*o.CloudURL));
  if (!cfg.CloudURL.empty()) cfg.CloudURL = TRY(cloud::NormalizeURL(cfg.CloudURL));
  const std::string webuiDir = ResolveWebUIDir(o.WebUIDir.value_or(""), o.WebUIDir.has_value(), cfg.WebUIDir);
  std::optional<hostedRun> hostedCfg;
  if (hosted) hostedCfg = TRY(resolve(*o.Hosted, cfg.CloudURL));

  // ---- 11-17: log file, logger, start-up lines ----
  auto logFile = logx::DefaultLogFile(o.DataDir);
  if (!logFile) return base::Fail(logFile.error().wrap("Günlük dosyası açılamadı"));
  s.tail->logFile = *logFile;
  std::shared_ptr<logx::Writer> sink = s.tail->logFile;
  if (o.Stderr) sink = logx::Tee({s.tail->logFile, WriterOf(o.Stderr)});
  s.log = logx::New(sink, logx::ParseLevel(cfg.LogLevel));
  auto& log = s.log;
  log.Infof("Velisto Rir Odazazedov {} başlıyor ({} {}/{}); veri klasörü {}", VersionText(), BuildID(),
            kOSWord, kArchWord, o.DataDir);
  for (const auto& line : legacyLines) log.Infof("{}", line);
  if (testMode) {
    log.Warnf("TEST MODE ({}=1): test ayarları ve /hub/v1/test/* açık; üretimde kullanmayın",
              engine::kTestModeEnv);
  }
  if (!cfg.Unknown.empty()) {
    log.Warnf("{}: bilinmeyen anahtarlar yok sayıldı: {}", kConfigFileName, joined(cfg.Unknown));
  }
  if (cfg.CloudURL.empty()) log.Warnf("bulut adresi (cloudUrl) ayarlanmamış: kurulum ve senkron çalışmaz");
  std::function<std::string()> networkProfile;
  if (hostedCfg) {
    log.Infof(
        "bulut kipi: genel adres {}; izinli kökenler {}; web arayüzü, /kurulum, kurulum rotaları ve /v1 "
        "vekili kapalı",
        hostedCfg->publicURL, joined(hostedCfg->origins));
  } else {
    networkProfile = service::NetworkProfile;
  }

  // ---- 19-21: the engine ----
  if (auto r = undoUnfinishedRestores(o.DataDir, log); !r) return fail(s, r.error());
  const std::shared_ptr<clock::Adjustable> clk = clock::NewSystem();
  auto eng = engine::Engine::Open({.DataDir = o.DataDir, .Clock = clk, .Log = log, .TestMode = testMode});
  if (!eng) return fail(s, eng.error().wrap("Veritabanı açılamadı"));
  s.engine = std::move(*eng);
  if (!cfg.CloudURL.empty()) {
    if (auto r = s.engine->SetCloudURL(cfg.CloudURL); !r) {
      log.Warnf("meta cloudUrl: {}", r.error().text());
    }
  }
  log.Infof("ana bilgisayar durumu {} (epoch {})", s.engine->Identity().State, s.engine->Identity().Epoch);
  // A hosted hub has no setup page: it is claimed from the command line, while it is stopped.
  if (hosted && s.engine->Identity().State == domain::kHubUnregistered) {
    log.Warnf(
        "bulut ana bilgisayarı kurulmamış: programı durdurup restoranın bulut hesabından alınan kayıt "
        "koduyla kurun: velisto-rir-odazazedov claim --hosted --ticket-file DOSYA --name AD --data-dir {}",
        o.DataDir);
  }

  // ---- 22: printing, with the print-agent bridge when one is wanted ----
  if (hosted || cfg.PrintAgent)
    s.bridge = std::make_shared<printing::Bridge>(clock::Duration(0), log, nullptr);
  s.printing = printing::Service::New({.Engine = s.engine.get(),
                                       .Jobs = &s.engine->PrintJobs(),
                                       .Log = log,
                                       .Hosted = hosted,
                                       .Agent = s.bridge.get()});
  if (s.bridge)
    s.bridge->SetOnConnect([p = std::weak_ptr(s.printing)] {
      if (auto ps = p.lock()) ps->ReleaseHeld();
    });
  s.engine->SetPrintSink(s.printing);
  if (auto r = s.printing->Start(); !r) log.Errorf("yazdırma kuyruğu başlatılamadı: {}", r.error().text());

  // ---- 23: the cloud client ----
  auto client = cloud::Client::New({.BaseURL = cfg.CloudURL,
                                    .Version = std::string(VersionText()),
                                    .Engine = s.engine.get(),
                                    .Secrets = &s.engine->CloudCredentials(),
                                    .Log = log,
                                    .Transport = o.CloudTransport});
  if (!client) return fail(s, client.error());
  s.cloud = std::move(*client);

  // ---- 24: loops and authentication ----
  s.loops = std::make_unique<loopRunner>();
  loopRunner* loops = s.loops.get();
  s.auth = std::make_shared<auth::Service>(auth::Options{
      .Engine = s.engine.get(),
      .Devices = &s.engine->Devices(),
      .Records = &s.engine->AuthRecords(),
      .Cloud = s.cloud.get(),
      .Log = log,
      .Version = std::string(VersionText()),
      .OnClaimed =
          [log, loops](const domain::HubIdentity& id) {
            log.Infof("ana bilgisayar kuruldu (epoch {}); senkron başlıyor", id.Epoch);
            loops->startSync();
          },
  });

  // ---- 27-29: loop token, the LAN server (the sync service follows the listen) ----
  if (s.cloud->Configured()) s.auth->SetSync(s.syncPort.get());
  s.lan = std::make_unique<lanapi::Server>(lanapi::Config{
      .Engine = s.engine.get(),
      .Auth = s.auth.get(),
      .Print = s.printing.get(),
      .Sync = s.cloud->Configured() ? s.syncPort.get() : nullptr,
      .Log = log,
      .Version = std::string(VersionText()),
      .Port = cfg.Port,
      .TestMode = testMode,
      .NetworkProfile = networkProfile,
      .HostName = std::string(TrimSpace(o.Getenv("VELISTO_PIRSOL_HOST_NAME"))),
      .Hosted = hostedCfg ? std::optional(lanapi::HostedOptions{hostedCfg->origins}) : std::nullopt,
      .PrintAgent = s.bridge.get(),
      .PingInterval = pingInterval(o.Getenv, testMode),
  });

  // ---- 25, 30-32: listen and serve ----
  // On a LAN hub the web UI serves every path outside the API. It is made before the listen and learns the
  // bound port right after it, before the port is shown to anyone.
  lanapi::HttpOptions httpOptions{.Address = hostedCfg ? hostedCfg->listen : "::", .Port = uint16_t(cfg.Port), .Log = log};
  // A web UI folder that is not there (a mistyped --webui-dir, a program copied without its webui folder) is
  // said once here, rather than found out at the first till that opens the hub.
  bool webuiMissing = false;
  if (!hosted) {
    if (auto st = files::Stat(webuiDir); !files::Exists(webuiDir) || (st && !st->Dir)) {
      webuiMissing = true;
      log.Warnf(
          "web arayüzü klasörü yok: {}; terminallerin ekranları açılmaz (/ 503 WEBUI_MISSING yanıtlar), "
          "kurulum sayfası /kurulum ve /hub/v1 çalışır; klasörü --webui-dir ile ya da ayar dosyasındaki "
          "\"webuiDir\" ile gösterin",
          webuiDir);
    }
    auto ui = webui::Handler::New({.Dir = webuiDir,
                                   .CloudURL = cfg.CloudURL,
                                   .Port = int(cfg.Port),
                                   .Version = std::string(VersionText()),
                                   .NetworkProfile = networkProfile,
                                   .RootCAs = cloud::MakeRootPool({}),
                                   .Log = log});
    if (!ui) return fail(s, ui.error());
    s.webui = std::move(*ui);
    httpOptions.StreamFallback = [ui = s.webui](const lanapi::Request& r, lanapi::Stream& w) {
      ui->ServeHTTP(r, w);
    };
  }
  auto http = lanapi::HttpServer::Listen(*s.lan, std::move(httpOptions));
  if (!http) return fail(s, http.error().wrap(fmt::format("Port {} dinlenemedi", cfg.Port)));
  s.http = std::move(*http);
  const uint16_t port = s.http->Port();
  s.lan->SetPort(port);
  if (s.webui) s.webui->SetPort(port);

  // ---- 26: the sync service, with the bound port; its loop runs once the hub is claimed ----
  loopRunner::Loop syncLoop;
  if (s.cloud->Configured()) {
    s.syncCloud = std::make_shared<sync::ClientCloud>(*s.cloud);
    s.syncer = std::make_shared<sync::Syncer>(sync::Options{.Engine = s.engine.get(),
                                                            .Ledger = &s.engine->Ledger(),
                                                            .Cloud = s.syncCloud.get(),
                                                            .Auth = s.auth.get(),
                                                            .Sync = cfg.SyncOptions(),
                                                            .DataDir = o.DataDir,
                                                            .Port = port,
                                                            .Version = std::string(VersionText()),
                                                            .Log = log,
                                                            .NetworkProfile = networkProfile,
                                                            .Hosted = hosted});
    s.syncPort->Set(s.syncer);
    // The sync service calls the engine, the cloud through its client and the authentication service,
    // which calls the sync port in turn.
    syncLoop = [sy = s.syncer, c = s.syncCloud, cl = s.cloud, e = s.engine, a = s.auth, p = s.syncPort,
                tail = s.tail](std::stop_token t) { sy->Run(t); };
  }
  s.loops->set(s.loopStop.get_token(), syncLoop);
  const std::string addr = displayAddr(hostedCfg ? hostedCfg->listen : "0.0.0.0", port);
  o.Stdout(fmt::format("listening on {}\n", addr));
  if (hostedCfg) {
    log.Infof("listening on {} (bulut kipi: {})", addr, hostedCfg->publicURL);
  } else {
    log.Infof("listening on {} (web arayüzü{}: {})", addr, webuiMissing ? " yok" : "", webuiDir);
  }

  // ---- 33-34: background loops ----
  s.loops->start([e = s.engine, tail = s.tail](std::stop_token t) { e->RunMaintenance(t); });
  auto backups = std::make_shared<backup::Backuper>(backup::Options{
      .DataDir = o.DataDir, .Store = &s.engine->Storage(), .Engine = s.engine.get(), .Log = log});
  s.loops->start([b = backups, e = s.engine, tail = s.tail](std::stop_token t) { b->Run(t); });
  s.loops->start([clk, e = s.engine, tail = s.tail](std::stop_token t) {
    RunMemoryTrim(t, {.Clock = clk,
                      .Tick = kTrimTick,
                      .Activity = [&e] { return e->Activity(); },
                      .Trim = platform::ReturnFreedMemoryNow});
  });
  if (s.engine->Identity().State != domain::kHubUnregistered) s.loops->startSync();

  // ---- serving ----
  waitForStop(stop);
  log.Infof("kapanıyor: yeni bağlantılar alınmıyor, en çok {} bekleniyor",
            std::chrono::duration_cast<std::chrono::seconds>(o.Drain));

  // ---- shut-down ----
  s.loopStop.request_stop();
  if (!s.http->Shutdown(o.Drain)) {
    log.Warnf("kapanış: {} içinde bitmeyen bağlantılar kapatılıyor",
              std::chrono::duration_cast<std::chrono::seconds>(o.Drain));
  }
  auto deadline = std::chrono::steady_clock::now() + o.InflightWait;
  while (s.http->InFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s.http->InFlight() > 0) log.Warnf("kapanış: bazı istekler hâlâ sürüyor");
  if (!s.loops->wait(o.LoopWait)) log.Warnf("kapanış: arka plan döngüleri zamanında durmadı");
  s.printing->Close();
  if (auto r = s.engine->Close(); !r) log.Warnf("veritabanı kapatılırken: {}", r.error().text());
  // The engine's close ended the event streams: their close frames go out before the transport closes.
  (void)s.http->AwaitUpgraded(kStreamEndWait);
  s.http->Close();
  s.http.reset();
  log.Infof("ana bilgisayar durdu");
  return {};
}

}  // namespace hub::app
