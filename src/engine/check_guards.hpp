#pragma once
// The small steps every check command shares, and the common guard of the commands that change one existing
// open check. One implementation for all handlers, so the order of refusals is the same everywhere: the
// permission before the lookup, ownership, status, then the version. Internal to the engine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/errors.hpp"
#include "engine/work.hpp"

namespace hub::engine {

// The actor holds the permission, else "POS_PERMISSION_REQUIRED".
[[nodiscard]] base::Result<void> need(const Work& w, std::string_view permission);
// A waiter who may not see every table acts only on checks whose waiter is the waiter, else
// "POS_CHECK_NOT_OWN"; a check without a waiter belongs to no waiter.
[[nodiscard]] base::Result<void> own(const Work& w, const domain::Check& check);
// The check is "OPEN", else "CHECK_NOT_OPEN".
[[nodiscard]] base::Result<void> open(const domain::Check& check);
// The command's expectedVersion against the check (issue path "expectedVersion").
[[nodiscard]] base::Result<void> expect(const Work& w, const domain::Check& check, bool required);
// The command's targetExpectedVersion against the target check (issue path "targetExpectedVersion").
[[nodiscard]] base::Result<void> expectTarget(const Work& w, const domain::Check& check, bool required);
// The first line with the id, else "LINE_NOT_FOUND".
[[nodiscard]] base::Result<domain::CheckLine*> lineOrErr(domain::Check& check, std::string_view lineID);
// A voided or fired line gives "LINE_ALREADY_FIRED".
[[nodiscard]] base::Result<void> editable(const domain::CheckLine& line);
// Whether an id occurs twice.
bool dupIDs(const std::vector<std::string>& ids);
// "COMMAND_INVALID" with one issue.
domain::Error invalid(std::string path, std::string message);
// An absent or empty text becomes none.
std::optional<std::string> emptyToNil(const std::optional<std::string>& text);

// need, load, own, open, expect — in that order — and the command's business date becomes the check's. The
// check is not touched: each handler touches it when it succeeds.
[[nodiscard]] base::Result<domain::Check*> openCheckFor(Work& w, std::string_view permission,
                                                        std::string_view checkID, bool versionRequired);

}  // namespace hub::engine
