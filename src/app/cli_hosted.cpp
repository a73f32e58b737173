// The commands on a stopped hub of any kind: setup-info, and claim of a hosted hub.

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/hosted.hpp"
#include "cloud/url.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"

namespace hub::app {

namespace {

constexpr std::string_view kMsgClaimHostedOnly =
    "claim yalnız bulut ana bilgisayarı için: --hosted gerekli. Yerel ana bilgisayar uygulamadan kurulur.";
constexpr std::string_view kMsgClaimUsage = "Gerekli: --ticket-file F --name AD";

}  // namespace

int CLI::cmdSetupInfo(const std::vector<std::string>& args) {
  OptionSet set;
  set.Text("data-dir");
  set.Bool("json");
  if (!parse(set, args)) return kExitUsage;
  const bool asJSON = set.boolean("json");
  auto dir = ResolveDataDir(set.text("data-dir"), Getenv);
  if (!dir) return failJSON(asJSON, dir.error());
  auto info = ReadSetupInfo(*dir);
  if (!info) return failJSON(asJSON, info.error());
  if (asJSON) {
    std::string out = "{\"installId\":";
    json::WriteString(out, info->InstallID);
    out += ",\"state\":";
    json::WriteString(out, info->State);
    out += ",\"hubId\":";
    if (info->HubID) {
      json::WriteString(out, *info->HubID);
    } else {
      out += "null";
    }
    writeJSON(out + "}");
    return kExitOK;
  }
  Stdout(fmt::format("Kurulum kimliği: {}\nDurum: {}\n", info->InstallID, info->State));
  if (info->HubID) Stdout(fmt::format("Ana bilgisayar kimliği: {}\n", *info->HubID));
  return kExitOK;
}

int CLI::cmdClaim(const std::vector<std::string>& args) {
  OptionSet set;
  for (auto n : {"data-dir", "ticket-file", "name", "cloud-url"}) set.Text(n);
  set.Bool("hosted");
  set.Bool("json");
  if (!parse(set, args)) return kExitUsage;
  if (!set.boolean("hosted")) {
    Stderr(std::string(kMsgClaimHostedOnly) + "\n");
    return kExitUsage;
  }
  if (TrimSpace(set.text("ticket-file")).empty() || TrimSpace(set.text("name")).empty()) {
    Stderr(std::string(kMsgClaimUsage) + "\n");
    return kExitUsage;
  }
  const bool asJSON = set.boolean("json");
  auto dir = ResolveDataDir(set.text("data-dir"), Getenv);
  if (!dir) return failJSON(asJSON, dir.error());
  auto ticket = readTicket(set.text("ticket-file"), Stdin);
  if (!ticket) return failJSON(asJSON, ticket.error());

  auto claimed = withStoppedHub(*dir, [&](engine::Engine& e, const logx::Logger&) -> base::Result<void> {
    std::string url(TrimSpace(set.text("cloud-url")));
    if (url.empty()) {
      if (auto cfg = LoadConfig(*dir, true)) url = cfg->CloudURL;
    }
    if (url.empty()) {
      if (auto stored = e.Store().Meta().Get("cloudUrl"); stored && *stored) url = **stored;
    }
    if (url.empty()) return base::Fail("Bulut adresi gerekli: --cloud-url https://…/v1");
    TRY(cloud::NormalizeURL(url));
    // The claim through the authentication service joins here once that service can claim.
    return base::Fail("Bu komut bu sürümde henüz yok: claim");
  });
  if (!claimed) return failJSON(asJSON, claimed.error());
  return kExitOK;
}

}  // namespace hub::app
