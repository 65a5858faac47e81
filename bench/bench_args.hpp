#pragma once
// The "--name value" options of the benchmark tools' command lines.
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

class Args {
 public:
  // Throws std::invalid_argument for an option not in `known` or one without a value.
  Args(int argc, char** argv, std::initializer_list<std::string_view> known) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view name = argv[i];
      bool is_known = false;
      for (const auto k : known) {
        is_known = is_known || k == name;
      }
      if (!is_known) {
        throw std::invalid_argument("unknown option " + std::string(name));
      }
      if (i + 1 >= argc) {
        throw std::invalid_argument("option " + std::string(name) + " needs a value");
      }
      values_[std::string(name)] = argv[++i];
    }
  }

  std::string text(std::string_view name, std::string fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

  std::int64_t integer(std::string_view name, std::int64_t fallback) const {
    const auto it = values_.find(name);
    if (it == values_.end()) {
      return fallback;
    }
    std::int64_t value = 0;
    const auto& s = it->second;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) {
      throw std::invalid_argument("option " + std::string(name) + " needs an integer, not '" + s +
                                  "'");
    }
    return value;
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A tool's main: `run`'s status, or 1 with the error's message after the tool's name.
inline int main_of(std::string_view tool, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << tool << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace bench
