#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace host {

enum class LogLevel { debug, info, warning, error };

enum class LogFormat {
  text,  // "2026-12-24T10:15:30.123+03:00 info the text"
  json,  // {"time":"…","level":"info","message":"the text","provider":"…"}: one object a line
};

// The value of a line's field: a text, or a number (written as its digits, "42" or "300.50",
// which the caller makes from a number).
struct LogValue {
  LogValue(std::string value) : text(std::move(value)) {}
  LogValue(const char* value) : text(value) {}
  static LogValue number(std::string digits) {
    LogValue value(std::move(digits));
    value.is_number = true;
    return value;
  }

  std::string text;
  bool is_number = false;
};

// Named values a line carries besides its text (the provider, a payment id), written as JSON
// fields in the JSON format; the text format leaves them out, since the host's own lines say them
// in words.
using LogFields = std::vector<std::pair<std::string, LogValue>>;

// The host's levelled log: one line a call, each with its time (with the time zone), its level and
// the text. Texts registered as secrets are replaced by "***" wherever they appear, so a key or
// token can never reach a line. A child logger writes to its parent's log with fields of its own
// added to every line.
class Logger {
 public:
  // Writes to standard error from `level` up.
  explicit Logger(LogLevel level = LogLevel::info, LogFormat format = LogFormat::text);
  // A child of `parent`: the same log, level, format and secrets, with `fields` on every line.
  Logger(const Logger& parent, LogFields fields);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view text) { write(LogLevel::debug, text); }
  void info(std::string_view text) { write(LogLevel::info, text); }
  void warning(std::string_view text) { write(LogLevel::warning, text); }
  void error(std::string_view text) { write(LogLevel::error, text); }
  void write(LogLevel level, std::string_view text, const LogFields& fields = {});
  // Whether a line of `level` would be written: lets a caller skip building a costly text.
  bool enabled(LogLevel level) const;

  void set_level(LogLevel level);
  void set_format(LogFormat format);
  void add_secret(std::string secret);

  // Also keeps every line written from now on, by this logger and its children, as
  // "level text", for tests to read.
  void capture();
  std::vector<std::string> captured() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  LogFields fields_;
};

// "debug", "info", "warning", "error"; throws std::invalid_argument for anything else.
LogLevel parse_log_level(std::string_view name);

}  // namespace host
