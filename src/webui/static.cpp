/*
 * Turns a request path into a file below one folder and sends it, or falls back to the index page.
 * ResolvePath first judges the decoded path by its text alone; serveFile then opens the file
 * beneath the folder, prefers a fresh gzip copy if the client takes one, and passes the open file
 * to ServeContent. When the file cannot be opened serveFile writes nothing, so ServeHTTP can still
 * choose between a plain 404 and the index page. WriteJSONError also carries the 405 answer made
 * in serve.cpp.
 */
#include "webui/static.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "platform/fileio.hpp"
#include "webui/serve.hpp"

namespace hub::webui {

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMissingIndex =
    "Dava ekranı dosyaları bulunamadı. Velisto Rir Odazazedov kurulumunu onarın; tarayıcı kurulumu için "
    "/kurulum adresini açın.";
constexpr std::int64_t kGzipSlackNanos = 2'000'000'000;  // a ".gz" copy may be 2 s older than its file

struct TypeRow {
  std::string_view Ext, Type;
};
// Extensions must be in lower case with their dot, because ContentType lowers the name's extension
// before comparing.
constexpr std::array<TypeRow, 27> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
    {".css", "text/css; charset=utf-8"},
    {".otf", "font/otf"},
    {".ttf", "font/ttf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".symbols", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".gz", "application/gzip"},
}};
constexpr std::array<std::string_view, 6> kPrecompressible = {".js",   ".mjs",  ".wasm",
                                                              ".json", ".html", ".css"};
// Entries must be in upper case, as IsReservedWindowsName raises ASCII letters before it searches.
// The superscript digits are compared as UTF-8 bytes.
constexpr std::array<std::string_view, 30> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",   "COM¹",    "COM²", "COM³", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8",    "LPT9", "LPT¹", "LPT²", "LPT³"};

// The extension of the last element, from its last "." on; empty without one.
std::string_view extension(std::string_view path) {
  // Only the last element counts, so a dot in a folder name is no extension: "/v1.2/app" gives
  // none and "/a/b.tar.gz" gives ".gz".
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// The decoded path may carry no invalid UTF-8, backslash, colon or NUL.
bool safeURLPath(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    std::uint32_t cp = 0;
    const int n = base::DecodeUtf8(p, i, cp);
    // On Windows a backslash separates folders and a colon marks a drive or a file's stream, so
    // either could change which file a name means. A NUL would end the name early in C interfaces.
    if (n == 0 || cp == '\\' || cp == ':' || cp == 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// "/" + p with "." and ".." resolved lexically (never above the root), repeated slashes folded and no
// trailing slash.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size() so that the last element is handled too. "/a/./b//../c/" becomes
  // "/a/c", and a ".." with nothing before it is ignored.
  while (i <= p.size()) {
    const auto slash = std::min(p.find('/', i), p.size());
    const std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

// An open regular file with its size and modification time; closed when it ends.
struct OpenFile {
  platform::File file;
  std::int64_t size = 0;
  std::int64_t mtimeNanos = 0;
};

// Opens a file of the folder by its relative name so that no step of it, links included, leaves the folder.
std::optional<OpenFile> openRegular(const std::string& dir, const std::string& rel) {
  auto f = platform::OpenBeneath(dir, rel);
  if (!f) return std::nullopt;
  // Asks the open file and not its path, so the size and time belong to the bytes that will be
  // sent even if the name is replaced meanwhile. Folders are turned away here.
  auto info = f->Describe();
  if (!info || !info->Regular) return std::nullopt;
  return OpenFile{std::move(*f), info->Size, info->MtimeNanos};
}

// q=… of an Accept-Encoding entry: a number greater than 0 (one that cannot be read counts as 0).
bool positiveQ(std::string_view v) {
  std::string s(v);
  char* end = nullptr;
  const double q = std::strtod(s.c_str(), &end);
  // The whole text must be a number, so "0.5" passes while "0", "0.5x" and an empty text do not.
  return end != s.c_str() && *end == '\0' && q > 0;
}

}  // namespace

std::string_view ContentType(std::string_view name) {
  const std::string ext = AsciiLower(extension(name));
  for (const auto& row : kTypes)
    if (row.Ext == ext) return row.Type;
  return "application/octet-stream";
}

std::string_view CacheControl(std::string_view requestPath) {
  if (requestPath.starts_with("/canvaskit/") || requestPath.starts_with("/assets/fonts/"))
    return "public, max-age=604800";
  return "no-cache";
}

bool IsReservedWindowsName(std::string_view segment) {
  // Windows takes a device name even with an extension or trailing spaces, so "nul.txt" and "con
  // .js" are both tested by their first part.
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const char c = base[i];
    if (c >= 'a' && c <= 'z') {
      upper.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (base.substr(i).starts_with("\xC4\xB1")) {  // dotless ı upper-cases to I
      upper.push_back('I');
      // The dotless letter is two bytes long; this steps over the second.
      ++i;
    } else {
      upper.push_back(c);
    }
  }
  return std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end();
}

// Every early return leaves What as it was constructed, and only the two assignments near the end
// let a path through. Clean is filled as soon as the path's characters are accepted.
Resolved ResolvePath(std::string_view decoded) {
  Resolved r;
  if (!safeURLPath(decoded)) return r;
  r.Clean = cleanPath(decoded);
  if (PathUnder(r.Clean, "/fonts-fallback")) return r;
  for (std::size_t i = 1; i <= r.Clean.size();) {
    const auto slash = std::min(r.Clean.find('/', i), r.Clean.size());
    const std::string_view seg = std::string_view(r.Clean).substr(i, slash - i);
    // Names with a leading dot stay hidden. Windows drops trailing dots and spaces when it opens a
    // file, so such a name could reach a file other than the one that was checked.
    if (!seg.empty() &&
        (seg.front() == '.' || seg.back() == '.' || seg.back() == ' ' || IsReservedWindowsName(seg)))
      return r;
    i = slash + 1;
  }
  // Both spellings go to the index branch, so a missing index page gives its 503 message and not a
  // 404.
  if (r.Clean == "/" || r.Clean == "/index.html") {
    r.What = Resolved::Kind::Index;
    return r;
  }
  // The cleaned path has no "..", no empty segment and no separator but "/": below the folder by its text.
  r.Rel = r.Clean.substr(1);
  r.What = Resolved::Kind::File;
  return r;
}

void NotFoundPlain(lanapi::Stream& w) {
  lanapi::Headers h;
  h.Set("Content-Type", std::string(kPlainText));
  h.Set("X-Content-Type-Options", "nosniff");
  lanapi::SendWhole(w, 404, std::move(h), kNotFoundBody);
}

void WriteJSONError(lanapi::Stream& w, int status, std::string_view code, std::string_view message,
                    lanapi::Headers fields) {
  // These three replace what the caller passed under the same names; other fields, such as Allow
  // on a 405, are kept.
  fields.Set("Content-Type", "application/json; charset=utf-8");
  fields.Set("Cache-Control", "no-store");
  fields.Set("X-Content-Type-Options", "nosniff");
  std::string body = R"({"code":)";
  // Code and message go through the JSON writer, so quotes in them cannot break the object.
  json::WriteString(body, code);
  body += R"(,"message":)";
  json::WriteString(body, message);
  body += '}';
  lanapi::SendWhole(w, status, std::move(fields), std::move(body));
}

bool AcceptsGzip(const lanapi::Request& r) {
  // The field may be repeated, so each of its values is searched until one entry allows gzip.
  for (const auto value : r.Headers.Values("Accept-Encoding")) {
    std::size_t i = 0;
    while (i <= value.size()) {
      const auto comma = std::min(value.find(',', i), value.size());
      const std::string_view entry = value.substr(i, comma - i);
      i = comma + 1;
      const auto semi = entry.find(';');
      const std::string name = AsciiLower(lanapi::TrimSpace(entry.substr(0, semi)));
      if (name != "gzip" && name != "*") continue;
      bool ok = true;
      // Walks the entry's parameters. Without a semicolon the loop is skipped and the entry
      // counts; "gzip;q=0.5" passes and "gzip;q=0" does not. Spaces are removed first, so "q = 0"
      // reads the same as "q=0".
      for (std::size_t j = semi; ok && j != std::string_view::npos && j < entry.size();) {
        const auto next = entry.find(';', j + 1);
        std::string piece;
        for (char c :
             entry.substr(j + 1, next == std::string_view::npos ? std::string_view::npos : next - j - 1))
          if (c != ' ') piece.push_back(c);
        piece = AsciiLower(piece);
        if (piece.starts_with("q=")) ok = positiveQ(std::string_view(piece).substr(2));
        j = next;
      }
      if (ok) return true;
    }
  }
  return false;
}

// A path that names no file is treated by its extension: "/missing.js" gets a 404, so that no
// script request is answered with HTML, while "/orders/12" gets the index page.
void Static::ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const {
  if (r.Method != "GET" && r.Method != "HEAD") return MethodNotAllowed(w);
  const Resolved res = ResolvePath(r.Path);
  switch (res.What) {
    case Resolved::Kind::NotFound:
      return NotFoundPlain(w);
    case Resolved::Kind::Index:
      return serveIndex(r, w);
    case Resolved::Kind::File:
      break;
  }
  if (serveFile(r, w, res.Clean, res.Rel)) return;
  if (!extension(res.Clean).empty()) return NotFoundPlain(w);
  serveIndex(r, w);
}

void Static::serveIndex(const lanapi::Request& r, lanapi::Stream& w) const {
  // The fixed request path gives the answer the index page's type and cache rule, whatever address
  // was asked for.
  if (!serveFile(r, w, "/index.html", "index.html")) WriteJSONError(w, 503, "WEBUI_MISSING", kMissingIndex);
}

// False means that nothing has been written and the caller must answer. True means that
// ServeContent has answered, be it with 200, 304 or 416.
bool Static::serveFile(const lanapi::Request& r, lanapi::Stream& w, std::string_view requestPath,
                       std::string_view rel) const {
  auto plain = openRegular(dir_, std::string(rel));
  if (!plain) return false;
  lanapi::Headers h;
  // Taken from the request path and not from the file opened, so a gzip copy still goes out with
  // the type of the original.
  h.Set("Content-Type", std::string(ContentType(requestPath)));
  h.Set("Cache-Control", std::string(CacheControl(requestPath)));
  h.Set("X-Content-Type-Options", "nosniff");
  const std::string ext = AsciiLower(extension(requestPath));
  if (std::find(kPrecompressible.begin(), kPrecompressible.end(), ext) != kPrecompressible.end()) {
    if (auto gz = openRegular(dir_, std::string(rel) + ".gz");
        gz && gz->mtimeNanos + kGzipSlackNanos >= plain->mtimeNanos) {
      // Set even when the plain file is sent, so that shared caches keep the two forms apart.
      h.Append("Vary", "Accept-Encoding");
      if (AcceptsGzip(r)) {
        h.Set("Content-Encoding", "gzip");
        // The copy's own time and size go into the ETag, and ranges count compressed bytes.
        ServeContent(r, w, std::move(h), std::make_shared<platform::File>(std::move(gz->file)), gz->mtimeNanos,
                     gz->size);
        return true;
      }
    }
  }
  ServeContent(r, w, std::move(h), std::make_shared<platform::File>(std::move(plain->file)), plain->mtimeNanos,
               plain->size);
  return true;
}

// The prefix must end at a whole segment: "/fonts-fallback/a" lies under "/fonts-fallback", but
// "/fonts-fallback2" does not.
bool PathUnder(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

}  // namespace hub::webui
