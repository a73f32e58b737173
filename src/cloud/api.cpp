/*
 * Writes by hand two request bodies: the push body around stored operation texts, and the
 * registration body with its input flattened beside the ticket.
 */
#include "cloud/api.hpp"

namespace hub::cloud {

std::string PushBody(int64_t hubEpoch, const std::vector<json::RawJSON>& ops) {
  // Fixed text takes 22 bytes, leaving 10 for the epoch.
  std::size_t size = 32;
  for (const json::RawJSON& op : ops) size += op.Bytes.size() + 1;
  std::string out;
  out.reserve(size);
  out.append("{\"hubEpoch\":");
  json::WriteInt(out, hubEpoch);
  out.append(",\"ops\":[");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(ops[i].Bytes);  // as stored: never re-encoded
  }
  out.append("]}");
  return out;
}

}  // namespace hub::cloud

namespace hub::json {

void Codec<cloud::RegisterRequest>::Write(std::string& out, const cloud::RegisterRequest& v) {
  out.append("{\"registrationTicket\":");
  WriteString(out, v.RegistrationTicket);
  // False because the ticket already precedes the input's members.
  bool first = false;
  WriteMembers(out, v.Input, first);
  out.push_back('}');
}

}  // namespace hub::json
