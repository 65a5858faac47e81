#pragma once
// Throw-away places in the temporary folder for tests and benchmarks. ctest runs every case in a
// process of its own, many at once, so each directory is made anew under a name no other process
// holds (the process id, a random tag, and mkdir's refusal of a name already taken).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

// A new empty directory, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "topup-test") {
    std::random_device random;
    std::uniform_int_distribution<std::uint64_t> tag;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                               std::to_string(tag(random)));
      if (std::filesystem::create_directory(candidate)) {
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("cannot make a directory of its own in " + base.string() +
                             ": every name tried was taken");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path of an SQLite database that does not exist yet. It lies in a directory of its own, so
// the file, its -wal and -shm files and any rollback journal all go with it at the end.
class TempDatabase {
 public:
  explicit TempDatabase(std::string_view prefix = "topup-test")
      : dir_(prefix), path_((dir_.path() / "accounts.db").string()) {}

  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testing_support
