#pragma once
// The command line: `velisto-rir-odazazedov <command> [options]`. Exit codes: 0 success (help and version
// included), 1 an accepted command failed, 2 the command line was refused.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/config.hpp"
#include "base/result.hpp"
#include "platform/stop_requests.hpp"
#include "service/manager.hpp"

namespace hub::app {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kMsgHostedOnly =
    "--listen, --public-url ve --allowed-origins yalnız --hosted ile kullanılır.";
inline constexpr std::string_view kMsgSecondSignal = "İkinci durdurma isteği: hemen çıkılıyor.";

// The usage text of help and of every refused command line.
std::string UsageText();

// The named options of one command. Options take one or two hyphens; a value follows after "=" or as the
// next argument; a boolean takes none ("=true"/"=false" may be added). Reading stops at the first argument
// that is not an option, or after "--".
class OptionSet {
 public:
  void Text(std::string name, std::string def = "");
  void Int(std::string name, int64_t def);
  void Bool(std::string name);

  // The reader's refusal as a message (empty for -h/-help, which only asks for the usage text).
  [[nodiscard]] base::Result<void> Parse(const std::vector<std::string>& args);

  std::string text(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  bool isSet(std::string_view name) const;
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  enum class Kind { Text, Int, Bool };
  struct option {
    Kind kind;
    std::string value;
    bool set = false;
  };
  std::map<std::string, option, std::less<>> opts_;
  std::vector<std::string> rest_;
};

// The JSON error of --json output: keys in this order, status left out when zero.
struct cliError {
  std::string Code;
  std::string Message;
  int Status = 0;
};
cliError toCLIError(const base::Err& e);

class SignalWatcher;

struct CLI {
  Out Stdout;
  Out Stderr;
  std::function<std::string()> Stdin;  // the whole standard input
  EnvFunc Getenv;
  std::function<std::unique_ptr<service::Manager>()> Manager;
  // When set, foreground commands stop on it instead of on the process's signals.
  std::optional<std::stop_token> Context;

  int Run(const std::vector<std::string>& args);

  // ---- shared by the commands ----
  // The error's text, then what the installer can do about it (failureHint), given the data folder the
  // command works on.
  int fail(const base::Err& e, std::string_view dataDir = {});
  int failJSON(bool json, const base::Err& e, std::string_view dataDir = {});
  void writeJSON(std::string_view json);
  // False after writing the reader's message (if any) and the usage text, or the left-over arguments.
  bool parse(OptionSet& set, const std::vector<std::string>& args);
  // What a foreground command stops on: the Context when set, else the signals, watched by `watcher` for as
  // long as it lives.
  std::stop_token stopToken(std::optional<SignalWatcher>& watcher) const;

 private:
  void fillDefaults();
  int simple(const std::vector<std::string>& args, base::Result<void> (service::Manager::*op)(),
             std::string_view success);
  int cmdRun(const std::vector<std::string>& args);
  int cmdInstall(const std::vector<std::string>& args);  // the installation's commands: cli_admin.cpp
  int cmdStatus(const std::vector<std::string>& args);
  int cmdBackup(const std::vector<std::string>& args);
  int cmdRestore(const std::vector<std::string>& args);
  // backup's and restore's options: the data folder and the file, or the exit code of a refusal.
  struct fileArgs {
    std::string dataDir, file;
  };
  using fileOptions_t = std::variant<int, fileArgs>;
  fileOptions_t fileOptions(const std::vector<std::string>& args, std::string_view option);
  int cmdSetupInfo(const std::vector<std::string>& args);  // the stopped hub's commands: cli_hosted.cpp
  int cmdClaim(const std::vector<std::string>& args);
};

// The line (with its line feed) that tells the installer what to do about a failure: for one in the data
// folder or on its way, run as administrator (Windows) or as the folder's owner, or give another folder, when
// the system refused access to the folder, give rights when it refused something inside a folder the user
// may work in, mend the path when a file stands where a folder should be; for a disk mounted read-only,
// wherever the path lies, make it writable or choose another; for a port that another program holds, stop
// it or choose another. Empty for any other failure.
std::string failureHint(const base::Err& e, std::string_view dataDir);

// Whether a hub holds the data folder's lock; a missing folder is not in use.
[[nodiscard]] base::Result<bool> dataDirInUse(std::string_view dataDir);

// Watches the interrupt and termination signals: the first fires the token, a second ends the process at
// once with exit code 1. Block the signals before any other thread starts (the watcher's constructor does).
class SignalWatcher {
 public:
  SignalWatcher() : requests_(std::string(kMsgSecondSignal), kExitFailed) {}
  // Destroyed: stops watching and restores the signals' delivery.
  std::stop_token token() const { return requests_.Token(); }

 private:
  platform::StopRequests requests_;  // Ctrl+C and the console's closing on Windows
};

}  // namespace hub::app
