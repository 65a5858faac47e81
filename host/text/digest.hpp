#pragma once
#include <string>
#include <string_view>

namespace host {

// SHA-1 of the text's bytes as 40 lowercase hexadecimal characters.
std::string sha1_hex(std::string_view text);

}  // namespace host
