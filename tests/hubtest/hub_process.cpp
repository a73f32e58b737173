/*
 * Runs a program as a child with a pipe for each of its two outputs: one reader thread per pipe
 * appends what arrives to a string under mu_, and AwaitListening searches the standard output so
 * far while the child runs. Wait or AwaitListening, whichever reaps the child first, stores its
 * exit code in status_, and later calls go by that, since a child can be reaped only once. Wait
 * joins the readers before it gives a code, so text taken after that also holds the child's last
 * output.
 */
#include "hubtest/hub_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace hub::testing {

HubProcess::HubProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const ProcessOptions& options) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the test starts, which would hold the
  // pipes open; the dup2 copies made as 1 and 2 lack the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // a and e point into the strings of argv and envs, which must not change until the exec.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int rc = 0;
  if (!options.User && options.Cwd.empty()) {
    rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, a.data(), e.data());
  } else {
    // posix_spawn can change neither the user nor the folder: fork, and in the child only what is safe after
    // a fork in a program with threads (no allocation), then exec.
    const auto& user = options.User;
    const char* cwd = options.Cwd.empty() ? nullptr : options.Cwd.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A step that fails in the child shows only as exit code 127 from Wait, not as an exception.
      if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || (cwd != nullptr && ::chdir(cwd) != 0))
        ::_exit(127);
      if (cwd != nullptr && options.RemoveCwd && ::rmdir(cwd) != 0) ::_exit(127);
      // The groups go first, then the user: once setuid has given up root, the process may no
      // longer change its groups.
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->Gid) != 0 || ::setuid(user->Uid) != 0))
        ::_exit(127);
      ::execve(program.c_str(), a.data(), e.data());
      ::_exit(127);
    }
    if (pid_ < 0) rc = errno;
  }
  // The parent must drop its write ends, or the readers would never see the end of the pipes.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program);
  outReader_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
}

HubProcess::~HubProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(kProgramEventLimit);
  }
  // AwaitListening may have reaped the child without joining, and destroying a joinable
  // std::thread ends the program.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void HubProcess::pump(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard l(mu_);
    into.append(buf, std::size_t(n));
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<uint16_t> HubProcess::AwaitListening(std::chrono::milliseconds limit) {
  static const std::regex line(R"(listening on [^\n]*:(\d+)\n)");
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(mu_);
  for (;;) {
    std::smatch m;
    if (std::regex_search(out_, m, line)) return uint16_t(std::stoi(m[1]));
    // The child's end notifies nobody, so the wait is cut into slices of at most 50 ms, with a
    // look at the child after each.
    if (cv_.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(50))) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (status_) return std::nullopt;
  }
}

void HubProcess::Signal(int sig) {
  ::kill(pid_, sig);
}

std::optional<int> HubProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string HubProcess::Stdout() {
  std::lock_guard l(mu_);
  return out_;
}
std::string HubProcess::Stderr() {
  std::lock_guard l(mu_);
  return err_;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const ProcessOptions& options) {
  HubProcess p(program, args, env, options);
  auto code = p.Wait(kProgramEventLimit);
  return {code.value_or(-1), p.Stdout(), p.Stderr()};
}

}  // namespace hub::testing
