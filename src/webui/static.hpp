#pragma once
// The POS web application's files, served from the folder beside the program: path safety first (no request
// names a file outside the folder, whatever its dot segments, encoded separators, reserved device names or
// links), then the single-page fallback to the index, the content type and caching of each file, a fresh
// ".gz" sibling for browsers that take gzip, and conditional and byte-range requests. The folder is read
// afresh on every request and files are streamed from disk.

#include <string>
#include <string_view>

#include "lanapi/request.hpp"
#include "lanapi/stream.hpp"

namespace hub::webui {

// The content type of a path by the lower-cased extension of its last element.
std::string_view ContentType(std::string_view name);
// The Cache-Control value of a served file: seven days under "/canvaskit/" and "/assets/fonts/", else
// "no-cache".
std::string_view CacheControl(std::string_view requestPath);

// What a decoded request path names, decided from its text alone.
struct Resolved {
  enum class Kind { NotFound, Index, File };
  Kind What = Kind::NotFound;
  std::string Clean;  // the cleaned request path ("/assets/app.js")
  std::string Rel;    // the file relative to the folder ("assets/app.js"), for Kind::File
};
Resolved ResolvePath(std::string_view decodedPath);

// The path is the prefix itself or lies below it ("/hub" and "/hub/x", not "/hubx").
bool PathUnder(std::string_view path, std::string_view prefix);
// Whether a path segment names a Windows device (con.txt, "Com1 .js", lpt³).
bool IsReservedWindowsName(std::string_view segment);

// The plain 404 ("404 page not found").
void NotFoundPlain(lanapi::Stream& w);
// The compact JSON error of the web UI: code and message, "no-store".
void WriteJSONError(lanapi::Stream& w, int status, std::string_view code, std::string_view message,
                    lanapi::Headers fields = {});

class Static {
 public:
  explicit Static(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  void ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const;

 private:
  void serveIndex(const lanapi::Request& r, lanapi::Stream& w) const;
  // False when the file cannot be served (missing, a folder, outside the folder).
  bool serveFile(const lanapi::Request& r, lanapi::Stream& w, std::string_view requestPath,
                 std::string_view rel) const;

  std::string dir_;
};

}  // namespace hub::webui
