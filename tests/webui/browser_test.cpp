// What the hub serves, in a real browser: headless Chromium on loopback against the LAN server with the web
// UI behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "browser.hpp"
#include "hubtest/temp_dir.hpp"
#include "lan_fixture.hpp"
#include "webui/webui.hpp"

namespace hub::webui {
namespace {

using ::testing::HasSubstr;

// Must equal the commandId written out in the script of kPosPage: the command test compares it
// with what the engine received.
constexpr std::string_view kCommandID = "0190f1a2-0000-7000-8000-0000000000c1";

// A page of the POS screen's kind: it follows the event stream and posts a command to the hub named by
// "hub" (its own origin by default), and lists the operations it is sent.
constexpr std::string_view kPosPage = R"(<!doctype html><meta charset="utf-8"><title>Dava</title>
<ul id="ops"></ul>
<script>
const q = new URLSearchParams(location.search);
const hub = q.get("hub") || location.origin;
const token = q.get("token"), device = q.get("device");
window.outcome = {ws: "pending"};
const ws = new WebSocket(hub.replace(/^http/, "ws") + "/hub/v1/events?token=" + encodeURIComponent(token) +
                         "&device=" + encodeURIComponent(device));
ws.onmessage = (m) => {
  const e = JSON.parse(m.data);
  if (e.type === "hello") window.outcome.ws = "open";
  if (e.type === "op") {
    const li = document.createElement("li");
    li.textContent = e.opType + " " + e.cursor.seq;
    document.getElementById("ops").appendChild(li);
  }
};
ws.onerror = () => { window.outcome.ws = "refused"; };
window.post = () => fetch(hub + "/hub/v1/commands", {
  method: "POST",
  headers: {"Authorization": "Bearer " + token, "X-Velisto-Device": device, "Content-Type": "application/json"},
  body: JSON.stringify({commandId: "0190f1a2-0000-7000-8000-0000000000c1", type: "SOLD_OUT_SET",
                        payload: {productId: "p-1", soldOut: true}})
}).then((r) => String(r.status), () => "refused");
</script>
)";

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// ASSERT_NE returns from this helper alone: if the file cannot be opened, the failure is recorded
// and the caller goes on without the .gz file.
void writeGzip(const std::filesystem::path& p, std::string_view bytes) {
  gzFile f = gzopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
}

// One browser for the suite (starting it is the slow part); a hub per test.
class BrowserTest : public ::testing::Test {
 protected:
  // The tab keeps its last page from test to test, so each test starts its hub and then opens its
  // own page.
  static void SetUpTestSuite() { browser_ = new testing::Browser(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }

  BrowserTest() {
    const auto dir = tmp_.path();
    write(dir / "index.html", R"(<!doctype html><script src="/assets/app.js"></script><div id="app"></div>)");
    write(dir / "assets" / "app.js", R"(window.served = "plain";)");
    writeGzip(dir / "assets" / "app.js.gz", R"(window.served = "gzip";)");
    write(dir / "pos.html", kPosPage);
  }

  // Call it once in a test, before origin() or posPage(), which read the port from lan_. The
  // server's fallback holds a plain pointer to the handler, so handler_ has to be set first and
  // stay in place while lan_ runs.
  void startHub(HandlerOptions o = {}) {
    o.Dir = tmp_.path().string();
    handler_ = Handler::New(std::move(o)).value();
    lanapi::LanSetup s;
    s.Http.StreamFallback = [h = handler_.get()](const lanapi::Request& r, lanapi::Stream& w) {
      h->ServeHTTP(r, w);
    };
    lan_ = std::make_unique<lanapi::LanHarness>(std::move(s));
  }
  std::string origin(std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}", host, lan_->Port());
  }
  std::string posPage(std::string_view host, const testing::PairedDevice& d) const {
    return fmt::format("{}/pos.html?hub={}&token={}&device={}", origin(host), origin(), d.Token,
                       d.Row.DeviceID);
  }

  static testing::Browser* browser_;
  testing::TempDir tmp_;
  // Members are destroyed from the bottom up: the server goes first, then the handler it points
  // to, then the folder the handler was given.
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<lanapi::LanHarness> lan_;
};

testing::Browser* BrowserTest::browser_ = nullptr;

TEST_F(BrowserTest, SetupPageRendersWithItsLinksAndWarnings) {
  startHub({.Version = "0.2.0",
            .HostName = [] { return std::string("KASA-PC"); },
            .LANAddresses = [] { return std::vector<std::string>{"192.168.1.20"}; },
            .NetworkProfile = [] { return std::string("PUBLIC"); }});
  auto& b = *browser_;
  b.Open(origin() + "/kurulum");
  EXPECT_EQ(b.Eval("document.title"), R"("Velisto Dava kurulumu")");
  EXPECT_EQ(b.Eval("document.documentElement.lang"), R"("tr")");
  // href is the URL as the browser parsed it, with the host in lower case, so KASA-PC is expected
  // as kasa-pc.
  EXPECT_EQ(b.Eval("document.getElementById('pos-url').href"), R"("http://kasa-pc:7480/")");
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#ip-urls a')].map(a => a.href).join(' ')"),
            R"("http://192.168.1.20:7480/")");
  // The public network's warning shows; the old-browser warning stays hidden in a browser that can run Dava.
  EXPECT_EQ(b.Eval("getComputedStyle(document.getElementById('ag-uyari')).display"), R"("block")");
  EXPECT_THAT(b.Eval("document.getElementById('ag-uyari').innerText"), HasSubstr("Ortak"));
  EXPECT_EQ(b.Eval("document.getElementById('tarayici-uyari').hidden"), "true");
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('a.btn')].map(a => a.getAttribute('href')).join(' ')"),
            R"("/kurulum/Velisto-Dava.cmd /kurulum/Velisto-Dava.cmd?cpu=1 /kurulum/Velisto-Dava.url")");
  // Eval() awaits the promise, so the downloaded text itself is compared. It is plain text and not
  // a parsed URL, so the host keeps its capitals.
  EXPECT_EQ(b.Eval("fetch(document.getElementById('url-file').href).then(r => r.text())"),
            R"("[InternetShortcut]\r\nURL=http://KASA-PC:7480/\r\n")");
  EXPECT_THAT(
      b.Eval("fetch('/kurulum/Velisto-Dava.cmd?cpu=1').then(r => r.headers.get('content-disposition'))"),
      HasSubstr("Velisto-Dava-yazilim-cizim.cmd"));
  const auto shot = testing::TestOutputDir() / "kurulum.png";
  b.Screenshot(shot);
  EXPECT_GT(std::filesystem::file_size(shot), 10'000u) << shot;
}

TEST_F(BrowserTest, APrecompressedScriptRunsInThePage) {
  startHub();
  auto& b = *browser_;
  b.Open(origin() + "/");
  EXPECT_EQ(b.Eval("window.served"), R"("gzip")");
  // The fixture writes no file at this path, so finding app.js in the answer shows that index.html
  // was served in its place.
  EXPECT_EQ(b.Eval("fetch('/masalar/12').then(r => r.text()).then(t => t.includes('app.js'))"), "true");
}

TEST_F(BrowserTest, APageOfTheHubFollowsTheEventStreamAndPostsACommand) {
  startHub();
  auto owner = lan_->Pair("u-owner");
  auto& b = *browser_;
  b.Open(posPage("127.0.0.1", owner));
  // The page opens its WebSocket from a script, so the engine may have no subscriber yet when
  // Open() returns; hello is delivered once there is one. The page reports "open" on that event,
  // not on the connection alone.
  lan_->Engine().AwaitSubscribers(1);
  lan_->Engine().Deliver({.Type = "hello", .Cursor = {3, 7}});
  ASSERT_TRUE(b.WaitFor("window.outcome.ws === 'open'")) << b.Eval("window.outcome");
  EXPECT_EQ(b.Eval("post()"), R"("200")");
  const auto calls = lan_->Engine().Calls().Execute;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Command.CommandID, kCommandID);
  domain::OpAfter after;
  after.SoldOut = {domain::SoldOut{.ProductID = "p-1", .SoldOut = true, .At = "t", .ByUserID = "u-owner"}};
  lan_->Engine().Deliver(
      {.Type = "op", .Cursor = {3, 8}, .OpType = "SOLD_OUT_SET", .ActorUserID = "u-owner", .After = after});
  // The event reaches the page in its own time, so the list is polled. The item shows the
  // operation type and the cursor's seq, 8 from {3, 8}.
  EXPECT_TRUE(b.WaitFor("document.querySelectorAll('#ops li').length === 1"));
  EXPECT_EQ(b.Eval("document.querySelector('#ops li').textContent"), R"("SOLD_OUT_SET 8")");
}

TEST_F(BrowserTest, TheSamePageFromAnotherOriginIsRefused) {
  startHub();
  auto owner = lan_->Pair("u-owner");
  auto& b = *browser_;
  b.Open(posPage("localhost", owner));  // the same hub and page, under another origin
  EXPECT_TRUE(b.WaitFor("window.outcome.ws === 'refused'")) << b.Eval("window.outcome");
  // A failed fetch makes post() resolve to "refused" and not to a status. That alone would not
  // show whether the command ran, since a browser can withhold the answer to a request that was
  // carried out; the empty Execute list does.
  EXPECT_EQ(b.Eval("post()"), R"("refused")");
  EXPECT_TRUE(lan_->Engine().Calls().Execute.empty());
}

}  // namespace
}  // namespace hub::webui
