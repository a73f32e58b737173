#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"
#include "record_stream.hpp"
#include "webui/serve.hpp"
#include "webui/webui.hpp"

namespace hub::webui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kIndex = "<!doctype html><title>Dava</title>";

// A web application folder inside a temporary folder, so a file beside it lies outside the application.
class StaticTest : public ::testing::Test {
 protected:
  StaticTest() : dir_((tmp_.path() / "webui").string()) {
    fs::create_directories(dir_);
    put("index.html", kIndex);
  }

  void put(const std::string& rel, std::string_view bytes, std::int64_t mtime = 1'700'000'000) {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    const std::chrono::sys_seconds at{std::chrono::seconds(mtime)};
    fs::last_write_time(p, std::chrono::file_clock::from_sys(at));
  }

  RecordStream get(std::string_view target, const testing::HeaderList& headers = {},
                   std::string_view method = "GET") {
    RecordStream w;
    handler_->ServeHTTP(RequestFor(method, target, headers), w);
    return w;
  }

  testing::TempDir tmp_;
  std::string dir_;
  // One handler for the whole test: making the proxy's root pool is the costly part.
  std::unique_ptr<Handler> handler_ = Handler::New({.Dir = dir_}).value();
};

void expectPlain404(const RecordStream& w, std::string_view target) {
  EXPECT_EQ(w.Status, 404) << target;
  EXPECT_EQ(w.Body, "404 page not found\n") << target;
  EXPECT_EQ(w.Field("Content-Type"), "text/plain; charset=utf-8") << target;
  EXPECT_EQ(w.Field("X-Content-Type-Options"), "nosniff") << target;
}

TEST_F(StaticTest, IndexServesTheRootAndDeepLinksButAMissingAssetIsNotFound) {
  for (const char* target : {"/", "/index.html", "/masalar/12", "/masalar/12/"}) {
    auto w = get(target);
    EXPECT_EQ(w.Status, 200) << target;
    EXPECT_EQ(w.Body, kIndex) << target;
    EXPECT_EQ(w.Field("Cache-Control"), "no-cache") << target;
    EXPECT_EQ(w.Field("Content-Type"), "text/html; charset=utf-8") << target;
  }
  expectPlain404(get("/assets/x.png"), "/assets/x.png");
}

TEST_F(StaticTest, UnsafePathsAreNotFoundEvenWhenTheFileExists) {
  // Windows holds no file of a device name (con, nul, com1, lpt³) and reads "c:x" as a path on a drive; it
  // stores "a./b" and "a /b" as a\b, which "a\\b" makes there, so those requests still meet a file.
  std::vector<const char*> names = {".well-known/x", "fonts-fallback/f.woff2", "a\\b"};
  if constexpr (!platform::kWindows)
    names.insert(names.end(),
                 {"a./b", "a /b", "con", "CON.txt", "assets/nul.png", "Com1 .js", "lpt\xC2\xB3.js", "c:x"});
  for (const char* rel : names) put(rel, "secret");
  for (const char* target : {"/.well-known/x", "/a./b", "/a%20/b", "/con", "/CON.txt", "/assets/nul.png",
                             "/Com1%20.js", "/lpt%C2%B3.js", "/con%C4%B1n$", "/fonts-fallback/f.woff2",
                             "/fonts-fallback", "/a%5Cb", "/c:x", "/%FF.js", "/a%00b.js"}) {
    auto w = get(target);
    expectPlain404(w, target);
    EXPECT_THAT(w.Body, Not(HasSubstr("secret"))) << target;
  }
}

TEST_F(StaticTest, NoPathReachesAFileOutsideTheFolder) {
  std::ofstream(tmp_.path() / "outside.txt") << "outside";
  fs::create_directories(tmp_.path() / "windows");
  std::ofstream(tmp_.path() / "windows" / "win.ini") << "outside";
  put("windows/win.ini", "inside");
  // Dot segments clean lexically, never above the folder.
  auto w = get("/../../windows/win.ini");
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body, "inside");
  expectPlain404(get("/%2E%2E/outside.txt"), "encoded dot segments");
  expectPlain404(get("/..%2Foutside.txt"), "an encoded separator");
  // Links are followed only while they stay inside the folder.
  if constexpr (platform::kWindows) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  fs::create_symlink(tmp_.path() / "outside.txt", fs::path(dir_) / "link.txt");
  fs::create_directory_symlink(tmp_.path() / "windows", fs::path(dir_) / "up");
  fs::create_symlink(fs::path(dir_) / "windows" / "win.ini", fs::path(dir_) / "inner.ini");
  expectPlain404(get("/link.txt"), "/link.txt");
  expectPlain404(get("/up/win.ini"), "/up/win.ini");
  EXPECT_EQ(get("/inner.ini").Body, "inside");
}

TEST_F(StaticTest, PrecompressedSiblingServedOnlyWhenFreshAndAccepted) {
  put("assets/app.js", "plain();", 1'700'000'010);
  put("assets/app.js.gz", "gzipped", 1'700'000'000);  // 10 s older: stale
  auto stale = get("/assets/app.js", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(stale.Body, "plain();");
  EXPECT_FALSE(stale.Fields.Has("Vary"));

  put("assets/app.js.gz", "gzipped", 1'700'000'009);  // within 2 s
  auto gz = get("/assets/app.js", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.Body, "gzipped");
  EXPECT_EQ(gz.Field("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Field("Vary"), "Accept-Encoding");
  EXPECT_EQ(gz.Field("Content-Length"), "7");
  EXPECT_EQ(gz.Field("ETag"), ETagOf(1'700'000'009'000'000'000, 7));
  EXPECT_EQ(gz.Field("Content-Type"), "text/javascript; charset=utf-8");

  for (const char* ae : {"", "gzip;q=0", "br"}) {
    auto plain = get("/assets/app.js", {{"Accept-Encoding", ae}});
    EXPECT_EQ(plain.Body, "plain();") << ae;
    EXPECT_EQ(plain.Field("Vary"), "Accept-Encoding") << ae;
    EXPECT_FALSE(plain.Fields.Has("Content-Encoding")) << ae;
  }
}

TEST_F(StaticTest, ValidatorsAndRanges) {
  put("assets/fonts/a.txt", "0123456789");
  auto first = get("/assets/fonts/a.txt");
  EXPECT_EQ(first.Field("Cache-Control"), "public, max-age=604800");
  EXPECT_EQ(first.Field("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  const std::string etag = first.Field("ETag");
  EXPECT_EQ(etag, "W/\"cwyvpelgpse8-a\"");  // 1700000000 s in ns and 10, both in base 36

  struct Case {
    testing::HeaderList headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"If-None-Match", etag}}, 304, ""},
      {{{"If-None-Match", "\"other\", " + etag}}, 304, ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304, ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789"},
      {{{"If-Match", etag}}, 412, ""},  // a weak tag never matches strongly
      {{{"If-Match", "*"}}, 200, "0123456789"},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, ""},
      {{{"Range", "bytes=2-4"}}, 206, "234"},
      {{{"Range", "bytes=-3"}}, 206, "789"},
      {{{"Range", "bytes=8-"}}, 206, "89"},
      {{{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n"},
      {{{"Range", "chars=1-2"}}, 416, "invalid range\n"},
      {{{"Range", "bytes=2-4"}, {"If-Range", etag}}, 200, "0123456789"},  // weak: the whole file
  };
  for (const auto& c : cases) {
    auto w = get("/assets/fonts/a.txt", c.headers);
    EXPECT_EQ(w.Status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    EXPECT_EQ(w.Body, c.body) << c.headers[0].first << ": " << c.headers[0].second;
  }
  EXPECT_EQ(get("/assets/fonts/a.txt", {{"Range", "bytes=2-4"}}).Field("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(get("/assets/fonts/a.txt", {{"Range", "bytes=20-"}}).Field("Content-Range"), "bytes */10");
  auto notModified = get("/assets/fonts/a.txt", {{"If-None-Match", etag}});
  EXPECT_FALSE(notModified.Fields.Has("Content-Type"));
  EXPECT_EQ(notModified.Field("ETag"), etag);

  auto multi = get("/assets/fonts/a.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.Status, 206);
  const std::string type = multi.Field("Content-Type");
  ASSERT_THAT(type, HasSubstr("multipart/byteranges; boundary="));
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.Body,
            "--" + b +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8" +
                "\r\n\r\n56\r\n--" + b + "--\r\n");
  EXPECT_EQ(multi.Field("Content-Length"), std::to_string(multi.Body.size()));
}

TEST_F(StaticTest, MissingIndexIsUnavailableWhileOtherFilesAreServed) {
  fs::remove(fs::path(dir_) / "index.html");
  put("favicon.ico", "ico");
  for (const char* target : {"/", "/masalar/12"}) {
    auto w = get(target);
    EXPECT_EQ(w.Status, 503) << target;
    EXPECT_EQ(
        w.Body,
        R"({"code":"WEBUI_MISSING","message":"Dava ekranı dosyaları bulunamadı. Velisto Rir Odazazedov kurulumunu )"
        R"(onarın; tarayıcı kurulumu için /kurulum adresini açın."})");
    EXPECT_EQ(w.Field("Cache-Control"), "no-store");
  }
  auto icon = get("/favicon.ico");
  EXPECT_EQ(icon.Status, 200);
  EXPECT_EQ(icon.Field("Content-Type"), "image/x-icon");
}

TEST_F(StaticTest, RouterSplitsByPrefix) {
  put("v10", "a file");
  put("hubx", "another");
  auto post = get("/", {}, "POST");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Field("Allow"), "GET, HEAD");
  EXPECT_EQ(post.Body, R"({"code":"METHOD_NOT_ALLOWED","message":"Bu yöntem desteklenmiyor."})");
  EXPECT_EQ(get("/kurulum", {}, "POST").Status, 405);
  EXPECT_EQ(get("/v1/pos/hub/state", {}, "POST").Status, 503);  // the proxy, without a cloud address
  for (const char* target : {"/hub", "/hub/v2"}) {
    auto w = get(target);
    EXPECT_EQ(w.Status, 404) << target;
    EXPECT_EQ(w.Body, R"({"code":"NOT_FOUND","message":"Bulunamadı."})") << target;
    EXPECT_EQ(w.Field("Cache-Control"), "no-store") << target;
  }
  EXPECT_EQ(get("/v10").Body, "a file");
  EXPECT_EQ(get("/hubx").Body, "another");
}

TEST(WebUITables, ContentTypesCachingAndGzip) {
  EXPECT_EQ(ContentType("/a/B.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentType("/x.webmanifest"), "application/manifest+json");
  EXPECT_EQ(ContentType("/x.symbols"), "text/plain; charset=utf-8");
  EXPECT_EQ(ContentType("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(ContentType("/x.exe"), "application/octet-stream");
  EXPECT_EQ(CacheControl("/canvaskit/c.wasm"), "public, max-age=604800");
  EXPECT_EQ(CacheControl("/canvaskit"), "no-cache");
  const std::vector<std::pair<std::vector<std::string>, bool>> gzip = {
      {{}, false},           {{"gzip"}, true},           {{"deflate, GZIP"}, true},
      {{"gzip;q=0"}, false}, {{"*;q=0.5"}, true},        {{"gzip; q = 0.1"}, true},
      {{"gzip;q=x"}, false}, {{"br", "gzip;q=1"}, true}, {{"gzip;q=0, *"}, true}};
  for (const auto& [values, want] : gzip) {
    lanapi::Request r;
    for (const auto& v : values) r.Headers.Add("Accept-Encoding", v);
    EXPECT_EQ(AcceptsGzip(r), want) << ::testing::PrintToString(values);
  }
}

TEST(WebUITables, HostNameAndLANAddresses) {
  EXPECT_TRUE(IsNetBIOSSafe("KASA-PC"));
  EXPECT_TRUE(IsNetBIOSSafe("ABCDEFGHIJKLMNO"));
  EXPECT_FALSE(IsNetBIOSSafe("ABCDEFGHIJKLMNOP"));  // 16 characters
  EXPECT_FALSE(IsNetBIOSSafe("KASA_PC"));
  EXPECT_FALSE(IsNetBIOSSafe(""));
  const std::vector<InterfaceAddress> addrs = {
      {true, false, "192.168.1.9"}, {true, false, "192.168.1.10"},    {true, false, "169.254.3.4"},
      {true, true, "127.0.0.1"},    {true, false, "::ffff:10.0.0.2"}, {false, false, "10.9.9.9"},
      {true, false, "fd00::1"},     {true, false, "192.168.1.9"},     {true, false, "172.32.0.1"}};
  EXPECT_EQ(PrivateIPv4(addrs), (std::vector<std::string>{"10.0.0.2", "192.168.1.10", "192.168.1.9"}));
}

}  // namespace
}  // namespace hub::webui
