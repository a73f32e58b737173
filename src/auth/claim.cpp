// The hub claim: the hub registers with the cloud under a secret of its own, takes the cloud's open state
// into a new epoch and issues the claiming device's token. Claims run one at a time under claimMu_.
//
// The secret is the hub's credential towards the cloud, which must be presented as it is, so the meta table
// keeps it (through the engine's AuthRecords); the cloud gets only its SHA-256 at registration. It never
// reaches a log line or an answer.

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "auth/auth.hpp"
#include "auth/internal.hpp"
#include "domain/text.hpp"
#include "ids/ids.hpp"
#include "validation/validator.hpp"

namespace hub::auth {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMaxHubName = 40;

constexpr std::string_view kMsgSetupCodeInvalid = "Kurulum kodu geçersiz.";
constexpr std::string_view kMsgHubName = "Ana bilgisayar adı 1–40 karakter olmalı.";
constexpr std::string_view kMsgAlreadyRegistered = "Ana bilgisayar zaten kurulu.";
constexpr std::string_view kMsgNotConfigured = "Ana bilgisayarda bulut adresi ayarlı değil.";
constexpr std::string_view kMsgTicketExpired = "Kurulum kodunun süresi doldu; yeniden deneyin.";
constexpr std::string_view kMsgSetupForbidden = "Bu hesapla ana bilgisayar kurulamaz.";
constexpr std::string_view kMsgSetupNeedsInternet = "Ana bilgisayar kurulumu için internet gerekli.";
constexpr std::string_view kMsgBadRegistration = "Bulut geçersiz bir kurulum yanıtı döndürdü.";
constexpr std::string_view kReasonForbidden = "Forbidden";

domain::Error alreadyRegistered() {
  return detail::makeError(409, "HUB_ALREADY_REGISTERED", kMsgAlreadyRegistered);
}

}  // namespace

base::Result<auth::SetupInfo> Service::SetupInfo() {
  const domain::HubIdentity id = o_.Engine->Identity();
  if (id.State != domain::kHubUnregistered) return base::Fail(alreadyRegistered());
  return auth::SetupInfo{id.InstallID, o_.Version};
}

base::Result<std::string> Service::setupSecret() {
  auto stored = o_.Records->SetupSecret();
  if (!stored) return base::Fail(stored.error());
  if (stored->has_value() && !(*stored)->empty()) return **stored;
  auto secret = ids::RandomToken("", kSecretBytes);
  if (!secret) return base::Fail(secret.error());
  if (auto r = o_.Records->SetSetupSecret(*secret); !r) return base::Fail(r.error());
  return *secret;
}

base::Result<ClaimResult> Service::Claim(const domain::Context& ctx, const ClaimRequest& req) {
  std::vector<domain::Issue> issues;
  if (!ValidTicket(req.RegistrationTicket))
    issues.push_back({"registrationTicket", std::string(kMsgSetupCodeInvalid)});
  const std::string hubName(domain::JSTrim(req.HubName));
  if (const std::size_t n = domain::UTF16Len(hubName); n == 0 || n > kMaxHubName)
    issues.push_back({"hubName", std::string(kMsgHubName)});
  auto [deviceName, deviceIssues] = ValidateDevice(req.DeviceID, req.DeviceName, req.Platform);
  issues.insert(issues.end(), deviceIssues.begin(), deviceIssues.end());
  if (!issues.empty()) {
    domain::Error e = domain::NewError("COMMAND_INVALID");
    e.Issues = std::move(issues);
    return base::Fail(std::move(e));
  }

  std::lock_guard claim(claimMu_);
  const domain::HubIdentity before = o_.Engine->Identity();
  if (before.State != domain::kHubUnregistered) return base::Fail(alreadyRegistered());
  if (o_.Cloud == nullptr || !o_.Cloud->Configured()) {
    // The person at the terminal sees only the answer; whoever looks into the hub learns why from its log.
    log_.Warnf("auth: setup refused: no cloud address configured (CLOUD_NOT_CONFIGURED)");
    return base::Fail(detail::makeError(503, "CLOUD_NOT_CONFIGURED", kMsgNotConfigured));
  }
  auto secret = setupSecret();
  if (!secret) return base::Fail(StorageErr(secret.error()));

  // One limit for the registration and the state read together.
  const domain::Context cloudCtx = detail::within(ctx, o_.RegisterTimeout);

  const domain::RegisterHubInput input{.InstallID = before.InstallID,
                                       .Name = hubName,
                                       .Platform = o_.HubPlatform,
                                       .Version = o_.Version,
                                       .SecretHash = ids::SHA256Hex(*secret)};
  const domain::Error needsInternet =
      detail::makeError(503, "HUB_SETUP_NEEDS_INTERNET", kMsgSetupNeedsInternet);
  // No answer, a time-out, 429, 5xx or an answer the client could not use.
  auto unreachable = [&](std::string_view step) {
    log_.Warnf("auth: setup {} failed: cloud unreachable", step);
    return base::Fail(needsInternet);
  };
  auto reg = o_.Cloud->RegisterHub(cloudCtx, req.RegistrationTicket, input);
  if (!reg) {
    if (const auto* own = reg.error().Find<domain::OwnStorageFailure>()) {
      log_.Errorf("auth: setup register attempt not stored: {}", own->Cause.text());
      return base::Fail(StorageErr(own->Cause));
    }
    const domain::Error* refusal = CloudFailure(reg.error());
    if (refusal == nullptr) return unreachable("register");
    log_.Infof("auth: setup rejected by cloud: {} {}", refusal->Status, refusal->Code);
    if (refusal->Code == "POS_TICKET_INVALID")
      return base::Fail(detail::makeError(400, "POS_TICKET_INVALID", kMsgTicketExpired));
    if (refusal->Status == 403) {
      // The cloud client gives a refusal without a message the status's reason phrase, "Forbidden": the
      // person at the terminal reads the hub's own sentence instead.
      const bool noMessage = refusal->Message.empty() || refusal->Message == kReasonForbidden;
      return base::Fail(
          detail::makeError(403, "HUB_SETUP_FORBIDDEN", noMessage ? kMsgSetupForbidden : refusal->Message));
    }
    return base::Fail(detail::makeError(refusal->Status, refusal->Code, refusal->Message));
  }
  if (!validation::IsUUID(reg->Hub.ID) || reg->Hub.Epoch <= 0 || reg->Restaurant.ID.empty()) {
    log_.Errorf("auth: setup: cloud returned an invalid hub registration");
    domain::Error e = domain::NewError("HUB_STORAGE_ERROR");
    e.Message = std::string(kMsgBadRegistration);
    return base::Fail(std::move(e));
  }
  // Before the state read: the cloud client authenticates it with this secret.
  if (auto r = o_.Records->SetHubSecret(*secret); !r) return base::Fail(StorageErr(r.error()));

  auto snapshot = o_.Cloud->State(cloudCtx);
  if (!snapshot) {
    const domain::Error* refusal = CloudFailure(snapshot.error());
    if (refusal == nullptr) return unreachable("state");
    log_.Warnf("auth: setup state rejected by cloud: {} {}", refusal->Status, refusal->Code);
    return base::Fail(detail::makeError(refusal->Status, refusal->Code, refusal->Message));
  }

  const domain::HubIdentity claimed{.HubID = reg->Hub.ID,
                                    .RestaurantID = reg->Restaurant.ID,
                                    .Epoch = reg->Hub.Epoch,
                                    .State = "",
                                    .InstallID = before.InstallID,
                                    .PreviousHubID = "",
                                    .ClaimedByUserID = reg->User.UserID};
  if (auto r = o_.Engine->ClaimIdentity(claimed, *snapshot); !r) {
    log_.Errorf("auth: setup claim identity: {}", r.error().text());
    return base::Fail(StorageErr(r.error()));
  }
  if (auto r = o_.Records->ClearSetupSecret(); !r)
    log_.Warnf("auth: setup secret cleanup: {}", r.error().text());
  log_.Infof("auth: hub registered (epoch {}, {} open checks imported)", reg->Hub.Epoch,
             snapshot->OpenChecks.size());
  if (o_.OnClaimed) o_.OnClaimed(o_.Engine->Identity());
  if (o_.Sync != nullptr) o_.Sync->TriggerPull();

  // The roster wait of the first token rides on the pull just triggered.
  auto token = issueToken(ctx, reg->User, req.DeviceID, deviceName, req.Platform);
  if (!token) return base::Fail(token.error());
  return ClaimResult{o_.Engine->Identity(), std::move(token->DeviceToken), std::move(token->Me)};
}

}  // namespace hub::auth
