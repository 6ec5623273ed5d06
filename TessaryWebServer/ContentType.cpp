/*
 * Maps a file-name extension to a Content-Type value. The extension is lower-cased in ASCII and
 * looked up in a fixed table of web formats first. Anything not in the table goes to the
 * platform's type registry, and a generic binary type is the last answer.
 */
#include "ContentType.h"

#include <array>
#include <utility>

#include "platform/UniformTypes.h"

namespace tessary {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kWebTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"cjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"webmanifest", "application/manifest+json"},
}};

}  // namespace

std::string mimeType(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A linear scan over the lowered text, so "JS" matches the "js" entry.
  for (const auto& [known, type] : kWebTypes) {
    if (lower == known) return std::string(type);
  }
  return platform::preferredMIMEType(extension).value_or("application/octet-stream");
}

}  // namespace tessary
