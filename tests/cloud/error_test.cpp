#include "cloud/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/errors.hpp"

namespace hub::cloud {
namespace {

TEST(CloudError, TextFormsAndClassification) {
  Error net{.Code = "CLOUD_UNREACHABLE", .Message = "Buluta ulaşılamıyor.", .Network = true};
  EXPECT_EQ(net.Text(), "cloud: CLOUD_UNREACHABLE");
  net.Cause = base::Err("Post \"https://b/v1/pos/hub/push\": timed out");
  EXPECT_EQ(net.Text(), "cloud: CLOUD_UNREACHABLE: Post \"https://b/v1/pos/hub/push\": timed out");
  EXPECT_EQ((Error{.Status = 404, .Code = "X", .Message = "a b"}).Text(), "cloud: HTTP 404 X: a b");

  struct Case {
    Error e;
    bool reached;
  };
  const Case cases[] = {
      {{.Status = 404}, true},  {{.Status = 409}, true},
      {{.Status = 200}, true},  {{.Status = 0}, true},
      {{.Status = 429}, false}, {{.Status = 500}, false},
      {{.Status = 503}, false}, {{.Status = 404, .Network = true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Reached(), c.reached) << c.e.Status;
    EXPECT_EQ(c.e.Retryable(), !c.reached) << c.e.Status;
  }
}

TEST(CloudError, Int64FieldReadsOnlyWholeNumbers) {
  struct Case {
    std::string body;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {R"({"code":"POS_SEQ_GAP","expectedSeq":42})", 42},
      {R"({"expectedSeq":-7})", -7},
      {R"({"expectedSeq":"42"})", std::nullopt},
      {R"({"expectedSeq":42.5})", std::nullopt},
      {R"({"expectedSeq":4e1})", std::nullopt},
      {R"({"expectedSeq":99999999999999999999})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([42])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Error{.Body = c.body}.Int64Field("expectedSeq"), c.want) << c.body;
}

TEST(ToDomain, MapsEveryKindOfCloudFailure) {
  struct Case {
    Error in;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {{.Code = "HUB_CREDENTIAL_MISSING", .Message = "Ana bilgisayar bulut kimliği eksik."},
       500,
       "HUB_CREDENTIAL_MISSING",
       "Ana bilgisayar bulut kimliği eksik."},
      {{.Status = 404, .Code = "PAIR_TICKET_INVALID", .Message = "Bilet geçersiz."},
       404,
       "PAIR_TICKET_INVALID",
       "Bilet geçersiz."},
      {{.Status = 200, .Code = "CLOUD_BAD_RESPONSE", .Message = "Kayıt yanıtı eksik."},
       200,
       "CLOUD_BAD_RESPONSE",
       "Kayıt yanıtı eksik."},
      {{.Status = 403}, 403, "CLOUD_ERROR", "Bulut isteği başarısız oldu."},
      {{.Status = 429, .Code = "RATE", .Message = "Yavaş"}, 503, "CLOUD_UNREACHABLE", "Buluta ulaşılamıyor."},
      {{.Status = 502, .Code = "HTTP_502", .Message = "Bad Gateway"},
       503,
       "CLOUD_UNREACHABLE",
       "Buluta ulaşılamıyor."},
      {{.Code = "CLOUD_NOT_CONFIGURED", .Message = "Bulut adresi ayarlanmamış.", .Network = true},
       503,
       "CLOUD_NOT_CONFIGURED",
       "Buluta ulaşılamıyor."},
      {{.Code = "CLOUD_UNREACHABLE", .Message = "Bulut yanıtı okunamadı.", .Network = true},
       503,
       "CLOUD_UNREACHABLE",
       "Buluta ulaşılamıyor."},
  };
  for (const Case& c : cases) {
    const base::Err mapped = ToDomain(base::Err(c.in).wrap("claim"));
    const domain::Error* d = domain::AsError(mapped);
    ASSERT_NE(d, nullptr) << c.in.Text();
    EXPECT_EQ(d->Status, c.status) << c.in.Text();
    EXPECT_EQ(d->Code, c.code) << c.in.Text();
    EXPECT_EQ(d->Message, c.message) << c.in.Text();
  }
  const base::Err plain("kimlik işlevi başarısız");
  EXPECT_EQ(ToDomain(plain).text(), "kimlik işlevi başarısız");
  EXPECT_EQ(domain::AsError(ToDomain(plain)), nullptr);
}

}  // namespace
}  // namespace hub::cloud
