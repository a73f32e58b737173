/*
 * Answers requests under "/kurulum" with an HTML setup page or one of two shortcut files, built
 * anew for each request. ServeHTTP checks the method, matches the path and calls servePage or
 * serveDownload. Page and both files take their host from kasaHost and their port from port(), so
 * they lead to the same POS address. The host comes from the HostName callback, the request's Host
 * header or LANAddresses, and each source is filtered before use. Page passes inserted values
 * through esc or escURL as it writes them. All request methods are const and keep nothing between
 * calls.
 */
#include "webui/kurulum.hpp"

#include <fmt/format.h>

#include "lanapi/guards.hpp"
#include "webui/serve.hpp"
#include "webui/static.hpp"
#include "webui/webui.hpp"

namespace hub::webui {

namespace {

constexpr std::string_view kPublicText =
    "Ağ profili 'Ortak' (Public). Güvenlik duvarı kuralı yerel ağa açıktır; yine de ağı 'Özel' yapmanız "
    "önerilir.";
constexpr std::string_view kFixedIPText = "Ana bilgisayara modemden sabit IP (DHCP rezervasyonu) verin.";
constexpr std::string_view kStaffWiFiText = "Misafir Wi-Fi ağını kasa ve garson cihazlarının ağından ayırın.";
// ServeHTTP compares the path with its own literals, so renaming one of these addresses means
// changing it there too, or the page's button leads to a 404.
constexpr std::string_view kCmdURL = "/kurulum/Velisto-Dava.cmd";
constexpr std::string_view kCmdCPUURL = "/kurulum/Velisto-Dava.cmd?cpu=1";
constexpr std::string_view kURLFileURL = "/kurulum/Velisto-Dava.url";
constexpr std::string_view kSupermiumExe = "\"<Supermium klasörü>\\chrome.exe\" ";
// Ends inside an open quotation mark; Page appends the address and the closing mark. kSupermiumExe
// is complete and ends in a space, ready for its arguments.
constexpr std::string_view kFirefoxExe = "\"<Firefox klasörü>\\firefox.exe\" -new-window \"";

// Text and attribute values: every character that HTML gives a meaning escaped.
std::string esc(std::string_view s) {
  // Works byte by byte. This suits UTF-8, where the bytes of a multi-byte character are never
  // equal to one of these five ASCII characters, so Turkish letters pass unchanged.
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A link address: only http(s) and paths of this hub; every byte outside the unreserved and reserved sets
// percent-encoded, then escaped for the attribute.
std::string escURL(std::string_view u) {
  // An address with another scheme becomes "#", which leaves a link that goes nowhere instead of
  // running or opening something else.
  if (!(u.starts_with("http://") || u.starts_with("https://") || u.starts_with("/"))) return "#";
  std::string out;
  for (const char c : u) {
    // Unsigned, so that bytes from 0x80 up compare correctly and print as two hex digits: "ç" (C3
    // A7) becomes "%C3%A7". The kept set includes "%", so an address that is already encoded is
    // not encoded twice.
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
    if (keep)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", b);
  }
  // Percent-encoding keeps "&" and "'", which still have a meaning inside an attribute, hence the
  // second pass: "?a=1&b=2" ends as "?a=1&amp;b=2".
  return esc(out);
}

// The name goes into the quoted header value unescaped, so it must hold no quotation mark or line
// break; the callers pass literals.
void serveDownload(const lanapi::Request& r, lanapi::Stream& w, std::string_view name,
                   std::string_view bytes) {
  lanapi::Headers h;
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  // The bytes depend on the host name, addresses and port of the moment, so a stored copy could
  // point a till at an old address.
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  (void)r;  // a HEAD answer carries no body: the transport leaves it out
  lanapi::SendWhole(w, 200, std::move(h), bytes);
}

// The first value of a query parameter, decoded as a form value.
std::string queryValue(std::string_view query, std::string_view key) {
  // The bound is inclusive so that an empty last piece is looked at too; i then becomes size + 1
  // and the loop ends. For "a=1&cpu=1" the first pass takes "a=1" and sets i to 4, the second
  // takes "cpu=1" and sets i to 10.
  for (std::size_t i = 0; i <= query.size();) {
    const auto amp = std::min(query.find('&', i), query.size());
    const std::string_view pair = query.substr(i, amp - i);
    i = amp + 1;
    // Without "=", the whole pair is the key and its value is empty. Splitting comes before
    // decoding, so an encoded "&" or "=" stays part of its key or value.
    const auto eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == key)
      return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
  }
  return "";
}

}  // namespace

std::string RequestIP(const lanapi::Request& r) {
  std::string_view host = r.Headers.Get("Host");
  // A Host without a port does not split and is used whole; an IPv6 literal then still has its
  // brackets, which the next two lines remove.
  if (auto hp = lanapi::SplitHostPort(host)) host = hp->Host;
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  auto ip = lanapi::ParseIP(host);
  // Names fail to parse and give an empty result, as do addresses with a zone, which has meaning
  // only on the machine that wrote it.
  if (!ip || !ip->Zone.empty()) return "";
  // An IPv4 address written inside IPv6 keeps that form, as the browser wrote it.
  std::string text =
      ip->V4 && host.find(':') != std::string_view::npos ? "::ffff:" + ip->String() : ip->String();
  return SafeHost(text) ? text : "";
}

// An unset callback counts as no name. Callers read an empty result as "use an IP address":
// kasaHost goes on to its next source and Page leaves out the note about the name.
std::string Kurulum::hostName() const {
  std::string name = HostName ? HostName() : "";
  return IsNetBIOSSafe(name) ? name : "";
}

std::vector<std::string> Kurulum::lanAddresses() const {
  std::vector<std::string> out;
  if (!LANAddresses) return out;
  for (const auto& a : LANAddresses()) {
    // Tested before parsing, because an IPv4 address written inside IPv6 can also parse with V4
    // set and would otherwise enter the list.
    if (a.find(':') != std::string::npos) continue;
    if (auto ip = lanapi::ParseIP(a); ip && ip->V4) out.push_back(ip->String());
  }
  return out;
}

// The order matters: the computer name keeps working when the IP address changes, the address the
// browser just used is known to reach this hub, and the first LAN address is only a guess.
// Loopback is the last resort and works only on the hub's own computer.
std::string Kurulum::kasaHost(const lanapi::Request& r) const {
  if (auto h = hostName(); !h.empty()) return h;
  if (auto ip = RequestIP(r); !ip.empty()) return ip;
  if (auto lan = lanAddresses(); !lan.empty()) return lan.front();
  return "127.0.0.1";
}

void Kurulum::ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const {
  if (r.Method != "GET" && r.Method != "HEAD") return MethodNotAllowed(w);
  std::string_view path = r.Path;
  // One trailing slash is forgiven: "/kurulum/" opens the page, while "/kurulum//" is still not
  // found.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path == "/kurulum") return servePage(r, w);
  if (path == "/kurulum/Velisto-Dava.cmd") {
    // Only the exact value 1 selects software drawing; "cpu=true" or a bare "cpu" gives the
    // ordinary file. The two variants download under different names, so one does not replace the
    // other.
    const bool cpu = queryValue(r.RawQuery, "cpu") == "1";
    return serveDownload(r, w, cpu ? "Velisto-Dava-yazilim-cizim.cmd" : "Velisto-Dava.cmd",
                         KasaCmd(kasaHost(r), port(), cpu));
  }
  if (path == "/kurulum/Velisto-Dava.url")
    return serveDownload(r, w, "Velisto-Dava.url", KasaURLFile(kasaHost(r), port()));
  NotFoundPlain(w);
}

void Kurulum::servePage(const lanapi::Request& r, lanapi::Stream& w) const {
  lanapi::Headers h;
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  lanapi::SendWhole(w, 200, std::move(h), Page(r));
}

std::string Kurulum::Page(const lanapi::Request& r) const {
  const std::string host = kasaHost(r);
  // The plain address, without the silent printing parameter. The page's links and the Firefox
  // command use it, while the two Supermium commands take theirs from KasaURL.
  const std::string posURL = BaseURL(host, port());
  const std::string name = hostName();
  // An unset callback counts as UNKNOWN, so the firewall warning appears only when the profile is
  // reported as PUBLIC.
  const bool isPublic = (NetworkProfile ? NetworkProfile() : std::string("UNKNOWN")) == "PUBLIC";
  // These three commands are raw text here. They contain "<" and quotation marks, so they must go
  // through esc when written, or the browser would read the folder placeholder as a tag.
  const std::string gpu = std::string(kSupermiumExe) + SupermiumArgs(KasaURL(host, port(), false));
  const std::string cpu = std::string(kSupermiumExe) + SupermiumArgs(KasaURL(host, port(), true));
  const std::string firefox = std::string(kFirefoxExe) + posURL + "\"";

  std::string p;
  // Blocks with CSS or script are appended as they are, since fmt::format would take their braces
  // for fields. A raw literal ends at the first closing parenthesis followed by a double quote, so
  // the markup inside must not contain that pair.
  p += R"(<!DOCTYPE html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velisto Dava kurulumu</title>
<style>
body{font-family:Segoe UI,Arial,sans-serif;max-width:860px;margin:24px auto;padding:0 16px;color:#1d2530;line-height:1.5}
h1{font-size:28px;margin:0 0 16px}h2{font-size:20px;margin:28px 0 8px;border-bottom:1px solid #d5dbe3;padding-bottom:4px}
.warn{background:#fdecec;border:1px solid #d33;color:#8b1010;padding:10px 14px;border-radius:6px;margin:12px 0}
.big{font-size:26px;font-weight:600}code{background:#f1f3f6;padding:2px 6px;border-radius:4px;word-break:break-all}
.btn{display:inline-block;background:#1f6feb;color:#fff;text-decoration:none;padding:8px 14px;border-radius:6px;margin:4px 8px 4px 0}
.note{color:#4a5563}footer{margin:36px 0 12px;color:#6a7483;font-size:13px}
</style>
</head>
<body>
<h1>Velisto Dava kurulumu</h1>
)";
  if (isPublic)
    p += fmt::format("<div class=\"warn\" id=\"ag-uyari\"><b>Uyarı:</b> {}</div>\n", esc(kPublicText));
  // The script has to follow the element it reveals. It sticks to old syntax, because a browser
  // that fails the test must still be able to run it; typeof does not throw on a missing
  // WebAssembly.
  p +=
      R"(<div class="warn" id="tarayici-uyari" hidden>Bu tarayıcı Dava ekranını çalıştıramaz. Supermium ya da Firefox ESR 115 kurun.</div>
<script>if(typeof WebAssembly!=="object"||typeof Promise!=="function"){document.getElementById("tarayici-uyari").hidden=false;}</script>
<h2>Dava adresi</h2>
)";
  p +=
      fmt::format("<p><a class=\"big\" id=\"pos-url\" href=\"{}\">{}</a></p>\n", escURL(posURL), esc(posURL));
  // A usable name is kasaHost's first choice, so when there is one the address above contains it
  // and the note holds.
  if (!name.empty())
    p += fmt::format(
        "<p class=\"note\">Bu adres bilgisayarın adını ({}) kullanır; ana bilgisayarın IP adresi değişse de "
        "çalışır.</p>\n",
        esc(name));
  // These links are a fallback for networks that cannot resolve the name. With no IPv4 address the
  // heading is left out along with the list.
  if (const auto ips = lanAddresses(); !ips.empty()) {
    p += "<p class=\"note\">Bilgisayar adı çözülemezse IP adreslerinden birini kullanın:</p>\n<ul "
         "id=\"ip-urls\">\n";
    for (const auto& ip : ips) {
      const std::string u = BaseURL(ip, port());
      p += fmt::format("<li><a href=\"{}\">{}</a></li>\n", escURL(u), esc(u));
    }
    p += "</ul>\n";
  }
  p += fmt::format("<p>{}</p>\n<p>{}</p>\n", esc(kFixedIPText), esc(kStaffWiFiText));
  p += R"(<h2>Tarayıcı</h2>
<p>Windows 7, Windows 8 ve 8.1 ile 32 bit Windows (32 bit Windows 10 dahil) kasalarda Supermium tarayıcısını kullanın; Firefox ESR 115 de çalışır. Internet Explorer Dava ekranını açamaz.</p>
<p>Supermium kurulum dosyasını internete bağlı bir bilgisayardan Supermium projesinin sürümler (releases) sayfasından indirin; 32 bit Windows için 32 bit kurulum dosyasını seçin.</p>
<h2>Kısayol</h2>
<p>En kolay yol: komut dosyasını indirin, masaüstüne kaydedin ve çift tıklayın. Dava ekranını kasa ayarlarıyla Supermium'da açar; Supermium yoksa Firefox'ta, o da yoksa bu sayfayı açar.</p>
)";
  p += fmt::format("<p><a class=\"btn\" id=\"cmd\" href=\"{}\">Velisto-Dava.cmd</a>", escURL(kCmdURL));
  p += fmt::format(
      "<a class=\"btn\" id=\"cmd-cpu\" href=\"{}\">Velisto-Dava.cmd (yazılım çizim, WebGL olmayan "
      "bilgisayarlar)</a>",
      escURL(kCmdCPUURL));
  p += fmt::format("<a class=\"btn\" id=\"url-file\" href=\"{}\">Velisto-Dava.url</a></p>\n",
                   escURL(kURLFileURL));
  p +=
      R"(<p class="note">.url dosyası varsayılan tarayıcıyı açar; fişlerin sessiz yazdırılması için .cmd dosyası gerekir.</p>
<p>Elle kısayol oluşturmak için hedef olarak şunu yazın:</p>
)";
  p += fmt::format("<p><code id=\"shortcut-gpu\">{}</code></p>\n", esc(gpu));
  p += "<p>WebGL desteklemeyen bilgisayarlar için ikinci bir kısayol:</p>\n";
  p += fmt::format("<p><code id=\"shortcut-cpu\">{}</code></p>\n", esc(cpu));
  p +=
      R"(<p class="note">Ayrı profil (Dava-Profil), Supermium normal profiliyle açıkken de sessiz yazdırmanın çalışmasını sağlar. Adresteki "yazdirma=1" yeni siparişlerin fişlerini yazdırma penceresi açmadan varsayılan yazıcıya gönderir.</p>
<h2>Firefox ESR</h2>
)";
  p += fmt::format("<p><code id=\"firefox\">{}</code></p>\n", esc(firefox));
  p +=
      R"(<p>Firefox'ta sessiz yazdırma için about:config sayfasında print.always_print_silent ayarını oluşturun ve true yapın.</p>
)";
  p += fmt::format("<footer>Velisto Rir Odazazedov {}</footer>\n</body>\n</html>\n", esc(Version));
  return p;
}

}  // namespace hub::webui
