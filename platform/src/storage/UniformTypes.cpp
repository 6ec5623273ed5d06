/*
 * Maps filename extensions to MIME types by reading text in the mime.types format. `MIMETypeTable`
 * parses the text once into a map of lowercase extensions, held through a shared pointer.
 * `preferredMIMEType` builds one table from /etc/mime.types on its first call and looks extensions
 * up in it from then on.
 */
#include "platform/UniformTypes.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform {

namespace {

constexpr const char* kSystemMIMETypesFile = "/etc/mime.types";

std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

namespace detail {

// The keys are lowercase extensions without a dot; the values are types as written in the file.
struct MIMETypeTable::Entries {
  std::unordered_map<std::string, std::string> typeByExtension;
};

// On each line, text from '#' to the end is ignored, the first word is the type and each later
// word is an extension. For example, "image/jpeg jpeg jpg" maps both jpeg and jpg to image/jpeg. A
// line that holds only a type adds nothing. `try_emplace` keeps the first type listed for an
// extension. '\r' counts as a space, so CRLF lines also parse.
MIMETypeTable::MIMETypeTable(std::string_view fileText) {
  auto entries = std::make_shared<Entries>();
  std::size_t lineStart = 0;
  while (lineStart < fileText.size()) {
    auto lineEnd = fileText.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = fileText.size();
    std::string_view line = fileText.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);

    std::string type;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && isSpace(line[at])) ++at;
      const auto wordStart = at;
      while (at < line.size() && !isSpace(line[at])) ++at;
      if (at == wordStart) break;
      const auto word = line.substr(wordStart, at - wordStart);
      if (type.empty()) {
        type = std::string(word);
      } else {
        entries->typeByExtension.try_emplace(asciiLowercase(word), type);
      }
    }
  }
  entries_ = std::move(entries);
}

// Ignores ASCII case, so "JPG" finds "jpg". A leading dot is not removed, so ".jpg" finds nothing,
// and an empty extension also gives nothing.
std::optional<std::string> MIMETypeTable::lookup(std::string_view filenameExtension) const {
  if (filenameExtension.empty()) return std::nullopt;
  const auto found = entries_->typeByExtension.find(asciiLowercase(filenameExtension));
  if (found == entries_->typeByExtension.end()) return std::nullopt;
  return found->second;
}

}  // namespace detail

std::optional<std::string> preferredMIMEType(std::string_view filenameExtension) {
  // Read once; a missing database leaves the registry empty rather than failing callers.
  static const detail::MIMETypeTable table = [] {
    std::ifstream file(kSystemMIMETypesFile);
    std::stringstream text;
    text << file.rdbuf();
    return detail::MIMETypeTable(text.str());
  }();
  return table.lookup(filenameExtension);
}

}  // namespace platform
