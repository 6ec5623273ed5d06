// Formats dates by a pattern of field letters in the device's current time zone. A formatter is
// immutable once made, so one instance may be shared by any number of threads.
//
// Pattern letters: "yyyy" (year, at least four digits), "yy" (last two digits of the year),
// "MM"/"M" (month), "dd"/"d" (day), "HH"/"H" (hour 0-23), "mm"/"m" (minute), "ss"/"s" (second),
// one or more "S" (fraction of a second, truncated to that many digits). Text between single
// quotes is copied as it stands ("''" is one quote); any other character is copied too.
#pragma once

#include <string>
#include <vector>

#include "platform/Value.h"

namespace platform {

class DateFormatter {
 public:
  explicit DateFormatter(std::string pattern);

  const std::string& pattern() const { return pattern_; }
  std::string stringFromDate(Date date) const;

 private:
  struct Field {
    char letter = 0;  // 0 for literal text
    int width = 0;
    std::string literal;
  };

  std::string pattern_;
  std::vector<Field> fields_;
};

}  // namespace platform
