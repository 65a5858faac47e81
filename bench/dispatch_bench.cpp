// Bot update dispatch: how many button presses per second the real dispatcher turns into
// answers, with the YooMoney module loaded through the real loader, the SQLite store on a
// temporary file, the memory dialogue storage, and a transport that discards what is sent.
//
// Each case runs one press at a time ("one_by_one": every press handled to its end before the
// next) and in batches of 256 presses from as many chats ("batch256": fed like the poller feeds
// them, chats concurrently). The presses go round kChats chats, so after the first round every
// user is a returning one (an account exists; the menu press reads, and writes nothing).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_bot.hpp"

namespace {

constexpr std::int64_t kChats = 1000;
constexpr std::int64_t kFirstChat = 5'000'000'000;
constexpr std::int64_t kBatch = 256;

// Every press must have been answered once, or the figure counts work that was not done.
class AnswerCheck {
 public:
  explicit AnswerCheck(const bench::BenchBot& bot)
      : bot_(bot), messages_(bot.sent().messages), answers_(bot.sent().answers) {}
  void expect(benchmark::State& state, std::int64_t presses) const {
    if (bot_.sent().messages - messages_ != presses || bot_.sent().answers - answers_ != presses) {
      state.SkipWithError("a press was not answered: the handler failed (see the log)");
    }
  }

 private:
  const bench::BenchBot& bot_;
  std::int64_t messages_;
  std::int64_t answers_;
};

void one_by_one(benchmark::State& state, bench::BenchBot& bot, const std::string& data) {
  const AnswerCheck check(bot);
  for (std::int64_t chat = 0; chat < kChats; ++chat) {
    bot.process(bot.press(kFirstChat + chat, data));
  }
  std::int64_t presses = kChats;
  std::int64_t chat = 0;
  for (auto _ : state) {
    bot.process(bot.press(kFirstChat + chat, data));
    chat = (chat + 1) % kChats;
    ++presses;
  }
  check.expect(state, presses);
  state.SetItemsProcessed(state.iterations());
}

void batched(benchmark::State& state, bench::BenchBot& bot, const std::string& data) {
  const AnswerCheck check(bot);
  std::int64_t presses = 0;
  std::int64_t chat = 0;
  const auto next_batch = [&] {
    std::vector<host::bot::Update> batch;
    batch.reserve(kBatch);
    for (std::int64_t i = 0; i < kBatch; ++i) {
      batch.push_back(bot.press(kFirstChat + chat, data));
      chat = (chat + 1) % kChats;
    }
    presses += kBatch;
    return batch;
  };
  while (presses < kChats) {
    bot.feed(next_batch());
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = next_batch();
    state.ResumeTiming();
    bot.feed(std::move(batch));
  }
  check.expect(state, presses);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // A module initialises once per process, so every case shares one bot.
  bench::BenchBot bot("dispatch");
  const std::vector<std::pair<std::string, std::string>> presses = {
      {"MenuPress", "pay_yoomoney"}, {"AmountPress", "yoomoney_amount|300"}};
  for (const auto& [name, data] : presses) {
    // Real time: the store's own thread does part of the work of a menu press.
    benchmark::RegisterBenchmark(
        ("BM_" + name + "_OneByOne").c_str(),
        [&bot, data = data](benchmark::State& state) { one_by_one(state, bot, data); })
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(
        ("BM_" + name + "_Batch256").c_str(),
        [&bot, data = data](benchmark::State& state) { batched(state, bot, data); })
        ->UseRealTime()
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
