#pragma once
// The command handlers: free functions on the unit of work and the decoded, normalised, validated payload.
// Each returns an error value; an error drops the whole command. Internal to the engine.

#include "base/result.hpp"
#include "domain/payloads.hpp"
#include "engine/work.hpp"

namespace hub::engine {

// Check lifecycle.
[[nodiscard]] base::Result<void> checkOpened(Work& w, const domain::CheckOpenedPayload& p);
[[nodiscard]] base::Result<void> checkDetailsUpdated(Work& w, const domain::CheckDetailsUpdatedPayload& p);

// Lines.
[[nodiscard]] base::Result<void> linesAdded(Work& w, const domain::CheckLinesAddedPayload& p);
// The priced options of a line of the product from the chosen option ids; "OPTION_SELECTION_INVALID".
[[nodiscard]] base::Result<std::vector<domain::LineOption>> resolveOptions(
    const Work& w, std::string_view productID, const std::vector<std::string>& optionIDs);

// Stock: after every command's finalize, before its operation is built.
[[nodiscard]] base::Result<void> stockPass(Work& w);

}  // namespace hub::engine
