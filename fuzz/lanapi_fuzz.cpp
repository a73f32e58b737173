// Raw bytes as a client would send them, through the request reader the connections use and the LAN server's
// whole pipeline, in the connection's order: the header, the pipeline's judgement of it, the body only when
// the route takes one, then the handler. The first byte picks the mode and the peer; a paired device with a
// known token lets inputs reach the authenticated routes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lan_world.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/request_reader.hpp"

using hub::fuzz::World;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hub;
  static World world;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  static constexpr std::string_view kPeers[] = {"192.168.1.5:40000", "127.0.0.1:40000", "203.0.113.7:1",
                                                "[fe80::1%eth0]:2",  "[::1]:3",         "garbage"};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  lanapi::RequestReader reader;
  reader.Start();
  const auto head = reader.Header(bytes);
  if (head.What != lanapi::RequestReader::Outcome::Complete) return 0;
  auto req = reader.Take(kPeers[(mode >> 1) % std::size(kPeers)]);
  if (!req) return 0;
  lanapi::Server& server = (mode & 1) != 0 ? *world.hosted : *world.lan;
  auto ex = server.Begin(std::move(*req), (mode & 0x40) != 0 ? &world.fallback : nullptr);
  if (ex->Head()) {
    auto& r = ex->request();
    if (const auto len = reader.ContentLength(); len && *len > lanapi::kMaxBodyBytes) {
      r.BodyError = lanapi::tooLarge();
    } else {
      const auto fed = reader.Body(bytes.substr(head.Used), r.Body);
      if (fed.What == lanapi::RequestReader::Outcome::TooLarge) r.BodyError = lanapi::tooLarge();
      if (fed.What != lanapi::RequestReader::Outcome::Complete && !r.BodyError) r.BodyError = lanapi::unreadable();
    }
    ex->Finish();
  }
  const auto& res = ex->response();
  if (res.status() < 100 || res.status() > 599) __builtin_trap();
  return 0;
}
