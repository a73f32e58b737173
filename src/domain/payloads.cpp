#include "domain/payloads.hpp"

namespace hub::domain {

std::string WritePayload(const PayloadRecord& payload) {
  return std::visit([](const auto& record) { return json::Write(record); }, payload);
}

}  // namespace hub::domain
