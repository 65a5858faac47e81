// Memory per dialogue: the bot's resident memory before and after `--users` users (100,000)
// have each pressed "300 ₽" in the YooMoney menu, so that each has a dialogue state and an
// "amount" in the memory storage. The presses go through the real dispatcher and module, from
// distinct chats, in batches as the poller feeds them. Prints one line of JSON.
//
//   memory_bench [--users 100000] [--batch 1000]
#include <malloc.h>

#include <iostream>
#include <vector>

#include <boost/json.hpp>

#include "bench/bench_args.hpp"
#include "bench/bench_bot.hpp"

namespace {

constexpr std::int64_t kFirstChat = 6'000'000'000;
constexpr std::int64_t kMaxUsers = 10'000'000;

struct Snapshot {
  std::int64_t resident = 0;  // VmRSS
  std::int64_t heap = 0;      // bytes malloc has handed out and not had back
};

Snapshot snapshot() {
  malloc_trim(0);  // give freed pages back, so VmRSS shows what is held
  const auto info = mallinfo2();
  return {.resident = bench::resident_bytes(),
          .heap = static_cast<std::int64_t>(info.uordblks + info.hblkhd)};
}

int run(int argc, char** argv) {
  const bench::Args args(argc, argv, {"--users", "--batch"});
  const auto users = args.integer("--users", 100'000);
  const auto batch_size = args.integer("--batch", 1000);
  if (users < 1 || users > kMaxUsers || batch_size < 1) {
    throw std::invalid_argument("--users is 1 to 10000000 and --batch at least 1");
  }
  bench::BenchBot bot("memory");
  // One press first, so that what is made once (the module's first call) is not counted.
  bot.process(bot.press(kFirstChat - 1, "yoomoney_amount|300"));
  const auto before = snapshot();

  for (std::int64_t done = 0; done < users;) {
    std::vector<host::bot::Update> batch;
    for (std::int64_t i = 0; i < batch_size && done < users; ++i, ++done) {
      batch.push_back(bot.press(kFirstChat + done, "yoomoney_amount|300"));
    }
    bot.feed(std::move(batch));
  }
  const auto after = snapshot();
  if (bot.sent().messages != users + 1) {
    throw std::runtime_error("only " + std::to_string(bot.sent().messages) + " of " +
                             std::to_string(users + 1) + " presses were answered");
  }

  boost::json::object out{{"users", users},
                          {"rss_before", before.resident},
                          {"rss_after", after.resident},
                          {"heap_before", before.heap},
                          {"heap_after", after.heap},
                          {"rss_per_user", static_cast<double>(after.resident - before.resident) /
                                               static_cast<double>(users)},
                          {"heap_per_user", static_cast<double>(after.heap - before.heap) /
                                                static_cast<double>(users)}};
  std::cout << boost::json::serialize(out) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main_of("memory_bench", run, argc, argv);
}
