// libFuzzer target for the parts of the web server that read untrusted bytes without I/O: the
// search for a request head, its parsing, and the "range" field. Besides crashes it checks what
// the file lookup relies on: an accepted path is absolute, valid UTF-8 and free of "..",
// backslashes and NUL, and a range lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>

#include "ByteRange.h"
#include "RequestHead.h"
#include "platform/Text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkAcceptedPath(std::string_view path) {
  check(path.starts_with('/'));
  check(path.find('\\') == std::string_view::npos);
  check(path.find('\0') == std::string_view::npos);
  check(platform::text::isValidUTF8(path));
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    check(path.substr(start, slash - start) != "..");
    start = slash + 1;
  }
}

void checkRange(std::string_view value, std::int64_t size) {
  if (const auto range = tessary::parseRange(value, size)) {
    check(size > 0);
    check(0 <= range->first && range->first <= range->last && range->last <= size - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto head = tessary::findRequestHead(bytes)) {
    check(head->size() <= size);
    const auto result = tessary::parseRequestHead(*head);
    if (const auto* request = std::get_if<tessary::ParsedRequest>(&result)) {
      checkAcceptedPath(request->path);
      if (const auto range = request->fields.find("range"); range != request->fields.end()) {
        checkRange(range->second, 1000);
      }
    } else {
      const auto& refusal = std::get<tessary::RequestRefusal>(result);
      check(refusal.status == 400 || refusal.status == 403 || refusal.status == 405);
    }
  }

  // The same bytes as a field value, against a file size taken from the first eight bytes.
  std::int64_t fileSize = 0;
  if (size >= sizeof fileSize) std::memcpy(&fileSize, data, sizeof fileSize);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRange(text, fileSize);
  checkRange(text, 1000);
  return 0;
}
