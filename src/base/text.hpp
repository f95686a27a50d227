// UTF-8 helpers shared by every reader of outside bytes. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);

// Standard lossy decoding: every maximal invalid subpart becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace base
