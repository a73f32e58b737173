#pragma once
// Records the file-system steps (creations, renames, links, removals, flushes) made under one folder while it
// lives, as short texts with the folder cut off: "SyncFile backups/a.db.tmp", "Rename a.tmp > a.db". Paths
// are compared and shown with "/" between the names on every system (Windows' "\" is read as "/").

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.hpp"
#include "platform/system.hpp"

namespace hub::testing {

class FileSteps {
 public:
  explicit FileSteps(std::string under) : under_(slashed(std::move(under))) {
    if (!under_.ends_with('/')) under_ += '/';
    before_ = files::ObserveSteps([this](const files::StepDone& s) { record(s); });
  }
  FileSteps(const FileSteps&) = delete;
  FileSteps& operator=(const FileSteps&) = delete;
  ~FileSteps() { files::ObserveSteps(std::move(before_)); }

  std::vector<std::string> Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    steps_.clear();
  }

 private:
  static std::string_view name(files::Step s) {
    switch (s) {
      case files::Step::MakeFolder:
        return "MakeFolder";
      case files::Step::CreateFile:
        return "CreateFile";
      case files::Step::Remove:
        return "Remove";
      case files::Step::Rename:
        return "Rename";
      case files::Step::RenameNoReplace:
        return "RenameNoReplace";
      case files::Step::Link:
        return "Link";
      case files::Step::SyncFile:
        return "SyncFile";
      case files::Step::SyncFolder:
        return "SyncFolder";
      case files::Step::MakePrivate:
        return "MakePrivate";
    }
    return "?";
  }

  static std::string slashed(std::string path) {
    if constexpr (platform::kWindows) std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }

  // The path below the folder; the folder itself is ".".
  std::string relative(const std::string& raw) const {
    const std::string path = slashed(raw);
    if (path + "/" == under_) return ".";
    return path.starts_with(under_) ? path.substr(under_.size()) : std::string();
  }

  void record(const files::StepDone& s) {
    const std::string path = relative(s.Path);
    if (path.empty()) return;
    std::string text = std::string(name(s.What)) + " " + path;
    if (!s.To.empty()) text += " > " + relative(s.To);
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(text));
  }

  std::string under_;
  files::StepObserver before_;
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

}  // namespace hub::testing
