#pragma once
#include <string>

namespace host {

// A name for this process that no other process, here or on another machine, shares: what it
// marks the claims and locks it holds in a shared store with. "host/pid/random", so that an
// operator reading the store can tell which host holds what.
std::string holder_name();

}  // namespace host
