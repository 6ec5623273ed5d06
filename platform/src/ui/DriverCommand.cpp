/*
 * Turns a driver command line into the instruction dictionary that the driver channel sends to the
 * application. driverInstruction looks at the first argument for the command and at the optional
 * second one for its value: a hexadecimal token, a URL, a message, or the path of a JSON
 * notification file. It reads that file through the caller's readFile. Malformed input and unknown
 * commands are thrown as DriverCommandError.
 */
#include "platform/ui/DriverCommand.h"

#include <initializer_list>
#include <string_view>

#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace platform::ui {
namespace {

// The file is read through readFile and must contain a JSON object, which becomes the
// notification's userInfo.
Dictionary notificationFrom(const std::string& path, const DriverFileReader& readFile) {
  Error error;
  const auto payload = parseJson(readFile(path), &error);
  if (!payload) {
    throw DriverCommandError(path + " is not JSON: " + error.localizedDescription(), false);
  }
  if (!payload->asDictionary()) {
    throw DriverCommandError(path + " must hold a JSON object (the notification's payload)", false);
  }
  return *payload->asDictionary();
}

const std::string& utf8Text(const std::string& text, std::string_view what) {
  if (!text::isValidUTF8(text))
    throw DriverCommandError(std::string(what) + " is not UTF-8 text", false);
  return text;
}

// The token must be a non-empty, even-length string of hexadecimal digits: "0aFf" passes, while
// "abc" (odd length) and "0g" fail.
std::string requireHexToken(const std::string& token) {
  const bool hex = !token.empty() && token.size() % 2 == 0 &&
                   token.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex)
    throw DriverCommandError("a device token is an even number of hexadecimal digits", false);
  return token;
}

// The second argument, when present, is the message and must be UTF-8; otherwise the message is
// "Simulated " followed by what.
Dictionary failure(std::string_view what, const std::vector<std::string>& arguments,
                   std::int64_t code) {
  const std::string message = arguments.size() > 1 ? utf8Text(arguments[1], "the message")
                                                   : std::string("Simulated ") + std::string(what);
  return {{"domain", "NSCocoaErrorDomain"}, {"code", code}, {"message", message}};
}

// Entries from more are set on top of base, replacing any key they share.
Dictionary with(Dictionary base, std::initializer_list<Dictionary::Entry> more) {
  for (const auto& [key, value] : more) base.set(key, value);
  return base;
}

}  // namespace

Dictionary driverInstruction(const std::vector<std::string>& arguments,
                             const DriverFileReader& readFile) {
  if (arguments.empty()) throw DriverCommandError("no command given");
  const std::string& command = arguments[0];
  // Returns the second argument, or throws a message naming what the command needs.
  const auto argument = [&](const char* what) -> const std::string& {
    if (arguments.size() < 2) throw DriverCommandError(command + " needs " + what);
    return arguments[1];
  };
  if (command == "state") return {{"do", "state"}};
  if (command == "grant" || command == "refuse") {
    // The command word itself ("grant" or "refuse") becomes the answer.
    return {{"do", "authorization"}, {"answer", command}};
  }
  if (command == "permission-failure") {
    return with(failure("permission failure", arguments, 1),
                {{"do", "authorization"}, {"answer", "fail"}});
  }
  if (command == "token") {
    return {{"do", "registration"}, {"token", requireHexToken(argument("a hexadecimal token"))}};
  }
  if (command == "registration-failure") {
    return with(failure("registration failure", arguments, 3010), {{"do", "registration"}});
  }
  if (command == "push") {
    return {{"do", "present"},
            {"userInfo", notificationFrom(argument("a notification file"), readFile)}};
  }
  if (command == "push-background") {
    return {{"do", "remoteNotification"},
            {"userInfo", notificationFrom(argument("a notification file"), readFile)}};
  }
  if (command == "tap" || command == "dismiss") {
    return {{"do", "respond"},
            {"userInfo", notificationFrom(argument("a notification file"), readFile)},
            {"action", command == "tap" ? "default" : "dismiss"}};
  }
  if (command == "active" || command == "inactive" || command == "background" ||
      command == "terminate") {
    return {{"do", "lifecycle"}, {"event", command}};
  }
  if (command == "open-url")
    return {{"do", "openURL"}, {"url", utf8Text(argument("a URL"), "the URL")}};
  throw DriverCommandError("unknown command \"" + command + "\"");
}

}  // namespace platform::ui
