/*
 * Checks the edges of the LAN API's HTTP handling without a server or socket: requests are built
 * in memory or parsed from raw text, and responses are read back from the object they were written
 * to. Bodies go through the strict decoder into a small sample type, and its errors are flattened
 * to one line so that a table can hold them. Further tests pin the exact bytes of error answers,
 * the duration format and the splitting of request targets. The tests share no state.
 */
#include "lanapi/answers.hpp"

#include "lanapi/request_reader.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;

struct Target {
  std::string name;
  std::optional<int64_t> count;
};
constexpr auto FieldTable(json::Of<Target>) {
  return json::table(json::field("name", &Target::name), json::field("count", &Target::count));
}

Request withBody(std::string body) {
  Request r;
  r.Body = std::move(body);
  return r;
}

// Flattens code, status and issues in order, so an unknown key "extra" reads "COMMAND_INVALID 400
// [extra: Bilinmeyen alan.]". An issue about the whole body has an empty path and starts with "[:
// ".
std::string issuesOf(const domain::Error& e) {
  std::string out = e.Code + " " + std::to_string(e.Status);
  for (const auto& i : e.Issues) out += " [" + i.Path + ": " + i.Message + "]";
  return out;
}

TEST(Answers, StrictDecodingOfBodies) {
  struct Case {
    std::string body;
    // A body of spaces alone counts as empty: refused when this is false, accepted without an
    // error when true.
    bool allowEmpty;
    const char* want;  // "" : decoded
  };
  const Case cases[] = {
      {R"({"name":"a","count":2})", false, ""},
      {R"( {"name":"a"} )", false, ""},
      {R"({"name":"a","extra":1})", false, "COMMAND_INVALID 400 [extra: Bilinmeyen alan.]"},
      {R"({"name":"a"}{"name":"b"})", false, "COMMAND_INVALID 400 [: İstek geçersiz.]"},
      {R"({"name":"a"} x)", false, "COMMAND_INVALID 400 [: İstek geçersiz.]"},
      {R"({"name":1})", false, "COMMAND_INVALID 400 [: İstek geçersiz.]"},
      {R"({"name":)", false, "COMMAND_INVALID 400 [: İstek geçersiz.]"},
      {"   ", false, "COMMAND_INVALID 400 [: İstek gövdesi boş.]"},
      {"", false, "COMMAND_INVALID 400 [: İstek gövdesi boş.]"},
      {"   ", true, ""},
  };
  for (const auto& c : cases) {
    // The preset name reveals a partial decode: in {"name":"a","extra":1} a valid field precedes
    // the unknown one, yet a refusal must leave the target untouched.
    Target t{.name = "before", .count = std::nullopt};
    auto e = decodeStrict(withBody(c.body), t, c.allowEmpty);
    EXPECT_EQ(e ? issuesOf(*e) : "", c.want) << c.body;
    if (e) {
      EXPECT_EQ(t.name, "before") << "decoded in part: " << c.body;
    }
  }
  // The body here is also empty, so getting 413 rather than the empty-body issue shows that an
  // error from reading the body takes precedence.
  Request failed;
  failed.BodyError = tooLarge();
  Target t;
  EXPECT_EQ(issuesOf(*decodeStrict(failed, t, false)), "REQUEST_TOO_LARGE 413");
}

TEST(Answers, ErrorsOnTheWire) {
  {
    Response w;
    writeError(w, base::Err("disk on fire"));  // no domain error: the text stays inside
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(
        w.Body(),
        "{\"code\":\"HUB_INTERNAL_ERROR\",\"message\":\"Ana bilgisayarda beklenmeyen bir hata oluştu.\"}\n");
    EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8");
  }
  {
    // The domain error is found through the wrapping, whose text stays out of the answer. A status
    // of 200 can't report a failure, so 500 replaces it; the code is kept and the missing message
    // gets a default.
    Response w;
    domain::Error odd;
    odd.Status = 200;
    odd.Code = "ODD";
    writeError(w, base::Err(odd).wrap("context"));
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.Body(), "{\"code\":\"ODD\",\"message\":\"İşlem yapılamadı.\"}\n");
  }
  {
    Response w;
    writeError(w, badRequest("", "İstek okunamadı."));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.Body(),
              "{\"code\":\"COMMAND_INVALID\",\"message\":\"İstek geçersiz.\",\"issues\":[{\"path\":\"\","
              "\"message\":\"İstek okunamadı.\"}]}\n");
  }
  {
    Response w;
    writeNoContent(w, 204);
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-store");
  }
}

TEST(Answers, DurationsOfTheAccessLine) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Rounding is to whole milliseconds, with 500us going up. Trailing zeros of the fraction are
  // dropped, but zero minutes and seconds stay after an hour: 123500ms is 2 * 60s + 3.5s, hence
  // "2m3.5s".
  const Case cases[] = {
      {0ns, "0s"},        {400us, "0s"}, {500us, "1ms"},   {12ms, "12ms"},       {999400us, "999ms"},
      {1204ms, "1.204s"}, {2s, "2s"},    {1500ms, "1.5s"}, {123500ms, "2m3.5s"}, {3723004ms, "1h2m3.004s"},
      {3600s, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Transport, RequestTargetsAndRawRequests) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
  };
  // Escapes in the path are decoded, so %2F becomes a slash, and a cut or non-hex escape refuses
  // the target. The absolute form loses scheme and host, leaving "/" if nothing follows.
  const Case cases[] = {
      {"/hub/v1/info?token=x&after=1.2", "/hub/v1/info", "token=x&after=1.2"},
      {"/hub/v1/checks/a%2Fb", "/hub/v1/checks/a/b", ""},
      {"http://kasa:7480/hub/v1/me?x", "/hub/v1/me", "x"},
      {"http://kasa:7480", "/", ""},
      {"/a%", nullptr, ""},
      {"/a%4", nullptr, ""},
      {"/a%g0", nullptr, ""},
      {"relative", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto t = SplitTarget(c.target);
    if (!c.path) {
      EXPECT_FALSE(t) << c.target;
      continue;
    }
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->first, c.path);
    EXPECT_EQ(t->second, c.query);
  }
  auto r = ReadWhole("POST /hub/v1/pair HTTP/1.1\r\nHost: k\r\nContent-Length: 2\r\n\r\n{}", "1.2.3.4:5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Body, "{}");
  EXPECT_EQ(r->RemoteAddr, "1.2.3.4:5");
  EXPECT_EQ(r->Headers.Get("host"), "k");
  // The declared length is 1 MiB plus one byte while only two bytes follow, so the declaration
  // alone brings the error. The request is still returned, carrying it in BodyError, unlike the
  // unparsable one below.
  auto big = ReadWhole("POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n{}", "");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->BodyError->Code, "REQUEST_TOO_LARGE");
  EXPECT_FALSE(ReadWhole("GARBAGE\r\n\r\n", ""));
  // A body that stops inside its last chunk is incomplete, not an error (found by the fuzz target: the parser
  // must not be handed the same bytes twice).
  auto cut = ReadWhole("GET /m HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Body, "");
  EXPECT_FALSE(cut->BodyError);
  auto chunked =
      ReadWhole("POST /m HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Body, "{}");
}

}  // namespace
}  // namespace hub::lanapi
