#include "host/text/holder_name.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <random>

namespace host {

std::string holder_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    name[0] = '\0';
  }
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> tag;
  return std::string(name.data()) + "/" + std::to_string(::getpid()) + "/" +
         std::to_string(tag(random));
}

}  // namespace host
