#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace host {

enum class LogLevel { debug, info, warning, error };

// The host's levelled log: one line a call, each with its level and the text. Texts registered as
// secrets are replaced by "***" wherever they appear, so a key or token can never reach a line.
class Logger {
 public:
  // Writes to standard error from `level` up.
  explicit Logger(LogLevel level = LogLevel::info);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view text) { write(LogLevel::debug, text); }
  void info(std::string_view text) { write(LogLevel::info, text); }
  void warning(std::string_view text) { write(LogLevel::warning, text); }
  void error(std::string_view text) { write(LogLevel::error, text); }
  void write(LogLevel level, std::string_view text);
  // Whether a line of `level` would be written: lets a caller skip building a costly text.
  bool enabled(LogLevel level) const;

  void set_level(LogLevel level);
  void add_secret(std::string secret);

  // Also keeps every line written from now on, as "level text", for tests to read.
  void capture();
  std::vector<std::string> captured() const;

 private:
  std::string redact(std::string_view text) const;

  std::shared_ptr<spdlog::logger> sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
  bool capturing_ = false;
  std::vector<std::string> captured_;
};

// "debug", "info", "warning", "error"; throws std::invalid_argument for anything else.
LogLevel parse_log_level(std::string_view name);

}  // namespace host
