#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The candidate nearest to `name` when it is near enough to be what was meant (a letter or two
// off, by edit distance, case aside); no value otherwise.
std::optional<std::string> nearest(std::string_view name,
                                   const std::vector<std::string>& candidates);

// "; did you mean X?" for the nearest candidate, or "" when none is near.
std::string did_you_mean(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace host
