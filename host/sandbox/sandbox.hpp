#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::sandbox {

// The bot run on one machine for a person to try in a browser: the same runtime as `run`, with
// the Telegram chat and both payment providers emulated by the bot's own HTTP server. Every
// credit still goes through the real webhooks and a real store, the sandbox's own ([sandbox]
// accounts), which it marks as its own so that `run` refuses it; its dialogues live in memory.
// Serves loopback only.
class Sandbox {
 public:
  // Throws std::invalid_argument when [http] listen is not a loopback address, or [sandbox]
  // accounts names the bot's own store.
  Sandbox(Settings settings, Environment env, Logger& log);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Loads the runtime (store, modules) and adds the sandbox's pages to its server: the chat, and a
  // stand-in for every provider whose record asks for one the sandbox has.
  void load();
  std::vector<std::string> problems() const;
  void start();
  // Until SIGINT or SIGTERM.
  void run();

  // "http://127.0.0.1:8080/sandbox/": the chat page.
  std::string chat_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::sandbox
