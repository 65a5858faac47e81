#include "host/logger/logger.hpp"

#include <stdexcept>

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

}  // namespace

Logger::Logger(LogLevel level)
    : sink_(std::make_shared<spdlog::logger>("topup",
                                             std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
  // spdlog's own level names are short ("warn", "err"); the line carries ours instead.
  sink_->set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
  set_level(level);
}

Logger::~Logger() = default;

void Logger::set_level(LogLevel level) {
  sink_->set_level(to_spdlog(level));
}

void Logger::add_secret(std::string secret) {
  if (secret.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  secrets_.push_back(std::move(secret));
}

void Logger::capture() {
  std::lock_guard lock(mutex_);
  capturing_ = true;
}

std::vector<std::string> Logger::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::string Logger::redact(std::string_view text) const {
  std::string line(text);
  for (const auto& secret : secrets_) {
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
      line.replace(at, secret.size(), "***");
    }
  }
  // One line a call: a text with line breaks stays on its line.
  for (auto at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2)) {
    line.replace(at, 1, "\\n");
  }
  return line;
}

bool Logger::enabled(LogLevel level) const {
  return sink_->should_log(to_spdlog(level));
}

void Logger::write(LogLevel level, std::string_view text) {
  const auto spd_level = to_spdlog(level);
  if (!sink_->should_log(spd_level)) {
    return;
  }
  std::string line;
  {
    std::lock_guard lock(mutex_);
    line = std::string(level_name(level)) + " " + redact(text);
    if (capturing_) {
      captured_.push_back(line);
    }
  }
  sink_->log(spd_level, line);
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
