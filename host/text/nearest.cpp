/*
 * Picks the candidate with the smallest edit distance to a name and words it as a hint to put
 * after an error text. did_you_mean calls nearest, which measures each candidate with distance and
 * keeps the best one within its limit.
 */
#include "host/text/nearest.hpp"

#include <algorithm>
#include <cctype>

namespace host {
namespace {

std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row of the edit table is reused: diagonal saves the value up and to the left before this
    // pass overwrites it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> nearest(std::string_view name,
                                   const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const auto& candidate : candidates) {
    const auto d = distance(name, candidate);
    // A third of the longer name, at least one and at most three edits: more is another name.
    const auto limit = std::clamp<std::size_t>(std::max(name.size(), candidate.size()) / 3, 1, 3);
    // The strict < keeps the earlier candidate on a tie. With "prot", "port" is two edits away but
    // the limit is 4 / 3 = 1, so it gives no hint.
    if (d <= limit && (best == nullptr || d < best_distance)) {
      best = &candidate;
      best_distance = d;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return *best;
}

std::string did_you_mean(std::string_view name, const std::vector<std::string>& candidates) {
  const auto found = nearest(name, candidates);
  return found ? "; did you mean " + *found + "?" : std::string();
}

}  // namespace host
