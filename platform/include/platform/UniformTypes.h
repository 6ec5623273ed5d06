// The system's registry of file types: which MIME type a file-name extension denotes. Backed by
// the operating system's MIME database (/etc/mime.types), read once on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The preferred MIME type of the data type that `filenameExtension` (without its leading full
// stop) denotes, or nothing when the registry knows no such extension. Extensions match without
// regard to case, as file names on the platform do. Safe from any thread.
std::optional<std::string> preferredMIMEType(std::string_view filenameExtension);

namespace detail {
// Parses the text of a mime.types file: "type ext ext ..." per line, "#" starts a comment; the
// first type that lists an extension keeps it. Exposed for tests.
class MIMETypeTable {
 public:
  explicit MIMETypeTable(std::string_view fileText);
  std::optional<std::string> lookup(std::string_view filenameExtension) const;

 private:
  struct Entries;
  std::shared_ptr<const Entries> entries_;
};
}  // namespace detail

}  // namespace platform
