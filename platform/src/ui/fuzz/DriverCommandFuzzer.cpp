// libFuzzer target for the simulator driver's command line as `tessary-sim` reads it. The input
// is the arguments, each ended by a zero byte, then after one more zero byte the contents of the
// notification file that a command names ("missing" names a file that cannot be read). Besides
// crashes it checks that a refusal is the parser's own error, and that an instruction names a
// known action, holds a well-formed token, and crosses the channel as JSON unchanged.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "platform/testing/Fuzzing.h"
#include "platform/ui/DriverCommand.h"

using platform::fuzzing::require;
using platform::fuzzing::sameValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == 0) {  // an empty argument ends the command line: the file follows
      rest.remove_prefix(1);
      break;
    }
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const std::string file(rest);
  const auto readFile = [&](const std::string& path) {
    if (path == "missing") {
      throw platform::ui::DriverCommandError("cannot read the notification file " + path, false);
    }
    return file;
  };

  platform::Dictionary instruction;
  try {
    instruction = platform::ui::driverInstruction(arguments, readFile);
  } catch (const platform::ui::DriverCommandError& error) {
    require(*error.what() != '\0', "a refusal says why");
    return 0;
  }
  static const std::set<std::string, std::less<>> kActions{
      "state",   "authorization", "registration", "present", "remoteNotification",
      "respond", "lifecycle",     "openURL"};
  const auto* action = instruction.find(std::string_view("do"));
  require(action && action->asString() && kActions.contains(*action->asString()),
          "an instruction names a known action");
  if (const auto* token = instruction.find(std::string_view("token"))) {
    const auto* hex = token->asString();
    require(hex && !hex->empty() && hex->size() % 2 == 0 &&
                hex->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos,
            "a token is an even number of hexadecimal digits");
  }
  if (const auto* userInfo = instruction.find(std::string_view("userInfo"))) {
    require(userInfo->isDictionary(), "a notification is a dictionary");
  }
  require(platform::isValidJsonObject(platform::Value(instruction)),
          "an instruction is JSON without substitutions");
  const auto sent = platform::parseJson(platform::serializeJson(platform::Value(instruction)));
  require(sent && sameValue(*sent, platform::Value(instruction)),
          "an instruction crosses the channel unchanged");
  return 0;
}
