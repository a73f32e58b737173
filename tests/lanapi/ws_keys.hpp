#pragma once
// The Sec-WebSocket-Key of an upgrade as both of the server's sockets (the event stream and the print agent's
// socket) meet it: the key of the protocol's own example, which they take, and the keys they refuse with the
// WebSocket layer's 400, each with the reason it gives.

#include <optional>
#include <string_view>

#include "hubtest/http_client.hpp"

namespace hub::lanapi {

// The protocol's example: the base64 text of the 16 bytes "the sample nonce", and the answer it calls for.
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct RefusedKey {
  std::string_view Name;
  std::optional<std::string_view> Key;  // none: the field is left out
  std::string_view Body;                // the WebSocket layer's reason
};

inline constexpr std::string_view kKeyMissing = "The WebSocket handshake Sec-WebSocket-Key field is missing";
inline constexpr std::string_view kKeyInvalid = "The WebSocket handshake Sec-WebSocket-Key field is invalid";

// A key is the base64 text of exactly 16 bytes: 22 letters of the alphabet and "==".
inline constexpr RefusedKey kRefusedKeys[] = {
    {"no key", std::nullopt, kKeyMissing},
    {"an empty key", "", kKeyInvalid},
    {"8 bytes", "AAECAwQFBgc=", kKeyInvalid},
    {"15 bytes", "AAECAwQFBgcICQoLDA0O", kKeyInvalid},
    {"17 bytes", "AAECAwQFBgcICQoLDA0ODxA=", kKeyInvalid},
    {"16 bytes without the padding", "AAECAwQFBgcICQoLDA0ODw", kKeyInvalid},
    {"24 characters outside the alphabet", "!!!!!!!!!!!!!!!!!!!!!!==", kKeyInvalid},
    {"longer than any key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", kKeyInvalid},
};

// The headers of a WebSocket upgrade with that key (none: without the field).
inline testing::HeaderList UpgradeWithKey(std::optional<std::string_view> key) {
  testing::HeaderList h = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}};
  if (key) h.emplace_back("Sec-WebSocket-Key", std::string(*key));
  return h;
}

}  // namespace hub::lanapi
