#pragma once
// Hosted mode: the hub beside the cloud, on a loopback address behind the cloud's reverse proxy, reached
// under a public HTTPS address and accepting browser origins only from a list. Here: checking the options of
// `run --hosted`, and the work of the commands on a stopped hub (setup-info, claim).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"
#include "domain/context.hpp"
#include "logx/logger.hpp"

namespace hub::engine {
class Engine;
}

namespace hub::app {

// The resolved hosted settings that Run uses.
struct hostedRun {
  std::string listen;                // a loopback address in canonical form
  std::string publicURL;             // origin and path, no trailing "/"
  std::vector<std::string> origins;  // the public origin first, then each allowed one, without repeats
};

// cloudURL is the normalised cloud address, or empty.
[[nodiscard]] base::Result<hostedRun> resolve(const HostedOptions& o, std::string_view cloudURL);
struct publicAddress {
  std::string URL, Origin;
};
[[nodiscard]] base::Result<publicAddress> parsePublicURL(std::string_view text);
bool isLoopbackHost(std::string_view host);
std::vector<std::string> splitOrigins(std::string_view text);

// Undoes, before the database opens, what a restore killed part-way left (the old database still under its
// "pre-restore-" name too, the copy of its backup beside the live name), logging each name taken back and
// each file removed. A failure means the database must not be opened: it says which file and what to do.
[[nodiscard]] base::Result<void> undoUnfinishedRestores(std::string_view dataDir, const logx::Logger& log);

// Runs work on the engine of a stopped hub, under the data folder's lock, with a logger on the log file.
[[nodiscard]] base::Result<void> withStoppedHub(
    std::string_view dataDir,
    const std::function<base::Result<void>(engine::Engine&, const logx::Logger&)>& work);

struct SetupInfo {
  std::string InstallID, State;
  std::optional<std::string> HubID;
};
[[nodiscard]] base::Result<SetupInfo> ReadSetupInfo(std::string_view dataDir);

struct HostedClaim {
  std::string HubID;
  int64_t Epoch = 0;
};
// Claims a stopped hosted hub with a registration ticket; cloudURL may be empty (the settings file's, then
// the one the last run stored).
[[nodiscard]] base::Result<HostedClaim> ClaimHosted(const domain::Context& ctx, std::string_view dataDir,
                                                    std::string_view ticket, std::string_view name,
                                                    std::string_view cloudURL);

inline constexpr std::size_t kTicketLimit = 4096;
// The registration ticket from a file, or from standard input for "-".
[[nodiscard]] base::Result<std::string> readTicket(std::string_view path,
                                                   const std::function<std::string()>& readStdin);

}  // namespace hub::app
