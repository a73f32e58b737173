/*
 * Serves the cloud side of the hub API to tests from memory, on a loopback port and a thread of
 * its own. The accept loop starts a plain or TLS session per connection; a request enters through
 * HandleRequest, is recorded, and gets the next scripted answer for its path or else the one its
 * endpoint handler builds. Handlers and the test-side methods share tickets, hubs, operation logs
 * and master data under one mutex, held from recording a request until its reply is built. A hub
 * must be registered, by request or through Register, before the other endpoints accept its
 * credentials.
 */
#include "hubtest/fake_cloud.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

#include "domain/instant.hpp"
#include "hubtest/fake_cloud_session.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using fake_cloud::Reply;
using fake_cloud::Session;

namespace {

constexpr std::string_view kRestaurantID = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
constexpr std::string_view kRestaurantName = "Test Lokantası";

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for a negative char, so bytes above 127 go through unsigned char
           // first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string errorBody(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  json::WriteString(out, code);
  out += ",\"message\":";
  json::WriteString(out, message);
  out += "}";
  return out;
}

// JSON text for an optional string: without a value it is the bare word null, not a quoted one.
std::string textOrNull(const std::optional<std::string>& s) {
  if (!s) return "null";
  std::string out;
  json::WriteString(out, *s);
  return out;
}

// A form-encoded query value: "+" is a blank, %XX a byte.
std::string formUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // The bound leaves two characters after the percent sign, so "%2B" at the very end still
      // decodes, to "+"; a "%" with fewer behind it is copied as it stands.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::WriteString(out, s);
  return out;
}

// What the push body and each of its operations hold for the log.
struct PushIn {
  int64_t HubEpoch = 0;
  // Kept as raw text so that the log can hold an operation as it was sent; push decodes the
  // sequence number and id from it separately.
  std::vector<json::RawJSON> Ops;
};
constexpr auto FieldTable(json::Of<PushIn>) {
  return json::table(json::field("hubEpoch", &PushIn::HubEpoch), json::field("ops", &PushIn::Ops));
}
// The two fields push needs to place an operation. The defaults fail its check, so an operation
// that leaves either unset is refused as a bad request.
struct OpRef {
  int64_t Seq = 0;
  std::string OpID;
};
constexpr auto FieldTable(json::Of<OpRef>) {
  return json::table(json::field("seq", &OpRef::Seq), json::field("opId", &OpRef::OpID));
}
struct RegisterIn {
  std::string RegistrationTicket, InstallID, Name, Platform, Version, SecretHash;
};
constexpr auto FieldTable(json::Of<RegisterIn>) {
  return json::table(json::field("registrationTicket", &RegisterIn::RegistrationTicket),
                     json::field("installId", &RegisterIn::InstallID), json::field("name", &RegisterIn::Name),
                     json::field("platform", &RegisterIn::Platform),
                     json::field("version", &RegisterIn::Version),
                     json::field("secretHash", &RegisterIn::SecretHash));
}
struct RedeemIn {
  std::string Ticket, DeviceID;
};
constexpr auto FieldTable(json::Of<RedeemIn>) {
  return json::table(json::field("ticket", &RedeemIn::Ticket), json::field("deviceId", &RedeemIn::DeviceID));
}

Reply ok(std::string body) {
  return Reply{200, std::move(body)};
}
Reply refuse(int status, std::string_view code, std::string_view message) {
  return Reply{status, errorBody(code, message)};
}

}  // namespace

std::optional<std::string> CloudRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

struct FakeCloud::Impl {
  explicit Impl(FakeCloudOptions o) : options(std::move(o)) {}

  // ---- state, under mu ----
  mutable std::mutex mu;
  // Signalled when a request is recorded; WaitForRequests sleeps on it with mu.
  mutable std::condition_variable changed;
  FakeCloudOptions options;
  std::vector<CloudRequest> requests;
  std::map<std::string, std::deque<CloudScript>> scripts;
  std::map<std::string, domain::VerifiedUser> registrationTickets, pairTickets;
  std::map<std::string, Reply> idempotent;  // by Idempotency-Key
  std::vector<CloudHub> hubs;               // in registration order; the last one is the restaurant's hub
  // A hub's log: seq 1 to Base known by the last one's id only (SeedLog), then every operation sent.
  struct HubLog {
    int64_t Base = 0;
    std::string BaseOpID;
    std::vector<std::pair<std::string, std::string>> Ops;  // (opId, text) of seq Base+1 on

    int64_t Last() const { return Base + static_cast<int64_t>(Ops.size()); }
    // The id at seq (1 ≤ seq ≤ Last()); empty for one before the base's last, whose id is not known.
    std::string_view IDAt(int64_t seq) const {
      // With Base 100 and three operations sent, seq 102 is Ops[1], seq 100 gives BaseOpID, and
      // seq 50 gives an empty view. The view points into the log, so it must not outlive a change
      // to it.
      if (seq > Base) return Ops[static_cast<std::size_t>(seq - Base - 1)].first;
      return seq == Base ? std::string_view(BaseOpID) : std::string_view();
    }
  };
  std::map<std::string, HubLog> logs;  // by hub id
  std::optional<domain::MasterData> master;
  domain::StateSnapshot state;
  std::chrono::milliseconds offset{0};
  // Empty means the status follows from the registration order; a value set by the test is
  // reported for every hub.
  std::string hubStatus;
  int64_t epoch = 0;

  // ---- the server ----
  asio::io_context io;
  std::shared_ptr<fake_cloud::TlsContext> tls;  // when options.TLS is set
  // Optional because the constructor binds it after the TLS context is made. It is declared after
  // io, so it is destroyed before the context it runs on.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // The caller holds mu. Epochs come from one counter shared by the hubs, so the first gets 1 and
  // a later registration a higher one, which also makes it the active hub. An empty id asks for a
  // new one.
  CloudHub registerLocked(std::string_view secretHash, std::string_view installID, std::string_view name,
                          std::string_view id = {}) {
    CloudHub h{id.empty() ? ids::NewV7() : std::string(id), ++epoch, std::string(secretHash),
               std::string(installID), std::string(name)};
    hubs.push_back(h);
    return h;
  }

  // Expects "PosHub <id>.<secret>". The pointer goes into hubs, so it is good only while mu is
  // held and no hub is added; register is answered before this is called.
  const CloudHub* authenticate(const CloudRequest& r) const {
    auto auth = r.Header("Authorization");
    if (!auth || !auth->starts_with("PosHub ")) return nullptr;
    const std::string cred = auth->substr(7);
    // The first dot splits id from secret, so a secret may itself contain dots. It is hashed
    // before the comparison because hubs hold the hash alone.
    const auto dot = cred.find('.');
    if (dot == std::string::npos) return nullptr;
    const std::string id = cred.substr(0, dot);
    const std::string hash = ids::SHA256Hex(cred.substr(dot + 1));
    for (const CloudHub& h : hubs)
      if (h.ID == id && h.SecretHash == hash) return &h;
    return nullptr;
  }

  std::string statusOf(const CloudHub& h) const {
    if (!hubStatus.empty()) return hubStatus;
    // The last registered hub is the active one, so registering a second hub turns the first to
    // SUPERSEDED without touching its entry. Needs at least one hub, which holds when h comes from
    // hubs.
    return hubs.back().ID == h.ID ? "ACTIVE" : "SUPERSEDED";
  }

  Reply handle(const CloudRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(options.KeepBodies ? r : CloudRequest{r.Method, r.Path, r.Target, r.Headers, {}});
    // A waiter can't go on until this lock is released, so once WaitForRequests has seen a
    // request, the changes its handler made are in place too, though the reply may still be on its
    // way.
    changed.notify_all();
    if (auto it = scripts.find(r.Path); it != scripts.end() && !it->second.empty()) {
      CloudScript s = it->second.front();
      // Times 3 answers three requests: the count goes to 2, then 1, then the script is popped.
      // With 0 or less it is never popped and hides later scripts for the path until ClearScripts.
      // The copy above keeps the script usable after the pop.
      if (s.Times > 1) {
        --it->second.front().Times;
      } else if (s.Times == 1) {
        it->second.pop_front();
      }
      if (s.Drop) return Reply{0, "", s.Delay, true};
      // A scripted status or drop never reaches the handler, so no ticket is used and no operation
      // logged. With neither, the normal answer is built at once, changes included, and just
      // carries the delay.
      if (s.Status != 0) return Reply{s.Status, s.Body, s.Delay, false, s.Headers};
      Reply normal = answer(r);
      normal.Delay = s.Delay;
      return normal;
    }
    return answer(r);
  }

  Reply answer(const CloudRequest& r) {
    // Registration comes before authentication because the hub has no credentials yet.
    if (r.Path == "/pos/hub/register" && r.Method == "POST") return registerHub(r);
    const CloudHub* hub = authenticate(r);
    const bool known = r.Path == "/pos/hub/heartbeat" || r.Path == "/pos/hub/push" ||
                       r.Path == "/pos/hub/master" || r.Path == "/pos/hub/cursor" ||
                       r.Path == "/pos/hub/state" || r.Path == "/pos/hub/redeem-pair-ticket";
    // Tested before the credentials, so an unknown path is a 404 even for a caller that sends
    // none.
    if (!known) return refuse(404, "NOT_FOUND", "Bulunamadı.");
    if (hub == nullptr) return refuse(401, "HUB_AUTH_INVALID", "Ana bilgisayar kimliği geçersiz.");
    if (r.Path == "/pos/hub/heartbeat") return heartbeat(*hub);
    if (r.Path == "/pos/hub/push") return push(*hub, r);
    if (r.Path == "/pos/hub/master") return masterRead(r);
    if (r.Path == "/pos/hub/cursor") return cursor(*hub);
    if (r.Path == "/pos/hub/state") return ok(json::Write(state));
    return redeem(r);
  }

  Reply registerHub(const CloudRequest& r) {
    const auto key = r.Header("Idempotency-Key");
    if (key) {
      // A repeated key gets the first reply back, refusals included, and the new body is not
      // looked at. Without this, a retry after a lost reply would find its ticket used up and get
      // a 404.
      if (auto it = idempotent.find(*key); it != idempotent.end()) return it->second;
    }
    Reply reply;
    RegisterIn in;
    if (!json::DecodeLenient(r.Body, in)) {
      reply = refuse(400, "BAD_REQUEST", "İstek geçersiz.");
    } else if (auto t = registrationTickets.find(in.RegistrationTicket); t == registrationTickets.end()) {
      reply = refuse(404, "REGISTRATION_TICKET_INVALID", "Kayıt bileti geçersiz veya kullanılmış.");
    } else {
      // Copied before the erase, which destroys the entry t points to.
      const domain::VerifiedUser user = t->second;
      registrationTickets.erase(t);
      const CloudHub h = registerLocked(in.SecretHash, in.InstallID, in.Name);
      domain::RegisterHubResult out;
      out.Hub.ID = h.ID;
      out.Hub.Name = h.Name;
      out.Hub.Epoch = h.Epoch;
      out.Hub.Status = "ACTIVE";
      out.Hub.Platform = in.Platform;
      out.Hub.Version = in.Version;
      out.Restaurant = {std::string(kRestaurantID), std::string(kRestaurantName)};
      out.User = user;
      reply = ok(json::Write(out));
    }
    if (key) idempotent[*key] = reply;
    return reply;
  }

  Reply heartbeat(const CloudHub& h) {
    // The offset moves just the time reported here, so a test can put the hub's clock out of step
    // with the cloud's without touching the system clock.
    const auto now = std::chrono::system_clock::now() + offset;
    return ok(fmt::format(R"({{"serverTime":{},"hubStatus":{},"masterVersion":{},"activeHubId":{}}})",
                          quoted(domain::FormatInstant(now)), quoted(statusOf(h)),
                          quoted(master ? master->MasterVersion : ""), quoted(hubs.back().ID)));
  }

  Reply push(const CloudHub& h, const CloudRequest& r) {
    PushIn in;
    if (!json::DecodeLenient(r.Body, in)) return refuse(400, "BAD_REQUEST", "İstek geçersiz.");
    // An operation log belongs to one hub and epoch; a batch stamped with another epoch is refused
    // before its operations are read.
    if (in.HubEpoch != h.Epoch) return refuse(409, "HUB_EPOCH_MISMATCH", "Ana bilgisayar dönemi uyuşmuyor.");
    // Creates an empty log on the hub's first push.
    HubLog& log = logs[h.ID];
    // The whole batch is checked before any of it is taken: a refused batch leaves the log as it was.
    std::vector<std::pair<std::string, const std::string*>> fresh;  // (opId, text) of the new operations
    std::string results;
    for (const json::RawJSON& raw : in.Ops) {
      OpRef op;
      if (!json::DecodeLenient(raw.Bytes, op) || op.Seq <= 0 || op.OpID.empty())
        return refuse(400, "BAD_REQUEST", "İşlem geçersiz.");
      // Counts the operations this batch has already added, so a batch must run on without holes.
      // With the log at 5, a batch of 5, 6, 7 gives one duplicate and two accepted; 5, 7 is
      // refused with expectedSeq 6.
      const int64_t last = log.Last() + static_cast<int64_t>(fresh.size());
      std::string status;
      if (op.Seq > last + 1) {
        return Reply{
            409,
            fmt::format(R"({{"code":"POS_SEQ_GAP","message":"Sıra numarası atlandı.","expectedSeq":{}}})",
                        last + 1)};
      } else if (op.Seq <= last) {
        // The earlier operation may be in the log or in this same batch: with the log at 5, seq 7
        // is fresh[1].
        const std::string_view known =
            op.Seq > log.Last()
                ? std::string_view(fresh[static_cast<std::size_t>(op.Seq - log.Last() - 1)].first)
                : log.IDAt(op.Seq);
        // An empty id means a seq below a seeded base, where nothing can be compared, so it passes
        // as a duplicate. A known seq with a different id is a conflict.
        if (!known.empty() && known != op.OpID)
          return Reply{
              409,
              fmt::format(R"({{"code":"POS_OP_CONFLICT","message":"İşlem çakışıyor.","seq":{}}})", op.Seq)};
        status = "DUPLICATE";
      } else {
        // Keeps a pointer to the text, which stays valid because in.Ops is not changed before the
        // function returns.
        fresh.emplace_back(op.OpID, &raw.Bytes);
        status = "ACCEPTED";
      }
      if (!results.empty()) results += ",";
      results += fmt::format(R"({{"opId":{},"status":"{}"}})", quoted(op.OpID), status);
    }
    // Without kept bodies an empty text still goes in, since Last() counts the entries and later
    // pushes need the ids.
    for (auto& [id, text] : fresh)
      log.Ops.emplace_back(std::move(id), options.KeepBodies ? *text : std::string());
    return ok(fmt::format(R"({{"acceptedThroughSeq":{},"results":[{}],"hubStatus":{},"anomalies":0}})",
                          log.Last(), results, quoted(statusOf(h))));
  }

  Reply masterRead(const CloudRequest& r) {
    std::string known;
    const auto q = r.Target.find("known=");
    // The value starts 6 characters on, past "known=". For "/x?known=a%2Bb&y=1" q is 3 and "&" is
    // at 14, so 5 characters are taken and decode to "a+b". With no "&" the length is huge and
    // substr stops at the end.
    if (q != std::string::npos) known = formUnescape(r.Target.substr(q + 6, r.Target.find('&', q) - q - 6));
    // Until SetMaster is called the hub is told that nothing changed, whatever version it names.
    if (!master) return ok(R"({"changed":false,"masterVersion":""})");
    if (known == master->MasterVersion)
      return ok(fmt::format(R"({{"changed":false,"masterVersion":{}}})", quoted(master->MasterVersion)));
    return ok(fmt::format(
        R"({{"changed":true,"masterVersion":{},"restaurant":{},"config":{},"products":{},"staff":{}}})",
        quoted(master->MasterVersion), json::Write(master->Restaurant), json::Write(master->Config),
        json::Write(master->Products), json::Write(master->Staff)));
  }

  Reply cursor(const CloudHub& h) {
    const HubLog& log = logs[h.ID];
    std::optional<std::string> last;
    // Right after SeedLog this is the seeded id; an empty log answers lastSeq 0 with a null id.
    if (log.Last() > 0) last = std::string(log.IDAt(log.Last()));
    return ok(fmt::format(R"({{"lastSeq":{},"lastOpId":{}}})", log.Last(), textOrNull(last)));
  }

  Reply redeem(const CloudRequest& r) {
    RedeemIn in;
    if (!json::DecodeLenient(r.Body, in)) return refuse(400, "BAD_REQUEST", "İstek geçersiz.");
    auto t = pairTickets.find(in.Ticket);
    if (t == pairTickets.end())
      return refuse(404, "PAIR_TICKET_INVALID", "Eşleştirme bileti geçersiz veya kullanılmış.");
    domain::VerifiedUser user = t->second;
    // A pairing ticket works once. No reply is remembered here, unlike in registerHub, so a
    // repeated request gets the 404.
    pairTickets.erase(t);
    return ok(json::Write(user));
  }
};

namespace {

void accept(FakeCloud::Impl& c) {
  c.acceptor->async_accept([&c](beast::error_code ec, tcp::socket s) {
    // An error ends the loop, since the next accept is only armed after a connection came in.
    if (ec) return;
    if (c.options.TLS) {
      fake_cloud::StartTlsSession(c, *c.tls, std::move(s));
    } else {
      std::make_shared<Session<tcp::socket>>(c, std::move(s))->Start();
    }
    accept(c);
  });
}

}  // namespace

fake_cloud::Reply fake_cloud::HandleRequest(FakeCloud::Impl& cloud, const CloudRequest& r) {
  return cloud.handle(r);
}

FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& c = *impl_;
  if (c.options.TLS) {
    c.tls = fake_cloud::MakeTlsContext(*c.options.TLS);
  }
  // Port 0 lets the system pick a free one, so parallel tests don't collide; the chosen port can
  // be read once the acceptor is bound.
  c.acceptor.emplace(c.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = c.acceptor->local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the context has no work.
  accept(c);
  c.thread = std::thread([&c] { c.io.run(); });
}

FakeCloud::~FakeCloud() {
  impl_->io.stop();
  // The thread uses Impl, so it has to end before impl_ is destroyed; destroying a joinable thread
  // would also terminate the process.
  impl_->thread.join();
}

std::string FakeCloud::BaseURL() const {
  if (impl_->options.TLS) return fmt::format("https://localhost:{}/v1", port_);
  return fmt::format("http://127.0.0.1:{}/v1", port_);
}

const std::string& FakeCloud::RestaurantID() const {
  // Static because the caller gets a reference, which has to outlive the call.
  static const std::string id(kRestaurantID);
  return id;
}

void FakeCloud::AddRegistrationTicket(std::string ticket, domain::VerifiedUser user) {
  std::lock_guard lock(impl_->mu);
  impl_->registrationTickets[std::move(ticket)] = std::move(user);
}

void FakeCloud::AddPairTicket(std::string ticket, domain::VerifiedUser user) {
  std::lock_guard lock(impl_->mu);
  impl_->pairTickets[std::move(ticket)] = std::move(user);
}

void FakeCloud::SetMaster(domain::MasterData master) {
  std::lock_guard lock(impl_->mu);
  impl_->master = std::move(master);
}

void FakeCloud::SetState(domain::StateSnapshot state) {
  std::lock_guard lock(impl_->mu);
  impl_->state = std::move(state);
}

void FakeCloud::SetServerTimeOffset(std::chrono::milliseconds offset) {
  std::lock_guard lock(impl_->mu);
  impl_->offset = offset;
}

void FakeCloud::SetHubStatus(std::string status) {
  std::lock_guard lock(impl_->mu);
  impl_->hubStatus = std::move(status);
}

// Registers a hub without a ticket or a request. It takes the plain secret and stores its hash,
// whereas a registration request brings the hash itself.
CloudHub FakeCloud::Register(std::string_view secret, std::string_view installID, std::string_view hubID) {
  std::lock_guard lock(impl_->mu);
  return impl_->registerLocked(ids::SHA256Hex(secret), installID, "Test hub", hubID);
}

// Scripts for one path queue up and are used in the order they were added.
void FakeCloud::Script(std::string path, CloudScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(path)].push_back(std::move(script));
}

void FakeCloud::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<CloudRequest> FakeCloud::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CloudRequest> out;
  for (const CloudRequest& r : impl_->requests)
    if (r.Path == path) out.push_back(r);
  return out;
}

bool FakeCloud::WaitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts from the first request on, so requests that came before the call count too and it may
  // return without waiting.
  return impl_->changed.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const CloudRequest& r) { return r.Path == path; })) >=
           n;
  });
}

std::optional<CloudHub> FakeCloud::ActiveHub() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->hubs.empty()) return std::nullopt;
  return impl_->hubs.back();
}

// Texts of the operations pushed after the seeded base, in sequence order; empty strings when
// bodies are not kept, and an empty list for a hub with no log.
std::vector<std::string> FakeCloud::Log(std::string_view hubID) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  if (auto it = impl_->logs.find(std::string(hubID)); it != impl_->logs.end())
    for (const auto& [id, text] : it->second.Ops) out.push_back(text);
  return out;
}

void FakeCloud::SeedLog(std::string_view hubID, int64_t through, std::string lastOpID) {
  std::lock_guard lock(impl_->mu);
  auto& log = impl_->logs[std::string(hubID)];
  // Drops what was pushed before, so the log restarts at the seed: after through 100 the next new
  // operation must be seq 101.
  log = {};
  log.Base = through;
  log.BaseOpID = std::move(lastOpID);
}

}  // namespace hub::testing
