// The network list profiles of the Windows registry: one subkey per known network, with its "Category" and
// "DateLastConnected".

#include "service/profile_windows.hpp"
#include "platform/windows_text.hpp"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>


namespace hub::service {

namespace win = platform::win;

namespace {

// A registry key closed when it goes.
class key {
 public:
  key(HKEY parent, const std::wstring& path, REGSAM access) {
    if (RegOpenKeyExW(parent, path.c_str(), 0, access | KEY_WOW64_64KEY, &h_) != ERROR_SUCCESS) h_ = nullptr;
  }
  ~key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  key(const key&) = delete;
  key& operator=(const key&) = delete;
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// A value's type and bytes; none when it cannot be read.
std::optional<std::pair<DWORD, std::vector<BYTE>>> readValue(HKEY k, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> data(size);
  // The value may grow between the two calls: then it is read as missing.
  if (RegQueryValueExW(k, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  return std::pair{type, std::move(data)};
}

// A 32-bit or 64-bit registry integer.
std::optional<std::uint64_t> integerValue(HKEY k, const wchar_t* name) {
  auto v = readValue(k, name);
  if (!v) return std::nullopt;
  const auto& [type, data] = *v;
  std::size_t width = 0;
  if (type == REG_DWORD) width = 4;
  if (type == REG_QWORD) width = 8;
  if (width == 0 || data.size() < width) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < width; ++i) n |= std::uint64_t(data[i]) << (8 * i);
  return n;
}

std::vector<std::wstring> subkeyNames(HKEY k) {
  DWORD count = 0, longest = 0;
  if (RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> names;
  std::wstring buf(longest + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = DWORD(buf.size());
    const LSTATUS r = RegEnumKeyExW(k, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_MORE_DATA) {  // a longer name was added meanwhile
      buf.resize(buf.size() * 2 + 256);
      --i;
      continue;
    }
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return {};  // a list that cannot be read whole counts as none
    names.emplace_back(buf.data(), len);
  }
  return names;
}

}  // namespace

std::vector<profileEntry> readProfilesAt(RegistryRoot root, std::string_view keyPath) {
  const HKEY parent = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring path = win::wide(keyPath);
  key profiles(parent, path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  if (profiles.get() == nullptr) return {};
  std::vector<profileEntry> entries;
  for (const std::wstring& name : subkeyNames(profiles.get())) {
    key sub(profiles.get(), name, KEY_QUERY_VALUE);
    if (sub.get() == nullptr) continue;
    profileEntry e;
    if (auto c = integerValue(sub.get(), L"Category")) {
      e.Category = *c;
      e.HasCategory = true;
    }
    if (auto v = readValue(sub.get(), L"DateLastConnected"); v && v->first == REG_BINARY) {
      if (auto t = parseSystemTime(v->second)) e.LastConnected = *t;
    }
    entries.push_back(e);
  }
  return entries;
}

std::vector<profileEntry> readProfiles() {
  return readProfilesAt(RegistryRoot::LocalMachine, kProfilesKey);
}

}  // namespace hub::service
