#pragma once
#include <string>
#include <string_view>

namespace host {

// SHA-1 of the text's bytes as 40 lowercase hexadecimal characters.
std::string sha1_hex(std::string_view text);

// Exact, case-sensitive comparison that takes the same time wherever texts of one length differ,
// for secrets and signatures. The length itself is not hidden.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace host
