#include "host/logger/logger.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/json.hpp>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace host {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

// "2026-12-24T10:15:30.123+03:00": now, in local time with its offset from UTC.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::array<char, 64> text{};
  auto length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts);
  std::array<char, 8> zone{};
  std::strftime(zone.data(), zone.size(), "%z", &parts);  // "+0300"
  std::snprintf(text.data() + length, text.size() - length, ".%03d%.3s:%.2s",
                static_cast<int>(millis), zone.data(), zone.data() + 3);
  return text.data();
}

std::string quoted(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace

struct Logger::Core {
  std::shared_ptr<spdlog::logger> sink;
  mutable std::mutex mutex;  // guards what follows
  LogFormat format = LogFormat::text;
  std::vector<std::string> secrets;
  bool capturing = false;
  std::vector<std::string> captured;

  std::string redact(std::string_view text) const {
    std::string line(text);
    for (const auto& secret : secrets) {
      for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
        line.replace(at, secret.size(), "***");
      }
    }
    return line;
  }
};

namespace {

// One JSON object: time, level, message, then the fields (a name given twice keeps its first
// place and its last value). Numbers are written as they are, texts redacted and quoted.
template <class Redact>
std::string json_line(LogLevel level, const std::string& message, const LogFields& own,
                      const LogFields& call, const Redact& redact) {
  LogFields fields;
  for (const LogFields* set : std::array<const LogFields*, 2>{&own, &call}) {
    for (const auto& field : *set) {
      const auto same = std::find_if(fields.begin(), fields.end(),
                                     [&](const auto& f) { return f.first == field.first; });
      if (same == fields.end()) {
        fields.push_back(field);
      } else {
        same->second = field.second;
      }
    }
  }
  std::string line = "{\"time\":" + quoted(timestamp()) +
                     ",\"level\":" + quoted(level_name(level)) + ",\"message\":" + quoted(message);
  for (const auto& [name, value] : fields) {
    line += "," + quoted(name) + ":" + (value.is_number ? value.text : quoted(redact(value.text)));
  }
  return line + "}";
}

}  // namespace

Logger::Logger(LogLevel level, LogFormat format) : core_(std::make_shared<Core>()) {
  core_->sink =
      std::make_shared<spdlog::logger>("topup", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The line is made here, time and level included: spdlog's own names are short ("warn").
  core_->sink->set_pattern("%v");
  core_->format = format;
  set_level(level);
}

Logger::Logger(const Logger& parent, LogFields fields)
    : core_(parent.core_), fields_(parent.fields_) {
  fields_.insert(fields_.end(), fields.begin(), fields.end());
}

Logger::~Logger() = default;

void Logger::set_level(LogLevel level) {
  core_->sink->set_level(to_spdlog(level));
}

void Logger::set_format(LogFormat format) {
  std::lock_guard lock(core_->mutex);
  core_->format = format;
}

void Logger::add_secret(std::string secret) {
  if (secret.empty()) {
    return;
  }
  std::lock_guard lock(core_->mutex);
  core_->secrets.push_back(std::move(secret));
}

void Logger::capture() {
  std::lock_guard lock(core_->mutex);
  core_->capturing = true;
}

std::vector<std::string> Logger::captured() const {
  std::lock_guard lock(core_->mutex);
  return core_->captured;
}

bool Logger::enabled(LogLevel level) const {
  return core_->sink->should_log(to_spdlog(level));
}

void Logger::write(LogLevel level, std::string_view text, const LogFields& fields) {
  const auto spd_level = to_spdlog(level);
  if (!core_->sink->should_log(spd_level)) {
    return;
  }
  std::string line;
  {
    std::lock_guard lock(core_->mutex);
    const auto message = core_->redact(text);
    // One line a call: a text with line breaks stays on its line.
    auto one_line = message;
    for (auto at = one_line.find('\n'); at != std::string::npos; at = one_line.find('\n', at + 2)) {
      one_line.replace(at, 1, "\\n");
    }
    if (core_->capturing) {
      core_->captured.push_back(std::string(level_name(level)) + " " + one_line);
    }
    if (core_->format == LogFormat::json) {
      line = json_line(level, message, fields_, fields,
                       [this](std::string_view text) { return core_->redact(text); });
    } else {
      line = timestamp() + " " + std::string(level_name(level)) + " " + one_line;
    }
  }
  core_->sink->log(spd_level, line);
}

LogLevel parse_log_level(std::string_view name) {
  if (name == "debug") {
    return LogLevel::debug;
  }
  if (name == "info") {
    return LogLevel::info;
  }
  if (name == "warning") {
    return LogLevel::warning;
  }
  if (name == "error") {
    return LogLevel::error;
  }
  throw std::invalid_argument("unknown log level '" + std::string(name) +
                              "' (use debug, info, warning or error)");
}

}  // namespace host
