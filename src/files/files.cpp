/*
 * Wraps the platform's file calls so that failures come back as worded errors and successful
 * changes reach an optional observer. Most operations make one platform call, pass its error code
 * to step, and build a PathError if it failed. WriteThenRename combines them into the durable
 * sequence of write, flush, rename and folder flush, and removes the temporary file when an early
 * stage fails. The observer is the only state shared between tasks and sits behind a mutex.
 */
#include "files/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/fileio.hpp"
#include "platform/paths.hpp"

namespace hub::files {

namespace fs = std::filesystem;
using base::Err;
using base::Fail;
using base::Result;
using platform::PathFromUTF8;
using platform::PathToUTF8;

namespace {

std::string lowerFirst(std::string s) {
  // Changes only the letters A to Z, so a message starting with a multi-byte UTF-8 letter keeps
  // its bytes intact.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The system's wording of an error as it reads inside a longer message: lower-cased at its first letter,
// without the full stop and line end that Windows' own texts carry.
std::string reason(const std::error_code& ec) {
  std::string s = lowerFirst(ec.message());
  // Strips these characters in any mix from the end: "Access is denied.\r\n" ends up as "access is
  // denied".
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return s;
}

Err pathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return PathError(op, path, ec);
}

// ---- the observer of the durability tests ----

struct ObserverSlot {
  // Guards the pointer only, not the call of the observer behind it.
  std::mutex mu;
  std::shared_ptr<const StepObserver> observer;
};

ObserverSlot& slot() {
  // Made on first use, which C++ keeps to one initialisation even when several tasks arrive
  // together.
  static ObserverSlot s;
  return s;
}

// Reports a step that has just succeeded.
void done(Step what, std::string_view path, std::string_view to = {}) {
  // The pointer is copied under the lock and called outside it. An observer may therefore call
  // ObserveSteps without a deadlock, and it stays alive through the call even when another task
  // replaces it meanwhile.
  std::shared_ptr<const StepObserver> o;
  {
    std::lock_guard lock(slot().mu);
    o = slot().observer;
  }
  if (o) (*o)(StepDone{what, std::string(path), std::string(to)});
}

// True when the call succeeded (no error); then the step is reported. Every step below goes through here, so
// a step and its report are made or left out together.
bool step(const std::error_code& ec, Step what, std::string_view path, std::string_view to = {}) {
  // An error code converts to true when it holds an error, so the empty code means success.
  // Callers pass {} when they have already dealt with the failures themselves.
  if (!ec) done(what, path, to);
  return !ec;
}

}  // namespace

StepObserver ObserveSteps(StepObserver observer) {
  // An empty function becomes a null pointer, so done needs only the pointer test and does not
  // call an empty function, which would throw.
  auto next = observer ? std::make_shared<const StepObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(slot().mu);
  std::shared_ptr<const StepObserver> before = std::exchange(slot().observer, std::move(next));
  // Returns a copy, because another task may still be calling the old observer through its own
  // pointer.
  return before ? *before : StepObserver{};
}

// ---- errors ----

std::string Reason(int errnum) {
  return lowerFirst(std::strerror(errnum));
}

std::string Reason(const std::error_code& ec) {
  return reason(ec);
}

Err PathError(std::string_view op, std::string_view path, int errnum) {
  // The generic category is the one for errno values, which lets AccessDenied compare the code
  // with std::errc.
  return PathError(op, path, std::error_code(errnum, std::generic_category()));
}

Err PathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return Err::Carrying(PathFailure{std::string(path), ec}, fmt::format("{} {}: {}", op, path, reason(ec)));
}

bool AccessDenied(const base::Err& e) {
  // Null when the error carries no PathFailure; such an error counts as no refusal of access.
  const PathFailure* f = e.Find<PathFailure>();
  return f != nullptr &&
         (f->Error == std::errc::permission_denied || f->Error == std::errc::operation_not_permitted);
}

// ---- paths ----

bool Exists(std::string_view path) {
  std::error_code ec;
  // symlink_status looks at the link and not at its target, which is why a dangling link counts. A
  // path that cannot be examined gives false here; Present reports that case as a failure.
  return fs::exists(fs::symlink_status(PathFromUTF8(path), ec));
}

Result<bool> Present(std::string_view path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(PathFromUTF8(path), ec);
  // Tested before ec, because a missing path may set the error code too; the other order would
  // turn a plain absence into a failure.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return Fail(pathError("stat", path, ec));
  return true;
}

Result<void> CanOpen(std::string_view path, bool write) {
  if (const std::error_code ec = platform::ProbeOpen(path, write); ec)
    return Fail(pathError("open", path, ec));
  return {};
}

std::string Join(std::string_view folder, std::string_view name) {
  return PathToUTF8(PathFromUTF8(folder) / PathFromUTF8(name));
}

std::string FolderOf(std::string_view path) {
  fs::path p = PathFromUTF8(path).parent_path();
  // A bare name such as "c.db" has an empty parent, which could not be opened as a folder.
  return p.empty() ? std::string(".") : PathToUTF8(p);
}

std::string Abs(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(PathFromUTF8(path), ec);
  if (ec) return std::string(path);
  // The cleaning works on the text alone and follows no links: "/a/./b/../c/" becomes "/a/c/" and
  // then loses its last separator. A lone "/" is kept by the length test.
  std::string out = PathToUTF8(p.lexically_normal());
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

Result<FileStat> Stat(std::string_view path) {
  auto st = platform::Stat(path);
  if (!st) return Fail(pathError("stat", path, st.error()));
  return FileStat{st->Dir, st->Size};
}

// ---- folders ----

Result<void> MakeFolders(std::string_view dirText, unsigned mode) {
  if (dirText.empty()) return {};
  const fs::path dir = PathFromUTF8(dirText);
  std::error_code ec;
  // Also ends the recursion below. With only "/x" present, a call for "/x/y/z" first calls itself
  // for "/x/y", which finds "/x" and makes "y"; then "z" is made.
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // A root ("/", "C:\\") is its own parent; a drive ("C:") has none worth making.
  if (!parent.empty() && parent != dir && parent != dir.root_name())
    TRY(MakeFolders(PathToUTF8(parent), mode));
  // The call is made without relying on the look above, since another task may have created the
  // folder in between.
  std::error_code made = platform::MakeFolder(dirText, mode);
  if (step(made, Step::MakeFolder, dirText)) return {};
  if (made == std::errc::file_exists) {
    // Something has the name already: a folder is as good as one made here, but it is not reported
    // as a step. Anything else changes the error, so that the caller learns what is in the way.
    if (fs::is_directory(dir, ec)) return {};
    made = std::make_error_code(std::errc::not_a_directory);
  }
  return Fail(pathError("mkdir", dirText, made));
}

Result<void> SyncFolder(std::string_view dir) {
  const std::string_view d = dir.empty() ? std::string_view(".") : dir;
  // The platform's result names the call that failed as well as the error, and that name becomes
  // the first word of the message.
  const platform::StepError failed = platform::SyncFolder(d);
  if (step(failed.Error, Step::SyncFolder, d)) return {};
  return Fail(pathError(failed.Op, d, failed.Error));
}

// ---- files ----

Result<void> RemoveFile(std::string_view path) {
  const std::error_code ec = platform::Remove(path);
  // A file that was already missing counts as success, but no step is reported because nothing was
  // removed.
  if (step(ec, Step::Remove, path) || ec == std::errc::no_such_file_or_directory) return {};
  return Fail(pathError("remove", path, ec));
}

Result<void> RenameFile(std::string_view from, std::string_view to) {
  const std::error_code ec = platform::Rename(from, to);
  if (step(ec, Step::Rename, from, to)) return {};
  // The old name goes into the operation's text and the new one is the path, so the PathFailure
  // carries the target.
  return Fail(pathError(fmt::format("rename {}", from), to, ec));
}

Result<void> RenameNoReplace(std::string_view from, std::string_view to) {
  const platform::StepError failed = platform::RenameNoReplace(from, to);
  // The step is done once the file has its one new name.
  if (step(failed.Error, Step::RenameNoReplace, from, to)) return {};
  // A failed removal concerns the old name, so the error carries that one; other failures carry
  // the target.
  if (failed.Op == "remove") return Fail(pathError("remove", from, failed.Error));
  return Fail(pathError(fmt::format("{} {}", failed.Op, from), to, failed.Error));
}

Result<void> Link(std::string_view from, std::string_view to) {
  const std::error_code ec = platform::Link(from, to);
  if (step(ec, Step::Link, from, to)) return {};
  return Fail(pathError(fmt::format("link {}", from), to, ec));
}

Result<void> SyncFile(std::string_view path) {
  const platform::StepError failed = platform::SyncFile(path);
  if (step(failed.Error, Step::SyncFile, path)) return {};
  return Fail(pathError(failed.Op, path, failed.Error));
}

Result<void> CreateExclusive(std::string_view path) {
  auto f = platform::CreateNew(path);
  if (!f) return Fail(pathError("open", path, f.error()));
  // Closing can fail as well, and then no creation is reported although the file may exist.
  if (const std::error_code ec = f->Close(); ec) return Fail(pathError("close", path, ec));
  step({}, Step::CreateFile, path);
  return {};
}

Result<std::string> MakeTempFile(std::string_view prefix) {
  auto made = platform::CreateTemp(prefix);
  // No real name is known when creation fails, so the message shows the pattern instead.
  if (!made) return Fail(pathError("open", std::string(prefix) + ".tmp-XXXXXX", made.error()));
  auto& [file, path] = *made;
  if (const std::error_code ec = file.Close(); ec) return Fail(pathError("close", path, ec));
  step({}, Step::CreateFile, path);
  // The name is a structured binding, which is not moved implicitly on return; without the move
  // the string would be copied.
  return std::move(path);
}

Result<std::pair<std::string, platform::File>> MakeMarkedTempFile(std::string_view prefix) {
  auto made = platform::CreateTemp(prefix);
  if (!made) return Fail(pathError("open", std::string(prefix) + ".tmp-XXXXXX", made.error()));
  auto& [file, path] = *made;
  // A file system that takes no locks (some network shares) makes no mark, which costs only the look of
  // another process, and never the file.
  (void)file.MarkInUse();
  step({}, Step::CreateFile, path);
  // The file goes to the caller still open, since closing it here would end the mark.
  return std::pair{std::move(path), std::move(file)};
}

Result<void> WritePrivateFile(std::string_view path, std::string_view bytes) {
  auto f = platform::CreateOrTruncate(path);
  if (!f) return Fail(pathError("open", path, f.error()));
  // Reported before the write, because the file has been created or emptied even if writing then
  // fails.
  step({}, Step::CreateFile, path);
  std::error_code ec;
  f->Write(bytes, ec);
  if (ec) return Fail(pathError("write", path, ec));
  // The close is checked because some file systems report a failed write only then. The bytes are
  // not flushed here, and a failure leaves the file in place for the caller to handle.
  if (ec = f->Close(); ec) return Fail(pathError("close", path, ec));
  return {};
}

Result<void> MakePrivate(std::string_view path) {
  const std::error_code ec = platform::MakePrivate(path);
  if (step(ec, Step::MakePrivate, path)) return {};
  return Fail(pathError("chmod", path, ec));
}

Result<void> WriteThenRename(std::string_view tmp, std::string_view path, Rename how,
                             const std::function<Result<void>(const std::string&)>& write) {
  const std::string t(tmp);
  // The result of the removal is ignored, so the caller sees the error that stopped the work and
  // not one from cleaning up.
  auto fail = [&](const Err& e) {
    (void)RemoveFile(t);
    return Fail(e);
  };
  if (auto r = write(t); !r) return fail(r.error());
  // Must come before the rename: otherwise a power cut could leave the final name on a file whose
  // bytes are not on disk.
  if (auto r = SyncFile(t); !r) return fail(r.error());
  auto renamed = how == Rename::Replace ? RenameFile(t, path) : RenameNoReplace(t, path);
  // The last point at which tmp is removed. With NoReplace, a target that already exists ends here
  // and keeps its contents.
  if (!renamed) return fail(renamed.error());
  // The file is complete under its name; only the durability of the name is in doubt, so it stays.
  return SyncFolder(FolderOf(path));
}

}  // namespace hub::files
