#include "host/cli/webhook.hpp"

#include <chrono>
#include <ostream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "host/cli/task.hpp"
#include "host/cli/usage_error.hpp"
#include "host/telegram/bot_api.hpp"
#include "host/text/time.hpp"

namespace host::cli {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);

void print_info(const telegram::WebhookInfo& info, std::ostream& out) {
  if (info.url.empty()) {
    out << "no webhook is set: updates wait for getUpdates (polling)\n";
  } else {
    out << "webhook: " << info.url << "\n";
  }
  out << "updates waiting: " << info.pending_update_count << "\n";
  if (info.last_error_date != 0) {
    out << "last delivery error: " << utc_text(UtcTime(std::chrono::seconds(info.last_error_date)))
        << " " << info.last_error_message << "\n";
  }
}

}  // namespace

int webhook(const Settings& settings, Logger& log, const std::string& action, std::ostream& out) {
  if (action != "info" && action != "delete") {
    throw UsageError("webhook takes info or delete, not '" + action + "'");
  }
  if (settings.telegram.token.empty()) {
    throw std::invalid_argument(
        "TELEGRAM_BOT_TOKEN is not set: put the bot's token in the environment");
  }
  boost::asio::io_context io;
  telegram::BotApi api(io.get_executor(), settings.telegram.api_url, settings.telegram.token, log,
                       kRequestTimeout);
  if (action == "info") {
    print_info(run_task(io, api.get_webhook_info()), out);
    return 0;
  }
  const auto said = run_task(io, api.delete_webhook());
  out << "Telegram: " << (said.empty() ? "the webhook is deleted" : said)
      << "; the updates that waited are kept for polling\n";
  return 0;
}

}  // namespace host::cli
