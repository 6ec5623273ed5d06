// The "Content-Type" of a served file, from its file-name extension.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

// `extension` comes without its leading full stop and may be empty. The web formats the pages
// rely on have fixed answers (text types in UTF-8); other extensions go to the system's type
// registry, and unknown ones are served as "application/octet-stream".
std::string mimeType(std::string_view extension);

}  // namespace tessary
