// The command envelope and the event stream's cursor. The first byte picks the input: a cursor text, or a
// command body posted through the whole pipeline (decoding, the envelope's checks, the fake engine, the
// projection). Every answer must be a JSON error record or a result, and a cursor that parses must be two
// non-negative numbers the text holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "lan_world.hpp"
#include "lanapi/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hub;
  static fuzz::World world;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto c = lanapi::ParseCursor(text);
    if (c && (c->Epoch < 0 || c->Seq < 0 || text.find('.') == std::string_view::npos)) __builtin_trap();
    if (!c && domain::AsError(c.error()) == nullptr) __builtin_trap();
    return 0;
  }
  lanapi::Request req;
  req.Method = "POST";
  req.Path = "/hub/v1/commands";
  req.RemoteAddr = "192.168.1.5:40000";
  req.Headers.Add("Authorization", "Bearer " + std::string(fuzz::kToken));
  req.Headers.Add("X-Velisto-Device", std::string(fuzz::kDevice));
  req.Body = std::string(text);
  auto ex = world.lan->Begin(std::move(req), nullptr);
  if (ex->Head()) ex->Finish();
  const auto& res = ex->response();
  const int status = res.status();
  if (status != 200 && (status < 400 || status > 599)) __builtin_trap();
  if (!json::Parse(res.Body())) __builtin_trap();
  return 0;
}
