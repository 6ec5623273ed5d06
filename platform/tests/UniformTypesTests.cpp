/*
 * Checks extension-to-MIME lookup: detail::MIMETypeTable parses a type followed by its extensions
 * per line, with tabs or spaces, # comments and blank lines, and preferredMIMEType answers from
 * the system database.
 */
#include <gtest/gtest.h>

#include "platform/UniformTypes.h"

namespace platform {
namespace {

struct LookupCase {
  std::string_view extension;
  std::optional<std::string> expected;
};

TEST(MIMETypeTableTest, ReadsTypesCommentsAndFirstClaimOfAnExtension) {
  // Lookup ignores case. The first line to claim an extension keeps it. Words after "#" are
  // ignored. A type listing no extensions adds nothing, and neither the empty string nor "#" ever
  // matches.
  const detail::MIMETypeTable table(
      "# a comment line\n"
      "image/png\t\tpng\n"
      "text/plain  txt text # trailing comment\n"
      "application/x-first\tdup\n"
      "application/x-second\tdup\n"
      "application/no-extensions\n"
      "\n"
      "   \r\n");
  const std::vector<LookupCase> cases = {
      {"png", "image/png"},
      {"PNG", "image/png"},
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"dup", "application/x-first"},
      {"comment", std::nullopt},
      {"", std::nullopt},
      {"no-extensions", std::nullopt},
      {"#", std::nullopt},
  };
  for (const auto& [extension, expected] : cases) {
    EXPECT_EQ(table.lookup(extension), expected) << extension;
  }
}

TEST(UniformTypesTest, SystemDatabaseAnswersCommonExtensions) {
  EXPECT_EQ(preferredMIMEType("png"), "image/png");
  EXPECT_EQ(preferredMIMEType("txt"), "text/plain");
  // Unknown and empty extensions both yield nullopt.
  EXPECT_EQ(preferredMIMEType("no-such-extension"), std::nullopt);
  EXPECT_EQ(preferredMIMEType(""), std::nullopt);
}

}  // namespace
}  // namespace platform
