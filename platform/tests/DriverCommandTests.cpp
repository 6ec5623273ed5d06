/*
 * Checks how driverInstruction turns command-line words into an instruction Dictionary or refuses
 * with a DriverCommandError. Each CommandCase gives the arguments and then either the expected
 * dictionary or the expected start of the refusal message together with its usage flag. File
 * arguments go through readFile, which returns fixed contents for two paths and throws for any
 * other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/DriverCommand.h"

namespace platform::ui {
namespace {

struct CommandCase {
  std::string name;
  std::vector<std::string> arguments;
  // The instruction, or else the start of the refusal.
  std::optional<Dictionary> instruction;
  // Only a prefix of the refusal message is matched.
  std::string refusal = {};
  // Whether the error asks for usage to be shown; a file-read failure must not.
  bool showUsage = false;
};

// Files by path: "n.json" holds a notification, "list.json" an array, anything else is missing.
std::string readFile(const std::string& path) {
  if (path == "n.json") return R"({"aps": {"badge": 2}, "push_id": "p1"})";
  if (path == "list.json") return "[1]";
  // Thrown with `false`, so the MissingFile case expects no usage.
  throw DriverCommandError("cannot read the notification file " + path, false);
}

// Parsed form of "n.json", expected under "userInfo" in the tap and push instructions.
const Dictionary kNotification{{"aps", Dictionary{{"badge", 2}}}, {"push_id", "p1"}};

class DriverCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(DriverCommandTest, ReadsTheCommandLine) {
  const auto& testCase = GetParam();
  try {
    const auto instruction = driverInstruction(testCase.arguments, readFile);
    // A case expecting a refusal that instead got an instruction fails here, printing what was
    // built.
    ASSERT_TRUE(testCase.instruction) << Value(instruction).debugDescription();
    EXPECT_EQ(Value(instruction), Value(*testCase.instruction));
  } catch (const DriverCommandError& error) {
    ASSERT_FALSE(testCase.instruction) << error.what();
    // rfind with position 0 is a starts-with test: "cannot read" matches "cannot read the
    // notification file gone.json".
    EXPECT_EQ(std::string(error.what()).rfind(testCase.refusal, 0), 0u) << error.what();
    EXPECT_EQ(error.showUsage(), testCase.showUsage);
  }
}

// Each case is named by its `name` field through the last argument, so a failure shows a readable
// case name. "Token" shows that an even-length token is passed through unchanged, mixed case
// included. "OddToken" uses the three-character "abc", which is refused. "FileNotAnObject" reads
// list.json, whose "[1]" is an array and not an object. Only "MissingFile" expects no usage,
// because its error comes from readFile with `false`.
INSTANTIATE_TEST_SUITE_P(
    Commands, DriverCommandTest,
    ::testing::Values(
        CommandCase{"State", {"state"}, Dictionary{{"do", "state"}}},
        CommandCase{
            "Refuse", {"refuse"}, Dictionary{{"do", "authorization"}, {"answer", "refuse"}}},
        CommandCase{"PermissionFailureWithMessage",
                    {"permission-failure", "不行"},
                    Dictionary{{"domain", "NSCocoaErrorDomain"},
                               {"code", 1},
                               {"message", "不行"},
                               {"do", "authorization"},
                               {"answer", "fail"}}},
        CommandCase{"RegistrationFailure",
                    {"registration-failure"},
                    Dictionary{{"domain", "NSCocoaErrorDomain"},
                               {"code", 3010},
                               {"message", "Simulated registration failure"},
                               {"do", "registration"}}},
        CommandCase{
            "Token", {"token", "00Ff"}, Dictionary{{"do", "registration"}, {"token", "00Ff"}}},
        CommandCase{
            "Tap",
            {"tap", "n.json"},
            Dictionary{{"do", "respond"}, {"userInfo", kNotification}, {"action", "default"}}},
        CommandCase{"PushBackground",
                    {"push-background", "n.json"},
                    Dictionary{{"do", "remoteNotification"}, {"userInfo", kNotification}}},
        CommandCase{
            "Terminate", {"terminate"}, Dictionary{{"do", "lifecycle"}, {"event", "terminate"}}},
        CommandCase{"OpenURL",
                    {"open-url", "tessary://x?q=%E4"},
                    Dictionary{{"do", "openURL"}, {"url", "tessary://x?q=%E4"}}},
        CommandCase{"Nothing", {}, std::nullopt, "no command given", true},
        CommandCase{"Unknown", {"shake"}, std::nullopt, "unknown command \"shake\"", true},
        CommandCase{
            "PushWithoutFile", {"push"}, std::nullopt, "push needs a notification file", true},
        CommandCase{"MissingFile", {"push", "gone.json"}, std::nullopt, "cannot read"},
        CommandCase{
            "FileNotAnObject", {"dismiss", "list.json"}, std::nullopt, "list.json must hold"},
        CommandCase{"OddToken", {"token", "abc"}, std::nullopt, "a device token is an even number"},
        // Text that would reach the application altered is refused.
        CommandCase{
            "URLNotUTF8", {"open-url", "tessary://\xFF"}, std::nullopt, "the URL is not UTF-8"},
        CommandCase{"MessageNotUTF8",
                    {"registration-failure", "\xC3"},
                    std::nullopt,
                    "the message is not UTF-8"}),
    [](const ::testing::TestParamInfo<CommandCase>& param) { return param.param.name; });

}  // namespace
}  // namespace platform::ui
