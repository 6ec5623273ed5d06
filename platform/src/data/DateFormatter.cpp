/*
 * Formats dates with a pattern such as "yyyy-MM-dd HH:mm:ss.SSS". The constructor splits the
 * pattern once into fields, each either a run of one letter from kFieldLetters or a piece of
 * literal text, including apostrophe-quoted text. stringFromDate converts the date to local time
 * and writes each field in order.
 */
#include "platform/DateFormatter.h"

#include <cmath>
#include <ctime>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kFieldLetters = "yMdHmsS";

// Pads with zeros after the sign: -5 with three digits gives "-005", and a number longer than the
// minimum is written whole.
void appendNumber(std::string& out, long long number, int minimumDigits) {
  std::string digits = std::to_string(number < 0 ? -number : number);
  if (number < 0) out += '-';
  if (static_cast<int>(digits.size()) < minimumDigits) {
    out.append(static_cast<std::size_t>(minimumDigits) - digits.size(), '0');
  }
  out += digits;
}

}  // namespace

DateFormatter::DateFormatter(std::string pattern) : pattern_(std::move(pattern)) {
  const std::string& p = pattern_;
  std::size_t i = 0;
  // Joins consecutive literal pieces into one field whose letter is 0.
  auto appendLiteral = [this](std::string_view text) {
    if (fields_.empty() || fields_.back().letter != 0) fields_.push_back(Field{});
    fields_.back().literal += text;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\'') {
      if (i + 1 < p.size() && p[i + 1] == '\'') {
        appendLiteral("'");
        i += 2;
        continue;
      }
      // Quoted text runs to the next lone quote (or the end); "''" inside is one quote.
      std::string text;
      ++i;
      while (i < p.size()) {
        if (p[i] == '\'') {
          if (i + 1 < p.size() && p[i + 1] == '\'') {
            text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += p[i++];
      }
      appendLiteral(text);
      continue;
    }
    if (kFieldLetters.find(c) != std::string_view::npos) {
      std::size_t end = i;
      while (end < p.size() && p[end] == c) ++end;
      fields_.push_back(Field{c, static_cast<int>(end - i), {}});
      i = end;
      continue;
    }
    appendLiteral(std::string_view(&p[i], 1));
    ++i;
  }
}

std::string DateFormatter::stringFromDate(Date date) const {
  // Whole microseconds first: a stored 0.123 may be 0.12299999 in binary, which must still read
  // as ".123". Below that the fraction is truncated, so x.9996 s never shows the next second.
  const long long micros = std::llround(date.secondsSince1970 * 1e6);
  // Borrows from the whole seconds for negative times: -0.25 s is -250000 µs, giving fraction
  // 750000 and whole seconds -1.
  long long wholeSeconds = micros / 1'000'000;
  long long fractionMicros = micros % 1'000'000;
  if (fractionMicros < 0) {
    fractionMicros += 1'000'000;
    --wholeSeconds;
  }
  const auto time = static_cast<std::time_t>(wholeSeconds);
  std::tm local{};
  // localtime_r keeps its result in the caller's storage, so concurrent calls do not collide.
  localtime_r(&time, &local);

  std::string out;
  for (const Field& field : fields_) {
    switch (field.letter) {
      case 0:
        out += field.literal;
        break;
      case 'y':
        // Width 2 prints the last two digits (2024 gives "24"); other widths pad the full year.
        if (field.width == 2) {
          appendNumber(out, (local.tm_year + 1900) % 100, 2);
        } else {
          appendNumber(out, local.tm_year + 1900, field.width);
        }
        break;
      case 'M':
        appendNumber(out, local.tm_mon + 1, field.width);
        break;
      case 'd':
        appendNumber(out, local.tm_mday, field.width);
        break;
      case 'H':
        appendNumber(out, local.tm_hour, field.width);
        break;
      case 'm':
        appendNumber(out, local.tm_min, field.width);
        break;
      case 's':
        appendNumber(out, local.tm_sec, field.width);
        break;
      case 'S': {
        // Pads the fraction to six digits, then cuts or zero-extends it to the width: 0.123 s
        // gives "12" for SS and "1230000" for seven S's.
        std::string digits = std::to_string(fractionMicros);
        digits.insert(0, 6 - digits.size(), '0');
        digits.resize(static_cast<std::size_t>(field.width), '0');
        out += digits;
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace platform
