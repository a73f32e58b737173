#pragma once
// The built program as a child process: its arguments and environment, its standard output and error read
// on threads of their own, signals, and a bounded wait for its end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hub::testing {

// How long the program may take to start listening, to reach a state a test waits for, or to end after a
// signal: a wait comes back as soon as its event comes, so only a hung program reaches it, never a loaded
// machine.
inline constexpr std::chrono::seconds kProgramEventLimit{120};

// Another user for the child to run as: a test that runs as root drops to it to meet the program as an
// installer without the administrator's rights does.
struct ProcessUser {
  unsigned Uid = 0;
  unsigned Gid = 0;
};

// How the child starts, where it differs from the test itself.
struct ProcessOptions {
  std::optional<ProcessUser> User;
  std::string Cwd;  // its current folder; empty: the test's
  // Cwd is removed once the child stands in it, so the program starts in a folder that is gone.
  bool RemoveCwd = false;
};

class HubProcess {
 public:
  // Starts program with args; env replaces the whole environment (PATH and HOME are kept). With a user, the
  // child takes that user's ids (and no supplementary groups) before it starts the program.
  HubProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const ProcessOptions& options = {});
  ~HubProcess();  // kills the process when it still runs
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  // The port of the "listening on" line, once it is written; none when the process ended or the limit passed.
  std::optional<uint16_t> AwaitListening(std::chrono::milliseconds limit = kProgramEventLimit);
  void Signal(int sig);
  // The exit code (128 + signal for a signal's end); none when the limit passed first.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  int Pid() const { return pid_; }
  std::string Stdout();
  std::string Stderr();

 private:
  void pump(int fd, std::string& into);

  int pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// The exit code, standard output and error of a program run to its end.
struct ProgramResult {
  int Code = -1;
  std::string Out, Err;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const ProcessOptions& options = {});

}  // namespace hub::testing
