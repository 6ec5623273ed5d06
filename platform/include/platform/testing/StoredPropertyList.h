// For tests of stored state: a property-list file as another program reads it, through libplist
// itself rather than our own reader, so that a renamed key or a value stored as another type shows.
//
//   const auto stored = platform::testing::readStoredPropertyList(defaultsPath);
//   EXPECT_EQ(stored["dict"]["PulvaneSDK.DeviceId"], (nlohmann::json{{"integer", 42}}));
//
// Every value is an object of one member naming its property-list type: {"dict": {...}},
// {"array": [...]}, {"string": "..."}, {"integer": n}, {"real": x}, {"bool": b}, {"data": [bytes]},
// {"date": seconds since 2001-01-01}, {"uid": n} (keyed archives). A missing or unreadable file
// reads as null.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace platform::testing {

nlohmann::json readStoredPropertyList(const std::filesystem::path& file);

}  // namespace platform::testing
