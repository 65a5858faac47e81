// topup-bot: the bot host's command line.
#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>
#include <string_view>

#include "host/app/runtime.hpp"
#include "host/app/service.hpp"
#include "host/cli/account.hpp"
#include "host/cli/check_config.hpp"
#include "host/cli/refund.hpp"
#include "host/cli/repair.hpp"
#include "host/cli/store_commands.hpp"
#include "host/cli/usage_error.hpp"
#include "host/cli/webhook.hpp"
#include "host/config/settings.hpp"
#include "host/errors.hpp"
#include "host/logger/logger.hpp"
#include "host/sandbox/sandbox.hpp"

namespace {

host::Settings load_settings(const std::string& file, host::Logger& log) {
  auto settings = host::Settings::load(file, host::process_environment());
  log.set_level(settings.log_level);
  log.set_format(settings.log_format);
  return settings;
}

int run(const std::string& file) {
  host::Logger log;
  host::app::Runtime runtime(load_settings(file, log), host::process_environment(), log);
  runtime.load();
  if (const auto problems = runtime.problems(); !problems.empty()) {
    for (const auto& problem : problems) {
      std::cerr << "topup-bot: " << problem << "\n";
    }
    return 1;
  }
  for (const auto& warning : host::app::production_warnings(runtime)) {
    log.warning(warning);
  }
  runtime.start();
  runtime.run();
  return 0;
}

// The bot on this machine with the chat and the providers emulated: no token, no accounts.
int sandbox(const std::string& file) {
  host::Logger log;
  host::sandbox::Sandbox sandbox(load_settings(file, log), host::process_environment(), log);
  sandbox.load();
  if (const auto problems = sandbox.problems(); !problems.empty()) {
    for (const auto& problem : problems) {
      std::cerr << "topup-bot: " << problem << "\n";
    }
    return 1;
  }
  sandbox.start();
  sandbox.run();
  return 0;
}

int check_config(const std::string& file) {
  host::Logger log(host::LogLevel::warning);
  const auto checked = host::cli::check_config(file, host::process_environment(), log);
  for (const auto& problem : checked.problems) {
    std::cout << "problem: " << problem << "\n";
  }
  for (const auto& warning : checked.warnings) {
    std::cout << "warning: " << warning << "\n";
  }
  if (checked.problems.empty()) {
    std::cout << "settings and modules are fine\n";
  }
  return checked.problems.empty() ? 0 : 1;
}

int account(const std::string& file, std::int64_t tg_id, bool of_sandbox) {
  host::Logger log(host::LogLevel::warning);
  auto settings = load_settings(file, log);
  if (of_sandbox) {
    settings.store.accounts = settings.sandbox.accounts;
  }
  const auto text = host::cli::account_json(settings, log, tg_id);
  if (!text) {
    std::cerr << "topup-bot: no account with tg_id " << tg_id << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return 0;
}

// A consistent copy of the account store's SQLite file, also while the bot runs. A PostgreSQL
// store is the server's to copy, with its own tools.
int backup(const std::string& file, const std::string& out) {
  host::Logger log(host::LogLevel::warning);
  return host::cli::backup(load_settings(file, log), out, std::cout);
}

int restore(const std::string& file, const std::string& copy) {
  host::Logger log(host::LogLevel::warning);
  return host::cli::restore(load_settings(file, log), copy, std::cout);
}

int migrate(const std::string& file) {
  host::Logger log;
  return host::cli::migrate(load_settings(file, log), log, std::cout);
}

int webhook(const std::string& file, const std::string& action) {
  host::Logger log(host::LogLevel::warning);
  return host::cli::webhook(load_settings(file, log), log, action, std::cout);
}

bool is_command(const CLI::App& app, const std::string& name) {
  try {
    app.get_subcommand(name);
    return true;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// A command line that cannot be taken: one line, and the status of a usage error.
int usage_error(std::string_view text) {
  std::cerr << "topup-bot: " << text << " (topup-bot --help lists the commands and options)\n";
  return 2;
}

int credit(const std::string& file, host::cli::ManualCredit manual) {
  host::Logger log;
  auto settings = load_settings(file, log);
  return host::cli::credit_by_hand(std::move(settings), host::process_environment(), log,
                                   std::move(manual), std::cout);
}

int refund(const std::string& file, host::cli::ManualRefund manual) {
  host::Logger log;
  auto settings = load_settings(file, log);
  return host::cli::refund_by_hand(std::move(settings), host::process_environment(), log,
                                   std::move(manual), std::cout);
}

int reconcile(const std::string& file, const std::string& provider, const std::string& since,
              bool apply) {
  host::Logger log;
  auto settings = load_settings(file, log);
  return host::cli::reconcile(std::move(settings), host::process_environment(), log, provider,
                              since, apply, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"topup-bot: the balance top-up bot"};
  app.require_subcommand(1);
  std::string config;
  std::int64_t tg_id = 0;

  auto* run_command = app.add_subcommand("run", "start the bot");
  run_command->add_option("--config", config, "settings file (TOML)")->required();
  auto* sandbox_command = app.add_subcommand(
      "sandbox",
      "start the bot with its chat and both providers emulated, for a browser on this "
      "machine (no real payments)");
  sandbox_command->add_option("--config", config, "settings file (TOML)")->required();
  auto* check_command =
      app.add_subcommand("check-config", "load the settings and the modules, start nothing");
  check_command->add_option("--config", config, "settings file (TOML)")->required();
  auto* account_command = app.add_subcommand("account", "print an account as JSON");
  account_command->add_option("--config", config, "settings file (TOML)")->required();
  account_command->add_option("TG_ID", tg_id, "the user's Telegram chat id")->required();
  bool of_sandbox = false;
  account_command->add_flag("--sandbox", of_sandbox,
                            "read the sandbox's store ([sandbox] accounts) instead of the bot's");
  std::string out;
  auto* backup_command =
      app.add_subcommand("backup",
                         "write a consistent copy of an SQLite account store, also while the "
                         "bot runs (pg_dump copies a PostgreSQL one)");
  backup_command->add_option("--config", config, "settings file (TOML)")->required();
  backup_command->add_option("OUT", out, "the copy: a file that does not exist yet")->required();
  std::string copy;
  auto* restore_command = app.add_subcommand(
      "restore",
      "put a backup in the SQLite account store's place, while the bot is stopped (the files it "
      "replaces are kept)");
  restore_command->add_option("--config", config, "settings file (TOML)")->required();
  restore_command->add_option("BACKUP", copy, "a copy that `backup` wrote")->required();
  auto* migrate_command = app.add_subcommand(
      "migrate", "bring the account store's schema up to date, as `run` does at its start");
  migrate_command->add_option("--config", config, "settings file (TOML)")->required();
  std::string webhook_action;
  auto* webhook_command =
      app.add_subcommand("webhook", "show (info) or delete (delete) the bot's Telegram webhook");
  webhook_command->add_option("--config", config, "settings file (TOML)")->required();
  webhook_command->add_option("ACTION", webhook_action, "info or delete")
      ->required()
      ->check(CLI::IsMember({"info", "delete"}));
  host::cli::ManualCredit manual;
  auto* credit_command = app.add_subcommand(
      "credit",
      "credit a payment by hand, once, as its notification would (the user is told), keeping "
      "the reason with it");
  credit_command->add_option("--config", config, "settings file (TOML)")->required();
  credit_command->add_option("--provider", manual.provider, "the provider: yookassa, yoomoney, ...")
      ->required();
  credit_command->add_option("--payment-id", manual.payment_id, "the provider's id of the payment")
      ->required();
  credit_command->add_option("--user", manual.user, "the user's Telegram id")->required();
  credit_command->add_option("--amount", manual.amount, "roubles, such as 150 or 150.50")
      ->required();
  credit_command->add_option("--reason", manual.reason, "why, kept with the payment")->required();
  host::cli::ManualRefund give_back;
  auto* refund_command = app.add_subcommand(
      "refund",
      "give a credited payment back to its user through its provider and take it from the "
      "balance, once (the user is told), keeping the reason with it");
  refund_command->add_option("--config", config, "settings file (TOML)")->required();
  refund_command->add_option("--provider", give_back.provider, "the provider that took the payment")
      ->required();
  refund_command
      ->add_option("--payment-id", give_back.payment_id, "the provider's id of the payment")
      ->required();
  refund_command->add_option("--reason", give_back.reason, "why, kept with the refund")->required();
  refund_command->add_flag("--yes", give_back.yes,
                           "refund it also when that takes the balance below zero");
  std::string provider;
  std::string since;
  bool apply = false;
  auto* reconcile_command = app.add_subcommand(
      "reconcile",
      "list the paid payments since a date that were never credited (a notification that never "
      "came) and, with --apply, credit them");
  reconcile_command->add_option("--config", config, "settings file (TOML)")->required();
  reconcile_command->add_option("PROVIDER", provider, "the provider whose payments are asked for")
      ->required();
  reconcile_command
      ->add_option("--since", since, "a date (2026-12-01) or date and time (2026-12-01T10:00Z)")
      ->required();
  reconcile_command->add_flag("--apply", apply, "credit them, and tell their users");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help
  } catch (const CLI::ParseError& e) {
    if (argc > 1 && argv[1][0] != '-' && !is_command(app, argv[1])) {
      return usage_error("'" + std::string(argv[1]) + "' is not a command");
    }
    return usage_error(e.what());
  }
  try {
    if (*run_command) {
      return run(config);
    }
    if (*sandbox_command) {
      return sandbox(config);
    }
    if (*check_command) {
      return check_config(config);
    }
    if (*backup_command) {
      return backup(config, out);
    }
    if (*restore_command) {
      return restore(config, copy);
    }
    if (*migrate_command) {
      return migrate(config);
    }
    if (*webhook_command) {
      return webhook(config, webhook_action);
    }
    if (*credit_command) {
      return credit(config, std::move(manual));
    }
    if (*refund_command) {
      return refund(config, std::move(give_back));
    }
    if (*reconcile_command) {
      return reconcile(config, provider, since, apply);
    }
    return account(config, tg_id, of_sandbox);
  } catch (const host::cli::UsageError& e) {
    return usage_error(e.what());
  } catch (const host::SettingsError& e) {
    for (const auto& problem : e.problems()) {
      std::cerr << "topup-bot: " << problem << "\n";
    }
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "topup-bot: " << e.what() << "\n";
    return 1;
  }
}
