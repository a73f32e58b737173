#pragma once
// A request that a handler outside the API (the web UI) answers while the bytes flow: the request body read
// as it arrives and the answer written as it is made, so a file or a relayed cloud answer is never held
// whole. A relay to the cloud runs on a task of its own, and each of its calls waits until the transport has
// done it, so a long relay never holds a thread of the API's pool. Every other handler runs on the pool and
// its answer is sent once it returns: its files go as body sources (Send), read as they are written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "lanapi/request.hpp"

namespace hub::lanapi {

class Stream {
 public:
  virtual ~Stream() = default;

  // The next bytes of the request body into buf: how many, 0 at its end; none when the body broke or the
  // client went away.
  virtual std::optional<std::size_t> ReadBody(std::span<char> buf) = 0;

  // Sends the status and the fields. A "Content-Length" among the fields makes an answer of that length;
  // without one the body is sent in chunks. An answer to HEAD, 204 or 304 carries no body whatever is
  // written. False when the client has gone.
  virtual bool Start(int status, const Headers& fields) = 0;
  // Sends bytes of the body at once (no buffering). False when the client has gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Sends the rest of the body from the source; nothing may be written after it. The transport may send it
  // once the handler has returned. False when the client has gone or the source broke off.
  virtual bool Send(std::shared_ptr<BodySource> rest);
  // Ends the connection without completing the answer, so the client sees it broken (a relayed answer that
  // broke half-way). The handler returns after it.
  virtual void Abort() = 0;
  // Whether Start has been called.
  virtual bool Started() const = 0;

  // Requested once the client has gone (its connection closed or broke) or the server closes.
  virtual std::stop_token Gone() const = 0;
};

// A handler outside the API that streams; the transport completes the answer when it returns.
using StreamHandler = std::function<void(const Request&, Stream&)>;

// A whole answer: status, fields, "Content-Length" and the body.
void SendWhole(Stream& s, int status, Headers fields, std::string_view body);

}  // namespace hub::lanapi
