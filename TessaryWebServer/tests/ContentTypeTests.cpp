/*
 * Checks mimeType on extensions without their dot. The expected results show three steps in order:
 * a built-in table matched regardless of case, then the system's registry, then
 * "application/octet-stream" for unknown or empty extensions. The "html " case shows that the
 * extension is not trimmed.
 */
#include <gtest/gtest.h>

#include "ContentType.h"

namespace tessary {
namespace {

TEST(MimeTypeTest, TableThenRegistryThenOctetStream) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"html", "text/html; charset=utf-8"},
      {"HTML", "text/html; charset=utf-8"},
      {"Html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"cjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"MAP", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"webmanifest", "application/manifest+json"},
      // Outside the table: the system's registry.
      {"png", "image/png"},
      {"PNG", "image/png"},
      {"txt", "text/plain"},
      {"pdf", "application/pdf"},
      // Unknown or empty.
      {"", "application/octet-stream"},
      {"no-such-extension", "application/octet-stream"},
      {"html ", "application/octet-stream"},
  };
  // The extension is printed in quotes so that a failure shows empty strings and trailing blanks.
  for (const auto& [extension, expected] : cases) {
    EXPECT_EQ(mimeType(extension), expected) << '"' << extension << '"';
  }
}

}  // namespace
}  // namespace tessary
