#pragma once
// A strict reader of the Prometheus text format 0.0.4, for tests to read an exposition back: it
// throws std::runtime_error, naming the line, on anything a scraper would refuse or that breaks
// the format's rules (a family split in two, TYPE after its samples, a series written twice, an
// unknown escape, a missing final newline).
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::prometheus {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string type = "untyped";
  std::string help;
  std::vector<Sample> samples;
};

struct Exposition {
  std::vector<Family> families;

  const Family& family(std::string_view name) const {
    for (const auto& f : families) {
      if (f.name == name) {
        return f;
      }
    }
    throw std::runtime_error("no family " + std::string(name) + " in the exposition");
  }

  // The value of the sample with this name and exactly these labels.
  double value(std::string_view name, const Labels& labels = {}) const {
    for (const auto& f : families) {
      for (const auto& s : f.samples) {
        if (s.name == name && s.labels == labels) {
          return s.value;
        }
      }
    }
    throw std::runtime_error("no sample " + std::string(name) + " with those labels");
  }
};

namespace detail {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Exposition parse() {
    if (!text_.empty() && text_.back() != '\n') {
      throw std::runtime_error("the last line does not end in a newline");
    }
    std::size_t start = 0;
    while (start < text_.size()) {
      const auto end = text_.find('\n', start);
      ++line_number_;
      line_ = text_.substr(start, end - start);
      pos_ = 0;
      parse_line();
      start = end + 1;
    }
    return std::move(result_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("line " + std::to_string(line_number_) + " (" + std::string(line_) +
                             "): " + what);
  }

  static bool blank(char c) { return c == ' ' || c == '\t'; }
  void skip_blanks() {
    while (pos_ < line_.size() && blank(line_[pos_])) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ == line_.size(); }
  std::string_view token() {
    skip_blanks();
    const auto start = pos_;
    while (pos_ < line_.size() && !blank(line_[pos_])) {
      ++pos_;
    }
    return line_.substr(start, pos_ - start);
  }

  std::string_view name(bool colons) {
    const auto start = pos_;
    const auto head = [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
    };
    while (pos_ < line_.size() &&
           (head(line_[pos_]) || (pos_ > start && line_[pos_] >= '0' && line_[pos_] <= '9'))) {
      ++pos_;
    }
    if (pos_ == start) {
      fail("a name was expected");
    }
    return line_.substr(start, pos_ - start);
  }

  // Reads up to `close` (or the line's end when it is 0), undoing the escapes `\\`, `\n` and,
  // in label values, `\"`.
  std::string unescape(char close) {
    std::string out;
    while (pos_ < line_.size() && line_[pos_] != close) {
      char c = line_[pos_++];
      if (c == '\\') {
        if (at_end()) {
          fail("a backslash ends the text");
        }
        c = line_[pos_++];
        if (c == 'n') {
          c = '\n';
        } else if (c != '\\' && !(close == '"' && c == '"')) {
          fail(std::string("unknown escape \\") + c);
        }
      }
      out += c;
    }
    return out;
  }

  static double number(std::string_view text) {
    if (text == "+Inf") {
      return std::numeric_limits<double>::infinity();
    }
    if (text == "-Inf") {
      return -std::numeric_limits<double>::infinity();
    }
    if (text == "NaN") {
      return std::numeric_limits<double>::quiet_NaN();
    }
    // from_chars also reads "inf" and "nan", which are not this format's spellings.
    for (const char c : text) {
      if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') {
        throw std::invalid_argument("not a number");
      }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
      throw std::invalid_argument("not a number");
    }
    return value;
  }

  void parse_line() {
    skip_blanks();
    if (at_end()) {
      return;
    }
    if (line_[pos_] == '#') {
      ++pos_;
      const auto keyword = token();
      if (keyword == "HELP" || keyword == "TYPE") {
        skip_blanks();
        const auto family_name = name(true);
        if (!at_end() && !blank(line_[pos_])) {
          fail("a blank was expected after the name");
        }
        descriptor(keyword, family_name);
      }
      return;
    }
    sample();
  }

  void descriptor(std::string_view keyword, std::string_view family_name) {
    Family& f = family_for(family_name, true);
    if (!f.samples.empty()) {
      fail(std::string(keyword) + " after the family's samples");
    }
    if (!said_.insert(std::string(keyword) + " " + std::string(family_name)).second) {
      fail(std::string(keyword) + " given twice");
    }
    if (keyword == "HELP") {
      skip_blanks();
      f.help = unescape(0);
      return;
    }
    const auto type = token();
    if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
        type != "untyped") {
      fail("unknown type " + std::string(type));
    }
    if (!token().empty()) {
      fail("more after the type");
    }
    f.type = type;
  }

  // The family a sample of this name belongs to: the current one when the name is one of its
  // sample names, else a new untyped one.
  Family& family_of_sample(std::string_view sample_name) {
    if (!result_.families.empty()) {
      const Family& current = result_.families.back();
      const std::string_view base = current.name;
      const auto suffixed = [&](std::string_view suffix) {
        return sample_name.size() == base.size() + suffix.size() && sample_name.starts_with(base) &&
               sample_name.ends_with(suffix);
      };
      const bool bare = sample_name == base;
      const bool histogram = suffixed("_bucket") || suffixed("_sum") || suffixed("_count");
      const bool summary = bare || suffixed("_sum") || suffixed("_count");
      if ((current.type == "histogram" && histogram) || (current.type == "summary" && summary) ||
          (current.type != "histogram" && current.type != "summary" && bare)) {
        return result_.families.back();
      }
    }
    return family_for(sample_name, false);
  }

  Family& family_for(std::string_view family_name, bool descriptor_line) {
    if (!result_.families.empty() && result_.families.back().name == family_name) {
      return result_.families.back();
    }
    if (!names_.insert(std::string(family_name)).second) {
      fail("family " + std::string(family_name) +
           (descriptor_line ? " described again" : " continues after another family"));
    }
    result_.families.push_back(Family{.name = std::string(family_name)});
    return result_.families.back();
  }

  void sample() {
    Sample s;
    s.name = name(true);
    if (!at_end() && line_[pos_] == '{') {
      ++pos_;
      for (;;) {
        skip_blanks();
        if (!at_end() && line_[pos_] == '}') {
          ++pos_;
          break;
        }
        std::string label(name(false));
        skip_blanks();
        if (at_end() || line_[pos_] != '=') {
          fail("= was expected after label " + label);
        }
        ++pos_;
        skip_blanks();
        if (at_end() || line_[pos_] != '"') {
          fail("a quoted value was expected for label " + label);
        }
        ++pos_;
        std::string value = unescape('"');
        if (at_end()) {
          fail("the value of label " + label + " is not closed");
        }
        ++pos_;
        if (!s.labels.emplace(label, std::move(value)).second) {
          fail("label " + label + " given twice");
        }
        skip_blanks();
        if (!at_end() && line_[pos_] == ',') {
          ++pos_;
        } else if (at_end() || line_[pos_] != '}') {
          fail(", or } was expected after label " + label);
        }
      }
    }
    if (at_end() || !blank(line_[pos_])) {
      fail("a blank and a value were expected after the series");
    }
    const auto value = token();
    try {
      s.value = number(value);
    } catch (const std::invalid_argument&) {
      fail("value " + std::string(value) + " is not a number");
    }
    if (const auto timestamp = token(); !timestamp.empty()) {
      std::int64_t ms = 0;
      const auto [end, error] =
          std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ms);
      if (error != std::errc() || end != timestamp.data() + timestamp.size()) {
        fail("timestamp " + std::string(timestamp) + " is not an integer");
      }
    }
    if (!token().empty()) {
      fail("more after the timestamp");
    }
    if (!series_.emplace(s.name, s.labels).second) {
      fail("series written twice");
    }
    family_of_sample(s.name).samples.push_back(std::move(s));
  }

  std::string_view text_;
  std::string_view line_;
  std::size_t pos_ = 0;
  int line_number_ = 0;
  Exposition result_;
  std::set<std::string> names_;
  std::set<std::string> said_;
  std::set<std::pair<std::string, Labels>> series_;
};

}  // namespace detail

inline Exposition parse(std::string_view text) {
  return detail::Parser(text).parse();
}

}  // namespace testing_support::prometheus
