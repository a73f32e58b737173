#pragma once
// Inside the web UI: sending a file as HTTP/1.1 prescribes for a static entity (validators, conditional and
// byte-range requests) and the small answers the router, the file server and the setup page share.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lanapi/request.hpp"
#include "lanapi/stream.hpp"
#include "platform/fileio.hpp"

namespace hub::webui {

// Answers r from the open file (size bytes, modified mtimeNanos after 1970) with the fields already set:
// a weak ETag of time and size, Last-Modified, If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range (304, 412), single and multiple ranges (206, 416) and Content-Length.
// The file's bytes are read as they are sent, after the handler has returned.
void ServeContent(const lanapi::Request& r, lanapi::Stream& w, lanapi::Headers fields,
                  std::shared_ptr<const platform::File> file, std::int64_t mtimeNanos, std::int64_t size);

// The weak entity tag of a file: W/"<time in ns, base 36>-<size, base 36>".
std::string ETagOf(std::int64_t mtimeNanos, std::int64_t size);

// Whether some Accept-Encoding entry takes gzip with a weight above 0.
bool AcceptsGzip(const lanapi::Request& r);

// 405 with Allow "GET, HEAD" and "METHOD_NOT_ALLOWED".
void MethodNotAllowed(lanapi::Stream& w);

// ASCII letters lower-cased, as HTTP compares tokens.
std::string AsciiLower(std::string_view s);

// s with each "%" and two hex digits turned into its byte (a "%" without them stays), and "+" into a space
// when plusIsSpace (form values).
std::string PercentDecode(std::string_view s, bool plusIsSpace);

}  // namespace hub::webui
