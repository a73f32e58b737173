// The commands on a stopped hub of any kind: setup-info, and claim of a hosted hub.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/cli.hpp"
#include "app/hosted.hpp"
#include "domain/errors.hpp"
#include "json/json.hpp"

namespace hub::app {

namespace {

constexpr std::string_view kMsgClaimHostedOnly =
    "claim yalnız bulut ana bilgisayarı için: --hosted gerekli. Yerel ana bilgisayar uygulamadan kurulur.";
constexpr std::string_view kMsgClaimUsage = "Gerekli: --ticket-file F --name AD";

// The option a field of the claim comes from: the name is the hub's and also the claiming device's, the
// ticket is the ticket file's text.
std::string_view optionOf(std::string_view field) {
  if (field == "hubName" || field == "deviceName") return "--name";
  if (field == "registrationTicket") return "--ticket-file";
  return field;
}

// A line for each option the claim refused, with the rule it broke: the first rule of each option only, as
// the device's longer limit on the same name says nothing new.
std::string refusedOptions(const base::Err& e) {
  const domain::Error* d = domain::AsError(e);
  if (d == nullptr) return "";
  std::string out;
  std::vector<std::string_view> told;
  for (const domain::Issue& i : d->Issues) {
    const std::string_view option = optionOf(i.Path);
    if (std::find(told.begin(), told.end(), option) != told.end()) continue;
    told.push_back(option);
    out += fmt::format("{}: {}\n", option, i.Message);
  }
  return out;
}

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
  if (!info) return failJSON(asJSON, info.error(), *dir);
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

  std::optional<SignalWatcher> watcher;
  const std::stop_token stop = stopToken(watcher);
  auto claimed =
      ClaimHosted(domain::Context{.Stop = stop}, *dir, *ticket, set.text("name"), set.text("cloud-url"));
  if (!claimed) {
    const int code = failJSON(asJSON, claimed.error(), *dir);
    Stderr(refusedOptions(claimed.error()));
    return code;
  }
  if (asJSON) {
    std::string out = "{\"hubId\":";
    json::WriteString(out, claimed->HubID);
    writeJSON(fmt::format("{},\"hubEpoch\":{}}}", out, claimed->Epoch));
    return kExitOK;
  }
  Stdout(fmt::format("Ana bilgisayar kuruldu: {} (epoch {}).\n", claimed->HubID, claimed->Epoch));
  return kExitOK;
}

}  // namespace hub::app
