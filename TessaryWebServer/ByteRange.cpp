#include "ByteRange.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessary {

namespace {

constexpr std::string_view kUnitPrefix = "bytes=";

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal value of a non-empty digit string; empty when it does not fit a signed 64-bit number.
std::optional<std::int64_t> decimal(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> parseRange(std::string_view value, std::int64_t fileSize) {
  if (!value.starts_with(kUnitPrefix) || fileSize <= 0) return std::nullopt;
  const std::string_view spec = value.substr(kUnitPrefix.size());

  // Exactly one "-": a list of spans either has more dashes or leaves a comma in a piece.
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find('-', dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view firstPiece = spec.substr(0, dash);
  const std::string_view lastPiece = spec.substr(dash + 1);
  if (!allDigits(firstPiece) || !allDigits(lastPiece)) return std::nullopt;

  if (!firstPiece.empty()) {
    const auto first = decimal(firstPiece);
    if (!first || *first >= fileSize) return std::nullopt;
    std::int64_t last = fileSize - 1;
    if (!lastPiece.empty()) {
      const auto requestedLast = decimal(lastPiece);
      if (!requestedLast) return std::nullopt;
      last = std::min(last, *requestedLast);
    }
    if (last < *first) return std::nullopt;
    return ByteRange{*first, last};
  }

  if (lastPiece.empty()) return std::nullopt;
  const auto count = decimal(lastPiece);
  if (!count || *count < 1) return std::nullopt;
  return ByteRange{std::max<std::int64_t>(fileSize - *count, 0), fileSize - 1};
}

}  // namespace tessary
