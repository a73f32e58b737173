// The shortcut files of the setup page and the POS addresses written into them.
#include <fmt/format.h>

#include <array>

#include "lanapi/guards.hpp"
#include "webui/kurulum.hpp"
#include "webui/webui.hpp"

namespace hub::webui {

namespace {

constexpr std::string_view kFallbackHost = "127.0.0.1";
constexpr std::string_view kProfile = "%LOCALAPPDATA%\\Velisto\\Dava-Profil";

// Host text that fails the check never reaches a shortcut; the loopback address takes its place.
std::string_view usable(std::string_view host) {
  return SafeHost(host) ? host : kFallbackHost;
}

// The arguments with the browser profile's folder as given: the path itself, or the shortcut's variable.
std::string supermiumArgs(std::string_view address, std::string_view profile) {
  // Both values stand in double quotes so that spaces in them do not split the argument. They may
  // also be batch variables, which cmd expands when the shortcut runs.
  return fmt::format(
      "--app=\"{}\" --kiosk-printing --autoplay-policy=no-user-gesture-required --user-data-dir=\"{}\"",
      address, profile);
}

}  // namespace

// The host ends up in a batch file, where "%" starts a variable, a quote ends the quoted text and
// the other characters are operators. Addresses are tested for these as well, because an IPv6 zone
// is written with "%".
bool SafeHost(std::string_view host) {
  if (IsNetBIOSSafe(host)) return true;
  if (!lanapi::ParseIP(host)) return false;
  return host.find_first_of("%\"&<>^| ") == std::string_view::npos;
}

std::string BaseURL(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}/", host, port);
  return fmt::format("http://{}:{}/", host, port);
}

std::string KasaURL(std::string_view host, int port, bool softwareDrawing) {
  return BaseURL(host, port) + (softwareDrawing ? "?yazdirma=1&cpu=1" : "?yazdirma=1");
}

std::string SupermiumArgs(std::string_view address) {
  return supermiumArgs(address, kProfile);
}

std::string KasaCmd(std::string_view host, int port, bool softwareDrawing) {
  const std::string_view h = usable(host);
  const std::string base = BaseURL(h, port);
  // Each test sets the variable only while it is still empty, so the first browser found wins.
  auto find = [](std::string_view var, std::string_view root, std::string_view exe, std::string_view guard,
                 bool first) {
    // Builds one batch line: an optional test that var is still empty, an optional test that the
    // guard variable exists, then the file test and the assignment. Without the guard an undefined
    // root would expand to nothing and the test would look in the root of the current drive.
    return fmt::format("{}{}if exist \"%{}%\\{}\" set \"{}=%{}%\\{}\"",
                       first ? "" : fmt::format("if not defined {} ", var),
                       guard.empty() ? "" : fmt::format("if defined {} ", guard), root, exe, var, root, exe);
  };
  // The script clears each result variable before its searches, since an inherited value would
  // make the later tests skip. Every branch ends in "goto :eof", or it would run on into the next
  // label. The empty quotes after start are the window title; without them start would take the
  // quoted program path for it.
  const std::array<std::string, 25> lines = {
      "@echo off",
      "rem Velisto Dava shortcut: opens the POS screen in Supermium with silent printing, else in Firefox, "
      "else the "
      "setup page.",
      "setlocal",
      fmt::format("set \"VELISTO_URL={}\"", KasaURL(h, port, softwareDrawing)),
      fmt::format("set \"VELISTO_PROFIL={}\"", kProfile),
      "set \"VELISTO_EXE=\"",
      find("VELISTO_EXE", "ProgramW6432", "Supermium\\chrome.exe", "ProgramW6432", true),
      find("VELISTO_EXE", "ProgramFiles", "Supermium\\chrome.exe", "", false),
      find("VELISTO_EXE", "ProgramFiles(x86)", "Supermium\\chrome.exe", "ProgramFiles(x86)", false),
      find("VELISTO_EXE", "LOCALAPPDATA", "Supermium\\chrome.exe", "", false),
      find("VELISTO_EXE", "LOCALAPPDATA", "Supermium\\Application\\chrome.exe", "", false),
      "if defined VELISTO_EXE goto supermium",
      "set \"VELISTO_FF=\"",
      find("VELISTO_FF", "ProgramW6432", "Mozilla Firefox\\firefox.exe", "ProgramW6432", true),
      find("VELISTO_FF", "ProgramFiles", "Mozilla Firefox\\firefox.exe", "", false),
      find("VELISTO_FF", "ProgramFiles(x86)", "Mozilla Firefox\\firefox.exe", "ProgramFiles(x86)", false),
      "if defined VELISTO_FF goto firefox",
      fmt::format("start \"\" \"{}kurulum\"", base),
      "goto :eof",
      ":supermium",
      "start \"\" \"%VELISTO_EXE%\" " + supermiumArgs("%VELISTO_URL%", "%VELISTO_PROFIL%"),
      "goto :eof",
      ":firefox",
      fmt::format("start \"\" \"%VELISTO_FF%\" -new-window \"{}\"", base),
      "goto :eof",
  };
  std::string out;
  // Batch files need CRLF line ends; with bare line feeds cmd can miss labels.
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string KasaURLFile(std::string_view host, int port) {
  // An INI-style file read by the Windows shell. It holds the plain base address, without the
  // query that KasaURL adds.
  return "[InternetShortcut]\r\nURL=" + BaseURL(usable(host), port) + "\r\n";
}

}  // namespace hub::webui
