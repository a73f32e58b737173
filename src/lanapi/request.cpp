/*
 * Provides ASCII text helpers, the header field list and the recorder of an answer's status and
 * body. Lookups scan the fields in order and match names through EqualFold, so repeated names stay
 * separate entries until Set replaces them. The views they return point into the stored strings
 * and hold only until the list changes.
 */
#include "lanapi/request.hpp"

#include <algorithm>

namespace hub::lanapi {

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end of the list. name must not view into fields_, as it is read
  // again after the erase.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Append(std::string_view name, std::string_view value) {
  for (auto& [k, v] : fields_) {
    if (!EqualFold(k, name)) continue;
    // An empty value takes no separator: "" plus "Origin" gives "Origin", and "Origin" plus
    // "Accept" gives "Origin, Accept".
    if (!v.empty()) v.append(", ");
    v.append(value);
    return;
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Response::WriteHeader(int status) {
  // Zero means nothing recorded, so WriteHeader(500) after a Write keeps the 200.
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
}

}  // namespace hub::lanapi
