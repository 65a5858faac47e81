#pragma once
#include <string>

namespace host::store {

// An exclusive lock on a file, held while the object lives: what keeps `run`, `sandbox`,
// `migrate` and `restore` off an SQLite file another of them uses. It is a flock(2) lock, which
// SQLite's own (fcntl) locks neither meet nor see, and the kernel lets it go when the process
// dies, also by kill -9. Its descriptor is closed last, once every SQLite connection of this
// process to the file is: closing a descriptor of a file drops the process's fcntl locks on it.
class FileLock {
 public:
  // Locks `path`, making an empty file when there is none (SQLite takes an empty file for a new
  // database). Throws std::runtime_error when another process holds the lock, or the file
  // cannot be opened.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace host::store
