#pragma once
// The bounds that a command's payload and the records it leaves in the after-state share, so that what a
// payload may ask for and what a stored record may hold cannot drift apart. Internal to validation.

#include <array>
#include <cstdint>
#include <string_view>

#include "domain/shift.hpp"

namespace hub::validation {

inline constexpr std::int64_t kMaxGuests = 99;
inline constexpr std::int64_t kMaxQuantity = 999;
inline constexpr std::int64_t kMinCourse = 1, kMaxCourse = 5;
inline constexpr std::int64_t kMinSplitParts = 2, kMaxSplitParts = 20;
inline constexpr std::int64_t kMaxLineOptions = 20;
inline constexpr std::int64_t kMaxDeviceID = 64;
inline constexpr std::int64_t kMaxLabel = 40;
inline constexpr std::int64_t kMaxCheckNote = 200;
inline constexpr std::int64_t kMaxLineNote = 140;
inline constexpr std::int64_t kMaxMealVoucherBrand = 30;
inline constexpr std::int64_t kMaxAccountName = 60;
inline constexpr std::int64_t kMaxShiftNote = 200;
inline constexpr std::int64_t kMaxStockNote = 80;

inline constexpr std::array<std::string_view, 2> kCashKinds = {domain::kCashPayIn, domain::kCashPayOut};

}  // namespace hub::validation
