// Readable names for parameterised test cases, made from a case's own text, so that CTest lists
// the same name in every build and `ctest -R` can pick a case.
#pragma once

#include <string>
#include <string_view>

namespace platform::testing {

// Letters and digits stay; "-", "+" and quotes are spelled "minus", "plus" and "Q"; anything else
// separates words with one "_". "T.add(1, '2')" names "T_add_1_Q2Q", "" names "empty".
inline std::string testNameFrom(std::string_view text) {
  std::string name;
  bool separate = false;
  const auto append = [&](std::string_view word) {
    if (separate && !name.empty()) name += '_';
    separate = false;
    name += word;
  };
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      append(std::string_view(&c, 1));
    } else if (c == '-') {
      append("minus");
    } else if (c == '+') {
      append("plus");
    } else if (c == '\'' || c == '"') {
      append("Q");
    } else {
      separate = true;
    }
  }
  return name.empty() ? "empty" : name;
}

}  // namespace platform::testing
