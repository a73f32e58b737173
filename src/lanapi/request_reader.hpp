#pragma once
// The parser of one connection's requests, fed with the bytes as they arrive: the header first, which the
// pipeline judges before any body byte is read, then the body when the route takes one, within the 1 MiB
// limit. The HTTP transport feeds it from the socket; the fuzz target feeds it raw bytes the same way, so both
// drive the one parser. Bytes it does not use yet stay with the caller (the rest of a header that is not
// complete, a pipelined request after the body) and are offered again with what follows them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lanapi/request.hpp"

namespace hub::lanapi {

// The path (percent-decoded) and the raw query of a request target, in origin or absolute form; none for a
// target a request may not carry (an invalid escape among them), which the transport answers 400.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target);

class RequestReader {
 public:
  // Header fields of a request together; more is answered 431.
  static constexpr std::size_t kHeaderLimit = 64 * 1024;

  enum class Outcome : std::uint8_t {
    More,      // every byte offered was used or kept: offer more
    Complete,  // the header (or the body) is complete
    TooLarge,  // the header passed its limit (431), or the body its own (413)
    Bad,       // not HTTP (400)
  };
  struct Fed {
    std::size_t Used = 0;  // bytes taken from the front of what was offered
    Outcome What = Outcome::More;
  };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // A fresh request.
  void Start();
  // Header bytes; after Complete the header can be taken.
  Fed Header(std::string_view bytes);
  // The request the pipeline sees, without its body; none for a target it may not carry (400).
  std::optional<Request> Take(std::string_view peer) const;
  bool KeepAlive() const;
  unsigned Version() const;  // 11 for HTTP/1.1
  bool ExpectsContinue() const;
  // The declared body length, when the request declares one.
  std::optional<std::uint64_t> ContentLength() const;
  // Whether the body has been read to its end (a request without a body at once).
  bool BodyDone() const;

  // Body bytes appended to out, up to kMaxBodyBytes in all: Complete at the body's end, TooLarge past the
  // limit, Bad for a broken chunked body.
  Fed Body(std::string_view bytes, std::string& out);
  // Body bytes into buf, as many as fit: got says how many. Complete at the body's end; no limit applies.
  Fed BodyInto(std::string_view bytes, std::span<char> buf, std::size_t& got);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole request in bytes, read as the transport reads a route's body: the request with its body when all of
// it is there, or BodyError set past the limit; none when the transport would refuse the bytes (400 or 431).
std::optional<Request> ReadWhole(std::string_view bytes, std::string_view peer);

}  // namespace hub::lanapi
