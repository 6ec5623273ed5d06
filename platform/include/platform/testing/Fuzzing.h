// What the fuzz targets share: a check that stops the run with a reason (libFuzzer keeps the
// input), and value equality that counts NaN equal to NaN, as a stored or re-read NaN must be.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/Value.h"

namespace platform::fuzzing {

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline bool sameDouble(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

inline bool sameValue(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (const auto* real = a.asDouble()) return sameDouble(*real, *b.asDouble());
  if (const auto* date = a.asDate()) {
    return sameDouble(date->secondsSince1970, b.asDate()->secondsSince1970);
  }
  if (const auto* array = a.asArray()) {
    const auto& other = *b.asArray();
    if (array->size() != other.size()) return false;
    for (std::size_t index = 0; index < array->size(); ++index) {
      if (!sameValue((*array)[index], other[index])) return false;
    }
    return true;
  }
  if (const auto* dictionary = a.asDictionary()) {
    const auto& other = *b.asDictionary();
    if (dictionary->size() != other.size()) return false;
    auto entry = other.begin();
    for (const auto& [key, value] : *dictionary) {
      if (!sameValue(key, entry->first) || !sameValue(value, entry->second)) return false;
      ++entry;
    }
    return true;
  }
  return a == b;
}

}  // namespace platform::fuzzing
