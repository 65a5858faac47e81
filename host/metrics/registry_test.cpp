#include "host/metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/prometheus_text.hpp"

namespace host::metrics {
namespace {

namespace prom = testing_support::prometheus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the order of the parsed families, so an ElementsAre on the result checks the order of
// output as well as the names.
std::vector<std::string> family_names(const prom::Exposition& e) {
  std::vector<std::string> names;
  for (const auto& f : e.families) {
    names.push_back(f.name);
  }
  return names;
}

// Checks what every histogram series must satisfy and returns its cumulative bucket counts, the
// +Inf bucket last.
std::vector<double> buckets(const prom::Exposition& e, const std::string& name,
                            const prom::Labels& labels) {
  std::vector<double> bounds;
  std::vector<double> counts;
  for (const auto& s : e.family(name).samples) {
    auto rest = s.labels;
    // The erase has to come before the comparison: {route="between", le="0.1"} must shrink to
    // {route="between"} to equal the wanted labels. A sample without `le`, or with a label beyond
    // the wanted ones, belongs to another series and is skipped.
    if (s.name != name + "_bucket" || rest.erase("le") != 1 || rest != labels) {
      continue;
    }
    bounds.push_back(s.labels.at("le") == "+Inf" ? kInf : std::stod(s.labels.at("le")));
    counts.push_back(s.value);
  }
  EXPECT_FALSE(bounds.empty()) << name;
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    // Strict for bounds, so a repeated `le` fails too, but not for counts: a bucket that nothing
    // fell into repeats the count before it.
    EXPECT_LT(bounds[i - 1], bounds[i]) << name << ": le in increasing order";
    EXPECT_LE(counts[i - 1], counts[i]) << name << ": buckets are cumulative";
  }
  EXPECT_EQ(bounds.back(), kInf) << name << ": the last bucket is +Inf";
  EXPECT_EQ(counts.back(), e.value(name + "_count", labels)) << name << ": +Inf equals count";
  return counts;
}

TEST(Registry, RendersARecordedMixThatReadsBack) {
  Registry registry;
  auto& notifications = registry.counter_family(
      "topup_notifications_total", "Payment notifications by outcome.", {"provider", "outcome"});
  notifications.labels({"yoomoney", "credited"}).inc(3);
  notifications.labels({"yoomoney", "duplicate"}).inc();
  notifications.labels({"yookassa", "refused_signature"}).inc();
  notifications.labels({"yoomoney", "credited"}).inc();
  auto& credited =
      registry.counter_family("topup_credited_rubles_total", "Roubles credited.", {"provider"});
  credited.labels({"yoomoney"}).add(300.5);
  credited.labels({"yoomoney"}).add(150);
  registry.counter("topup_updates_total", "Telegram updates handled.");
  Gauge& connections = registry.gauge("topup_connections", "Open connections.");
  connections.set(5);
  connections.add(-2);
  double depth = 1;
  registry.gauge_callback("topup_outbox_depth", "Messages waiting.", [&] { return depth; });
  double cpu = 0.5;
  registry.counter_callback("topup_cpu_seconds_total", "CPU time.", [&] { return cpu; });
  Histogram& latency =
      registry.histogram("topup_handler_seconds", "Handler latency.", {0.005, 0.05, 0.5});
  for (const double seconds : {0.001, 0.005, 0.2, 3.0}) {
    latency.observe(seconds);
  }
  depth = 7;
  cpu = 1.25;

  const std::string text = registry.text();
  const auto e = prom::parse(text);

  EXPECT_THAT(family_names(e), ElementsAre("topup_connections", "topup_cpu_seconds_total",
                                           "topup_credited_rubles_total", "topup_handler_seconds",
                                           "topup_notifications_total", "topup_outbox_depth",
                                           "topup_updates_total"));
  const auto& n = e.family("topup_notifications_total");
  EXPECT_EQ(n.type, "counter");
  EXPECT_EQ(n.help, "Payment notifications by outcome.");
  ASSERT_EQ(n.samples.size(), 3u);
  EXPECT_EQ(n.samples[0].labels.at("provider"), "yookassa");
  EXPECT_EQ(n.samples[1].labels.at("outcome"), "credited");
  EXPECT_EQ(n.samples[2].labels.at("outcome"), "duplicate");
  EXPECT_EQ(
      e.value("topup_notifications_total", {{"provider", "yoomoney"}, {"outcome", "credited"}}), 4);
  EXPECT_EQ(
      e.value("topup_notifications_total", {{"provider", "yoomoney"}, {"outcome", "duplicate"}}),
      1);
  EXPECT_EQ(e.value("topup_notifications_total",
                    {{"provider", "yookassa"}, {"outcome", "refused_signature"}}),
            1);
  EXPECT_EQ(e.value("topup_credited_rubles_total", {{"provider", "yoomoney"}}), 450.5);
  EXPECT_EQ(e.value("topup_updates_total"), 0);
  EXPECT_EQ(e.family("topup_connections").type, "gauge");
  EXPECT_EQ(e.value("topup_connections"), 3);
  EXPECT_EQ(e.family("topup_outbox_depth").type, "gauge");
  EXPECT_EQ(e.value("topup_outbox_depth"), 7) << "read at the scrape";
  EXPECT_EQ(e.family("topup_cpu_seconds_total").type, "counter");
  EXPECT_EQ(e.value("topup_cpu_seconds_total"), 1.25) << "read at the scrape";
  EXPECT_EQ(e.family("topup_handler_seconds").type, "histogram");
  EXPECT_THAT(buckets(e, "topup_handler_seconds", {}), ElementsAre(2, 2, 3, 4));
  EXPECT_EQ(e.value("topup_handler_seconds_sum"), 0.001 + 0.005 + 0.2 + 3.0);
  EXPECT_EQ(registry.text(), text) << "a second scrape of the same values is the same text";
}

TEST(Registry, WritesValuesInAFormThatReadsBackExactly) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {300, "300"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, expected] : cases) {
    Registry registry;
    registry.gauge("g", "").set(value);
    const std::string text = registry.text();
    EXPECT_THAT(text, HasSubstr("\ng " + expected + "\n"));
    const double back = prom::parse(text).value("g");
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(back)) << expected;
    } else {
      EXPECT_EQ(back, value) << expected;
    }
  }

  // A count of events stays an exact integer beyond what a double holds.
  Registry registry;
  registry.counter("events_total", "").inc((std::uint64_t{1} << 53) + 1);
  Counter& amount = registry.counter("amount_total", "");
  amount.add(0.25);
  amount.inc(2);
  amount.add(1);
  // What would take a counter down is left out, and recording never throws into the caller.
  static_assert(noexcept(amount.add(-1)));
  amount.add(-10);
  amount.add(std::nan(""));
  EXPECT_THAT(registry.text(), HasSubstr("\nevents_total 9007199254740993\n"));
  EXPECT_THAT(registry.text(), HasSubstr("\namount_total 3.25\n"));
}

TEST(Registry, EscapesLabelValuesAndHelp) {
  // In memory this is one backslash before `dir`, two plain quotes and a real newline.
  const std::string value = "C:\\dir \"quoted\"\nnext line";
  const std::string help = "Back\\slash and\na second line \"as is\".";
  Registry registry;
  registry.counter_family("odd_total", help, {"path"}).labels({value}).inc();
  const std::string text = registry.text();

  // Help text escapes the backslash and the newline but leaves quotes alone; a label value, being
  // quoted itself, has its quotes escaped as well.
  EXPECT_THAT(text, HasSubstr("# HELP odd_total Back\\\\slash and\\na second line \"as is\".\n"));
  EXPECT_THAT(text, HasSubstr("odd_total{path=\"C:\\\\dir \\\"quoted\\\"\\nnext line\"} 1\n"));
  const auto e = prom::parse(text);
  EXPECT_EQ(e.family("odd_total").help, help);
  EXPECT_EQ(e.value("odd_total", {{"path", value}}), 1);
}

TEST(Registry, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  struct Case {
    std::string route;
    std::vector<double> observed;
    std::vector<double> cumulative;  // le 0.1, 1, 10, +Inf
  };
  // A value equal to a bound counts in that bound's bucket, hence 1, 2, 3 for "on_bounds". -1
  // lands in the lowest bucket and so in all of them, 1e300 only in +Inf, and NaN, which is not
  // below any bound, also only in +Inf.
  const std::vector<Case> cases = {
      {"none", {}, {0, 0, 0, 0}},
      {"on_bounds", {0.1, 1, 10}, {1, 2, 3, 3}},
      {"between", {0.05, 0.5, 5, 50}, {1, 2, 3, 4}},
      {"below_and_above", {-1, 1e300}, {1, 1, 1, 2}},
      {"nan", {std::numeric_limits<double>::quiet_NaN()}, {0, 0, 0, 1}},
  };
  Registry registry;
  auto& family = registry.histogram_family("req_seconds", "", {"route"}, {0.1, 1, 10});
  for (const auto& c : cases) {
    // Asking for the child is enough to create its series, so "none" is written with zeros
    // although nothing is observed.
    Histogram& h = family.labels({c.route});
    for (const double v : c.observed) {
      h.observe(v);
    }
  }
  const std::string text = registry.text();
  // Pins `le` after the family's own labels, which buckets() would not notice because it looks
  // labels up by name.
  EXPECT_THAT(text, HasSubstr("req_seconds_bucket{route=\"between\",le=\"0.1\"} 1\n"));
  const auto e = prom::parse(text);
  for (const auto& c : cases) {
    EXPECT_EQ(buckets(e, "req_seconds", {{"route", c.route}}), c.cumulative) << c.route;
    double sum = 0;
    for (const double v : c.observed) {
      sum += v;
    }
    const double read = e.value("req_seconds_sum", {{"route", c.route}});
    // The "nan" case makes both sums NaN, which == would reject.
    EXPECT_TRUE(read == sum || (std::isnan(read) && std::isnan(sum))) << c.route;
  }
}

TEST(Registry, RecordsFromSeveralThreadsSumUp) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50'000;
  Registry registry;
  auto& by_shard = registry.counter_family("hits_total", "", {"shard"});
  Counter& roubles = registry.counter("roubles_total", "");
  Gauge& in_flight = registry.gauge("in_flight", "");
  Histogram& seconds = registry.histogram("work_seconds", "", {0.5, 1.5});

  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  // Scrapes while the others record: every one must parse and keep the histogram's invariants.
  std::thread scraper([&] {
    while (!done.load()) {
      const auto e = prom::parse(registry.text());
      buckets(e, "work_seconds", {});
      ++scrapes;
    }
  });
  {
    // The vector's end of scope joins the workers, so all recording is finished before `done` is
    // set.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        // Two threads on each shard create its child at once.
        Counter& mine = by_shard.labels({std::to_string(t % 4)});
        for (int i = 0; i < kEach; ++i) {
          mine.inc();
          // Looked up anew on each pass, unlike `mine`, so that lookups of an existing child also
          // run against other threads and the scraper.
          by_shard.labels({"all"}).inc();
          roubles.add(0.5);
          in_flight.add(1);
          // Yields 0, 1 and 2 in turn, one for each bucket of the bounds 0.5 and 1.5.
          seconds.observe(i % 3);
          in_flight.add(-1);
        }
      });
    }
  }
  // Must precede the join, as the scraper loops until it sees this flag.
  done = true;
  scraper.join();

  const auto e = prom::parse(registry.text());
  for (const auto* shard : {"0", "1", "2", "3"}) {
    // Threads t and t + 4 share a shard, so each shard gets 2 * 50,000 = 100,000.
    EXPECT_EQ(e.value("hits_total", {{"shard", shard}}), 2 * kEach) << shard;
  }
  EXPECT_EQ(e.value("hits_total", {{"shard", "all"}}), kThreads * kEach);
  EXPECT_EQ(e.value("roubles_total"), kThreads * kEach * 0.5);
  EXPECT_EQ(e.value("in_flight"), 0);
  const auto counts = buckets(e, "work_seconds", {});
  // i % 3 is 0 for 0, 3, ..., 49,998, which is (50,000 + 2) / 3 = 16,667 times a thread.
  EXPECT_EQ(counts[0], kThreads * ((kEach + 2) / 3)) << "the zeros";
  EXPECT_EQ(counts.back(), kThreads * kEach);
  double sum = 0;
  for (int i = 0; i < kEach; ++i) {
    sum += i % 3;
  }
  // Exact equality holds whatever order the threads added in, because the observations are small
  // whole numbers.
  EXPECT_EQ(e.value("work_seconds_sum"), kThreads * sum);
  // Shows that at least one scrape ran to its end; with none, the checks inside the loop would
  // have tested nothing.
  EXPECT_GT(scrapes.load(), 0);
}

TEST(Registry, RefusesWhatTheFormatForbidsAndKeepsWhatItHad) {
  struct Case {
    std::string what;
    std::function<void(Registry&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a dash in the name", [](Registry& r) { r.gauge("topup-depth", ""); }, "\"topup-depth\""},
      {"an empty name", [](Registry& r) { r.gauge("", ""); }, "metric name \"\""},
      {"a digit first", [](Registry& r) { r.gauge("1depth", ""); }, "\"1depth\""},
      {"a reserved label", [](Registry& r) { r.gauge_family("g1", "", {"__x"}); }, "\"__x\""},
      {"a colon in a label", [](Registry& r) { r.gauge_family("g2", "", {"a:b"}); }, "\"a:b\""},
      {"a label twice",
       [](Registry& r) {
         r.gauge_family("g3", "", {"a", "a"});
       },
       "twice"},
      {"a counter without _total", [](Registry& r) { r.counter("hits", ""); }, "\"hits\""},
      {"le on a histogram", [](Registry& r) { r.histogram_family("h1", "", {"le"}, {1}); },
       "\"h1\""},
      {"falling bounds",
       [](Registry& r) {
         r.histogram("h2", "", {1, 0.5});
       },
       "bound 0.5"},
      {"a repeated bound",
       [](Registry& r) {
         r.histogram("h3", "", {1, 1});
       },
       "bound 1"},
      {"an infinite bound",
       [](Registry& r) {
         r.histogram("h4", "", {1, kInf});
       },
       "+Inf"},
      {"a NaN bound", [](Registry& r) { r.histogram("h5", "", {std::nan("")}); }, "NaN"},
      {"a name taken", [](Registry& r) { r.gauge("kept", ""); }, "\"kept\" is taken"},
      {"a histogram's sample name", [](Registry& r) { r.gauge("kept_hist_count", ""); },
       "\"kept_hist_count\" is taken"},
      {"a histogram over a sample name", [](Registry& r) { r.histogram("kept", "", {1}); },
       "\"kept\" is taken"},
      {"a histogram whose _sum is taken", [](Registry& r) { r.histogram("kept_gauge", "", {}); },
       "\"kept_gauge_sum\" is taken"},
      {"no function for a gauge", [](Registry& r) { r.gauge_callback("cb", "", {}); }, "\"cb\""},
      {"no function for a counter", [](Registry& r) { r.counter_callback("cb_total", "", {}); },
       "\"cb_total\""},
      {"a read counter without _total",
       [](Registry& r) { r.counter_callback("cpu", "", [] { return 0.0; }); }, "\"cpu\""},
      {"too few label values",
       [](Registry& r) {
         r.counter_family("by_two_total", "", {"a", "b"}).labels({"x"});
       },
       "takes 2 label values (a, b), given 1"},
  };
  Registry registry;
  registry.gauge("kept", "");
  registry.gauge("kept_gauge_sum", "");
  registry.histogram("kept_hist", "", {1});
  for (const auto& c : cases) {
    try {
      c.act(registry);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
  // Nothing refused is registered; the families that the refused lookup and adds went to stay.
  const auto e = prom::parse(registry.text());
  EXPECT_THAT(family_names(e), ElementsAre("by_two_total", "kept", "kept_gauge_sum", "kept_hist"));
}

TEST(ExpositionParser, RefusesWhatAScraperWould) {
  // Pairs a malformed text with a part of the error it must cause, so a text rejected for some
  // other reason still fails the test.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a 1", "does not end in a newline"},
      {"a 1\n# TYPE a gauge\n", "TYPE after the family's samples"},
      {"# TYPE a gauge\n# TYPE a gauge\na 1\n", "TYPE given twice"},
      {"a 1\nb 1\na{x=\"1\"} 2\n", "continues after another family"},
      {"a{x=\"1\"} 1\na{x=\"1\"} 2\n", "series written twice"},
      {"a{x=\"\\t\"} 1\n", "unknown escape"},
      {"a{x=\"1} 1\n", "not closed"},
      {"a{x=\"1\",x=\"2\"} 1\n", "given twice"},
      {"a inf\n", "not a number"},
      {"a 1 2.5\n", "timestamp"},
      {"# TYPE a gauges\na 1\n", "unknown type"},
  };
  for (const auto& [text, message] : cases) {
    try {
      prom::parse(text);
      ADD_FAILURE() << text << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(message)) << text;
    }
  }
  // Accepted forms: a free comment, a blank line, a whole-number timestamp and a trailing comma in
  // the labels. The TYPE line gathers h_bucket, h_count and h_sum into the family `h`; `u` has no
  // TYPE and reads as untyped.
  const auto e = prom::parse(
      "# a comment\n\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2 1700\n"
      "h_count 2\nh_sum 3\nu{a=\"b\",} -Inf\n");
  EXPECT_THAT(family_names(e), ElementsAre("h", "u"));
  EXPECT_EQ(e.family("h").samples.size(), 3u);
  EXPECT_EQ(e.family("u").type, "untyped");
}

}  // namespace
}  // namespace host::metrics
