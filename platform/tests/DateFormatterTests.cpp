#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DateFormatter.h"

namespace platform {
namespace {

// Runs each test in a known time zone and puts the process's own back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct FormatCase {
  const char* name;
  const char* pattern;
  const char* zone;  // POSIX TZ text, needs no zone database
  double secondsSince1970;
  const char* expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.name;
}

class DateFormatterFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DateFormatterFormatTest, Formats) {
  const FormatCase& c = GetParam();
  ScopedTimeZone zone(c.zone);
  EXPECT_EQ(DateFormatter(c.pattern).stringFromDate(Date{c.secondsSince1970}), c.expected);
}

constexpr const char* kLogPattern = "yyyy-MM-dd HH:mm:ss.SSS";

INSTANTIATE_TEST_SUITE_P(
    Patterns, DateFormatterFormatTest,
    ::testing::Values(
        FormatCase{"Epoch", kLogPattern, "UTC0", 0.0, "1970-01-01 00:00:00.000"},
        FormatCase{"Milliseconds", kLogPattern, "UTC0", 1700000000.123, "2023-11-14 22:13:20.123"},
        // The device's zone decides the fields: UTC+8 is already the next day.
        FormatCase{"EastOfUTC", kLogPattern, "CST-8", 1700000000.123, "2023-11-15 06:13:20.123"},
        FormatCase{"WestOfUTC", kLogPattern, "EST5", 1700000000.5, "2023-11-14 17:13:20.500"},
        // Truncated, so the last millisecond of a second never rolls over into the next one.
        FormatCase{"FractionTruncated", kLogPattern, "UTC0", 1700000000.9996,
                   "2023-11-14 22:13:20.999"},
        FormatCase{"BeforeEpoch", kLogPattern, "UTC0", -0.25, "1969-12-31 23:59:59.750"},
        FormatCase{"ShortFields", "yy/M/d H:m:s", "UTC0", 1704164645.0, "24/1/2 3:4:5"},
        FormatCase{"FractionWidths", "s.S s.SSSSSS", "UTC0", 1.5, "1.5 1.500000"},
        FormatCase{"QuotedText", "'at' HH 'o''clock' ''", "UTC0", 3600.0 * 9, "at 09 o'clock '"},
        FormatCase{"OtherCharactersKept", "yyyy年MM月dd日 T", "UTC0", 0.0, "1970年01月01日 T"}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return param.param.name; });

TEST(DateFormatterTest, OneInstanceServesConcurrentCallers) {
  ScopedTimeZone zone("UTC0");
  const DateFormatter formatter(kLogPattern);
  std::vector<std::thread> threads;
  std::vector<std::string> lastResults(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        lastResults[static_cast<std::size_t>(t)] =
            formatter.stringFromDate(Date{1700000000.0 + t + i / 1000.0});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lastResults[0], "2023-11-14 22:13:20.499");
  EXPECT_EQ(lastResults[3], "2023-11-14 22:13:23.499");
}

}  // namespace
}  // namespace platform
