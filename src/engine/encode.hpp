#pragma once
// The stored forms of a command's operation and result, with each changed check written once: a 500-line check
// is hundreds of kilobytes of JSON, and it goes into the check row, the operation and the remembered result.
// Each form is exactly json::Write of its record. Internal to the engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ops.hpp"

namespace hub::engine {

// json::Write of each check.
std::vector<std::string> EncodeChecks(const std::vector<domain::Check>& checks);
// json::Write of the after-state, its checks given as their JSON.
std::string EncodeAfter(domain::OpAfter& after, const std::vector<std::string>& checks);
// json::Write of the operation, its after-state given as its JSON.
std::string EncodeOp(domain::Op& op, std::string_view afterJSON);
// json::Write of the command result {seq, opId, and the after-state's lists}, the after-state given as its JSON.
std::string EncodeResult(int64_t seq, std::string_view opID, std::string_view afterJSON);

}  // namespace hub::engine
