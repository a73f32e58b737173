#include "lanapi/stream.hpp"

#include <utility>

namespace hub::lanapi {

void SendWhole(Stream& s, int status, Headers fields, std::string_view body) {
  fields.Set("Content-Length", std::to_string(body.size()));
  if (s.Start(status, fields)) s.Write(body);
}

}  // namespace hub::lanapi
