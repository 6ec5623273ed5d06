/*
 * Checks platform::UUID. Random identifiers are version 4, upper case and distinct. A forked child
 * draws different identifiers from its parent. Parsing accepts only the exact 8-4-4-4-12 hex form,
 * in either case. Text survives a round trip, and ordering and equality behave as expected.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/UUID.h"

using platform::UUID;

namespace {

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

TEST(UUIDTest, RandomOnesAreVersionFourInUpperCaseTextForm) {
  // Putting UUIDs in an unordered_set needs std::hash<UUID>; insert returning false would mean a
  // repeat among the 1000 draws.
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto uuid = UUID::random();
    const auto text = uuid.uuidString();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      // The hyphens sit at offsets 8, 13, 18 and 23 of the 36-character text.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-') << text;
      } else {
        EXPECT_TRUE(isUpperHex(text[k])) << text;
      }
    }
    // Offset 14 is the first digit of the third group, which holds the version. Offset 19 opens
    // the fourth group, whose top two bits 10 allow only 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << "version nibble: " << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << "variant: " << text;
    EXPECT_TRUE(seen.insert(uuid).second) << "repeated " << text;
  }
}

// Identifiers are drawn from a per-thread supply of random bytes; a child process must not hand
// out the ones its parent will.
TEST(UUIDTest, ChildProcessDrawsOtherIdentifiersThanItsParent) {
  (void)UUID::random();  // the parent's supply now holds unused bytes
  int channel[2];
  // The pipe is made before fork, so the child inherits its write end.
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto bytes = UUID::random().bytes();
    const bool written =
        write(channel[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // _exit leaves the forked copy without running exit handlers or gtest's teardown, which belong
    // to the parent.
    _exit(written ? 0 : 1);
  }
  // Closing the parent's write end lets read see EOF if the child exits without writing.
  close(channel[1]);
  UUID::Bytes fromChild{};
  const auto got = read(channel[0], fromChild.data(), fromChild.size());
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(fromChild.size()));
  // The child's identifier is compared with the parent's next one, which is the one a copied
  // supply would repeat.
  EXPECT_NE(UUID(fromChild), UUID::random());
}

TEST(UUIDTest, ParsesTheTextFormInEitherCase) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"e621E1f8-C36c-495A-93fc-0C247a3E6e5F", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},    // one digit short
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", false},  // one too many
      {"E621E1F8C36C-495A-93FC-0C247A3E6E5F0", false},   // hyphen missing
      {"E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},   // hyphen misplaced
      {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},   // not hexadecimal
      {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5}", false},  // braces
      {" E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},   // blank
      {"E621E1F8-C36C-495A-93FC+0C247A3E6E5F", false},   // wrong separator
  };
  for (const auto& c : cases) {
    const auto parsed = UUID::fromString(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      // uuidString always writes upper case, so the input upper-cased is the expected text.
      std::string upper = c.text;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(parsed->uuidString(), upper);
    }
  }
}

TEST(UUIDTest, TextRoundTripAndOrdering) {
  const auto uuid = UUID::random();
  EXPECT_EQ(UUID::fromString(uuid.uuidString()), uuid);
  EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
  const auto low = *UUID::fromString("00000000-0000-0000-0000-000000000001");
  const auto high = *UUID::fromString("10000000-0000-0000-0000-000000000000");
  // The comparison follows the bytes from the first one, so high's leading 0x10 outranks low's
  // trailing 0x01.
  EXPECT_LT(low, high);
  // Equal identifiers collapse, so three inserts leave two elements.
  EXPECT_EQ((std::set<UUID>{high, low, high}.size()), 2u);
}

}  // namespace
