/*
 * Turns the JSON settings file of a data folder into a checked Config, merges new values back into
 * that file, and works out the data, program and web UI folders. Loading has two steps: readRaw
 * gives a map of raw members, and parseConfig applies the type and range rules to it. WriteConfig
 * shares only the first step, which is how keys unknown to this program survive a rewrite.
 * ResolveDataDir gives the folder that the loading and writing functions then take as their
 * dataDir.
 */
#include "app/config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace hub::app {

namespace fs = std::filesystem;

namespace {

// The four keys only test installations may set, in their order.
constexpr std::string_view kTestKeys[] = {"heartbeatIntervalMs", "cloudOnlineWindowMs", "pushIntervalMs",
                                          "pullIntervalMs"};
// A key in neither this list nor kTestKeys is not an error: parseConfig only collects it in
// Config::Unknown. A new setting has to be added here as well as read in parseConfig, or it would
// be reported as unknown.
constexpr std::string_view kKnownKeys[] = {"port", "cloudUrl", "webuiDir", "logLevel", "printAgent"};
// One hour. The refusal text in parseConfig spells out the same bound, so the two change together.
constexpr int64_t kMaxIntervalMs = 3'600'000;

// The record an ErrTestOnlySettings refusal carries, so it is recognised however it is worded.
struct testOnlySettings {
  // In the order of kTestKeys, not of the file.
  std::vector<std::string> Keys;
};

std::string invalid(std::string_view key, std::string_view path, std::string_view reason) {
  return fmt::format("Ayar dosyasında \"{}\" geçersiz ({}): {}", key, path, reason);
}

// A JSON number that is a whole number without fraction or exponent, as a signed 64-bit value.
std::optional<int64_t> wholeNumber(const json::Value& v) {
  if (v.type != json::Value::Type::Number) return std::nullopt;
  int64_t n = 0;
  // from_chars stops at the first character it cannot use, so the test against the end is what
  // refuses fractions and exponents: "7480.5" stops at the dot and "1e3" after the 1. A number too
  // large for 64 bits is reported through ec.
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

// A key set to null counts as missing, so its setting keeps the default. The pointer leads into
// raw and is valid only as long as that map entry.
const json::Value* present(const RawConfig& raw, std::string_view key) {
  auto it = raw.find(std::string(key));
  if (it == raw.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

// Recursive, with two spaces for each level. The opening bracket goes wherever the caller stands,
// so only the lines after it are indented here; values that are neither object nor array go to
// json::WriteTree.
void writeIndented(std::string& out, const json::Value& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(std::size_t(2 * d), ' ');
  };
  switch (v.type) {
    case json::Value::Type::Object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        json::WriteString(out, v.members[i].key);
        out += ": ";
        writeIndented(out, v.members[i].value, depth + 1);
      }
      // Back to the value's own depth, so the brace lines up with the line that opened it: at
      // depth 1 the members get four spaces and the brace two.
      newline(depth);
      out += '}';
      return;
    case json::Value::Type::Array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        writeIndented(out, v.items[i], depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    default:
      json::WriteTree(out, v);
  }
}

json::Value stringValue(std::string s) {
  json::Value v;
  v.type = json::Value::Type::String;
  v.text = std::move(s);
  return v;
}

// The system's separator, the one a cleaned path holds ("\" on Windows, where cleaning turns "/" into it).
constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);

// Brings a path into a form that can be compared as text: "." and ".." resolved, no separator at
// the end, lower case. The loop keeps the last character, so the root "/" does not become empty.
std::string cleanLower(std::string_view path) {
  std::string s = platform::PathToUTF8(platform::PathFromUTF8(path).lexically_normal());
  while (s.size() > 1 && s.back() == kSeparator) s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  return platform::Environment(name);
}

// The result is a view into s and is valid only while the text behind s is.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A character that is not white space exists here, so the second search cannot fail: for " ab "
  // b is 1, the last match is 2 and the length is 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

domain::SyncOptions Config::SyncOptions() const {
  auto o = domain::DefaultSyncOptions();
  auto set = [](std::chrono::milliseconds& d, int64_t ms) {
    // parseConfig refuses intervals below 1, so a 0 in a Config it made means that the key was
    // missing or null.
    if (ms > 0) d = std::chrono::milliseconds(ms);
  };
  set(o.HeartbeatInterval, HeartbeatIntervalMs);
  set(o.CloudOnlineWindow, CloudOnlineWindowMs);
  set(o.PushInterval, PushIntervalMs);
  set(o.PullInterval, PullIntervalMs);
  return o;
}

std::string ConfigPath(std::string_view dataDir) {
  return files::Join(dataDir, kConfigFileName);
}

base::Result<RawRead> readRaw(std::string_view path) {
  const std::string unreadable = fmt::format("Ayar dosyası okunamadı ({})", path);
  // Only a file that is not there means the defaults: one the user may not read, or a folder under its name,
  // is an error.
  auto st = files::Stat(path);
  if (!st) {
    const files::PathFailure* f = st.error().Find<files::PathFailure>();
    // not_a_directory means that a parent in the path is a plain file, so no settings file can
    // exist there either.
    if (f != nullptr &&
        (f->Error == std::errc::no_such_file_or_directory || f->Error == std::errc::not_a_directory)) {
      return RawRead{};
    }
    return base::Fail(st.error().wrap(unreadable));
  }
  // On Linux a folder can be opened like a file and fails only when it is read, so it is refused
  // before the stream is opened.
  if (st->Dir) return base::Fail(files::PathError("read", path, EISDIR).wrap(unreadable));
  std::ifstream in{platform::PathFromUTF8(path), std::ios::binary};
  if (!in) return base::Fail(files::PathError("open", path, errno).wrap(unreadable));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(files::PathError("read", path, EIO).wrap(unreadable));
  std::string text = ss.str();
  std::string_view body = text;
  // The UTF-8 byte order mark, which some Windows editors put first. TrimSpace does not count it
  // as white space, so it has to go before the blank check; a file holding only the mark is then
  // blank.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  RawRead out{.Exists = true};
  if (TrimSpace(body).empty()) return out;
  auto tree = json::Parse(body);
  if (!tree || tree->type != json::Value::Type::Object) {
    return base::Fail(fmt::format("Ayar dosyası geçersiz JSON ({}): bir nesne olmalı.", path));
  }
  for (auto& m : tree->members) out.Values[m.key] = std::move(m.value);
  return out;
}

// Stops at the first broken rule, so a file with several mistakes reports one at a time. The path
// is used only in the messages.
base::Result<Config> parseConfig(const RawConfig& raw, bool allowTestKeys, std::string_view path) {
  Config c;
  std::vector<std::string> testKeys;
  // Being present is enough here, even with null, although a null would set nothing in the
  // interval loop further down.
  for (auto k : kTestKeys) {
    if (raw.contains(std::string(k))) testKeys.emplace_back(k);
  }
  if (!testKeys.empty() && !allowTestKeys) {
    std::string keys = fmt::format("{}", fmt::join(testKeys, ", "));
    return base::Fail(base::Err::Carrying(testOnlySettings{testKeys},
                                          fmt::format("{} ({}: {})", kMsgTestOnlySettings, path, keys)));
  }
  for (const auto& [k, v] : raw) {  // the map's order is ascending byte order
    bool known = std::find(std::begin(kKnownKeys), std::end(kKnownKeys), k) != std::end(kKnownKeys) ||
                 std::find(std::begin(kTestKeys), std::end(kTestKeys), k) != std::end(kTestKeys);
    if (!known) c.Unknown.push_back(k);
  }
  if (auto* v = present(raw, "port")) {
    auto n = wholeNumber(*v);
    if (!n || *n < 1 || *n > 65535)
      return base::Fail(invalid("port", path, "1 ile 65535 arasında bir tam sayı olmalı."));
    c.Port = *n;
  }
  // The three text settings share one type check and one trimming. The form of an address or a
  // folder is not examined here.
  for (auto [key, field] : {std::pair{"cloudUrl", &c.CloudURL}, std::pair{"webuiDir", &c.WebUIDir},
                            std::pair{"logLevel", &c.LogLevel}}) {
    auto* v = present(raw, key);
    if (!v) continue;
    if (v->type != json::Value::Type::String) return base::Fail(invalid(key, path, "metin olmalı."));
    *field = std::string(TrimSpace(v->text));
  }
  // Trimmed and lowered before the comparison, so " WARN " passes as "warn", and a blank text
  // becomes "info". The spelling "warning" is kept as it is, so a reader of LogLevel has to know
  // both.
  std::transform(c.LogLevel.begin(), c.LogLevel.end(), c.LogLevel.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (c.LogLevel.empty()) c.LogLevel = "info";
  if (c.LogLevel != "debug" && c.LogLevel != "info" && c.LogLevel != "warn" && c.LogLevel != "warning" &&
      c.LogLevel != "error") {
    return base::Fail(invalid("logLevel", path, "debug, info, warn veya error olmalı."));
  }
  if (auto* v = present(raw, "printAgent")) {
    if (v->type != json::Value::Type::Bool)
      return base::Fail(invalid("printAgent", path, "true ya da false olmalı."));
    c.PrintAgent = v->boolean;
  }
  // Same order as kTestKeys, because the loop pairs the two by index; changing one list alone
  // would put a value into the wrong field.
  int64_t* intervals[] = {&c.HeartbeatIntervalMs, &c.CloudOnlineWindowMs, &c.PushIntervalMs,
                          &c.PullIntervalMs};
  for (std::size_t i = 0; i < std::size(kTestKeys); ++i) {
    auto* v = present(raw, kTestKeys[i]);
    if (!v) continue;
    auto n = wholeNumber(*v);
    if (!n || *n < 1 || *n > kMaxIntervalMs) {
      return base::Fail(invalid(kTestKeys[i], path, "1 ile 3600000 arasında milisaniye olmalı."));
    }
    *intervals[i] = *n;
  }
  return c;
}

bool IsTestOnlySettings(const base::Err& e) {
  return e.Find<testOnlySettings>() != nullptr;
}

base::Result<Config> LoadConfig(std::string_view dataDir, bool allowTestKeys) {
  std::string path = ConfigPath(dataDir);
  auto raw = TRY(readRaw(path));
  return parseConfig(raw.Values, allowTestKeys, path);
}

base::Result<void> WriteConfig(std::string_view dataDir, const RawConfig& values) {
  std::string path = ConfigPath(dataDir);
  // An existing file that cannot be read or parsed ends the call here, before anything is written,
  // so its contents are not replaced by defaults.
  auto current = TRY(readRaw(path));
  RawConfig merged = std::move(current.Values);
  json::Value port;
  port.type = json::Value::Type::Number;
  port.text = std::to_string(kDefaultPort);
  // try_emplace leaves an existing key alone, so the defaults fill gaps only, while the caller's
  // values are assigned last and win. With port 8000 in the file and no port in values, 8000
  // stays.
  merged.try_emplace("port", port);
  merged.try_emplace("cloudUrl", stringValue(""));
  merged.try_emplace("webuiDir", stringValue(""));
  merged.try_emplace("logLevel", stringValue("info"));
  for (const auto& [k, v] : values) merged[k] = v;

  json::Value doc;
  doc.type = json::Value::Type::Object;
  for (const auto& [k, v] : merged) doc.members.push_back({k, v});
  std::string bytes;
  writeIndented(bytes, doc, 0);
  bytes += '\n';

  TRY(files::MakeFolders(dataDir, 0700));
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(platform::PathFromUTF8(tmp), std::ios::binary | std::ios::trunc);
    if (!out) return base::Fail(files::PathError("open", tmp, errno));
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show up only now; the check has to
    // come after it.
    out.close();
    if (!out) return base::Fail(files::PathError("write", tmp, errno));
  }
  // Done under the temporary name, so that the step is complete before the file takes its final
  // name.
  TRY(files::MakePrivate(tmp));
  // The old settings stay in place until the new file is completely written; a failure in any step
  // before this one leaves them as they were.
  if (auto r = files::RenameFile(tmp, path); !r) {
    (void)files::RemoveFile(tmp);
    return r;
  }
  return {};
}

std::string DefaultDataDir(const EnvFunc& getenv) {
  // Looked up on every platform, so setting this variable moves the default folder on Linux too.
  std::string base = getenv("ProgramData");
  // Windows' own machine-wide folder; where a Linux machine keeps services' state.
  if (base.empty()) base = platform::kWindows ? "C:\\ProgramData" : "/var/lib";
  return files::Join(files::Join(base, "Velisto"), "Rir Odazazedov");
}

bool forbiddenDataDir(std::string_view path, const EnvFunc& getenv) {
  // The user's home folder: Windows names it USERPROFILE (HOME is seldom set there).
  std::string home = getenv(platform::kWindows ? "USERPROFILE" : "HOME");
  if (home.empty()) return false;
  std::string bad =
      cleanLower(files::Join(files::Join(files::Join(home, "Library"), "Application Support"), "Velisto"));
  std::string p = cleanLower(path);
  // The added separator keeps neighbours out: a folder beside the forbidden one whose name merely
  // begins the same way is not below it.
  return p == bad || p.starts_with(bad + kSeparator);
}

base::Result<std::string> ResolveDataDir(std::string_view option, const EnvFunc& getenv) {
  std::string dir(TrimSpace(option));
  if (dir.empty()) dir = DefaultDataDir(getenv);
  std::error_code ec;
  // A relative option counts from the current working folder: "data/../hub" given in /srv becomes
  // /srv/hub after the normalising below.
  fs::path abs = fs::absolute(platform::PathFromUTF8(dir), ec);
  if (ec) return base::Fail(base::Err(files::Reason(ec)).wrap("Veri klasörü çözülemedi"));
  std::string s = platform::PathToUTF8(abs.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  // Checked on the absolute, normalised path, because a relative option or one with ".." can lead
  // into the forbidden folder without its text showing it.
  if (forbiddenDataDir(s, getenv))
    return base::Fail(fmt::format("Bu klasör ana bilgisayar verisi için kullanılamaz: {}", s));
  return s;
}

std::string ExeDir() {
  auto exe = platform::ExecutablePath();
  if (!exe || exe->empty()) return "";
  return platform::PathToUTF8(platform::PathFromUTF8(*exe).parent_path());
}

std::string ResolveWebUIDir(std::string_view option, bool optionGiven, std::string_view settingsValue) {
  // An option that was given but is blank falls through to the setting, as if it had not been
  // given.
  if (optionGiven && !TrimSpace(option).empty()) return files::Abs(option);
  std::string exe = ExeDir();
  if (!settingsValue.empty()) {
    // The leading slash is tested separately because on Windows a path such as "/srv/web" has no
    // drive and is not absolute to the library. When the program's folder is unknown, a relative
    // setting is returned as it stands.
    if (settingsValue.starts_with('/') || platform::PathFromUTF8(settingsValue).is_absolute() ||
        exe.empty()) {
      return std::string(settingsValue);
    }
    return files::Join(exe, settingsValue);
  }
  return exe.empty() ? "webui" : files::Join(exe, "webui");
}

}  // namespace hub::app
