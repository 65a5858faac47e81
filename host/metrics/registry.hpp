#pragma once
// Counters, gauges and histograms, and their exposition in the Prometheus text format 0.0.4.
//
// A family (one metric name, its help, type and label names) has one child per set of label
// values. Recording on a child is a relaxed atomic operation, safe from any thread; only creating
// a child takes a lock. A child lives as long as its registry, so a caller looks it up once and
// keeps the reference.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::metrics {

// The Content-Type of Registry::text().
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace detail {
struct Render;

// What every sample of a family shares.
struct Descriptor {
  std::string name;
  std::string help;
  std::string_view type;
  std::vector<std::string> label_names;
};

class FamilyBase {
 public:
  explicit FamilyBase(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;
  // Appends the family's HELP, TYPE and sample lines.
  virtual void render(std::string& out) const = 0;

 protected:
  Descriptor descriptor_;
};

// Orders children by their label values, and finds one from the caller's views without copying.
struct LabelValuesLess {
  using is_transparent = void;
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const;
  bool operator()(const std::vector<std::string>& a,
                  std::initializer_list<std::string_view> b) const;
  bool operator()(std::initializer_list<std::string_view> a,
                  const std::vector<std::string>& b) const;
};
}  // namespace detail

// A count that only goes up. Whole increments are kept exactly in an integer, fractional amounts
// (roubles, seconds) in a double beside it, so a count of events renders as the integer it is.
class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { whole_.fetch_add(n, std::memory_order_relaxed); }
  // A negative or NaN amount is left out: a counter never goes down, and recording never fails
  // the work it counts.
  void add(double amount) noexcept;
  double value() const noexcept;

 private:
  friend struct detail::Render;
  std::atomic<std::uint64_t> whole_{0};
  std::atomic<double> fraction_{0.0};
};

// A value that goes up and down.
class Gauge {
 public:
  void set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void add(double delta) noexcept { value_.fetch_add(delta, std::memory_order_relaxed); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// Observations counted into buckets fixed by their upper bounds (a value equal to a bound falls in
// its bucket), one more bucket above the last bound, and their sum. A scrape during observations
// may see a sum that lags the counts by the observations in flight; its buckets are always
// cumulative and its count always that of the +Inf bucket.
class Histogram {
 public:
  // `bounds` belong to the family and outlive the child.
  explicit Histogram(std::span<const double> bounds)
      : bounds_(bounds), counts_(bounds.size() + 1) {}
  void observe(double value) noexcept;

 private:
  friend struct detail::Render;
  std::span<const double> bounds_;
  std::vector<std::atomic<std::uint64_t>> counts_;
  std::atomic<double> sum_{0.0};
};

// The children of one metric name, one for each set of label values.
template <class Metric>
class Family final : public detail::FamilyBase {
 public:
  Family(detail::Descriptor descriptor, std::vector<double> bounds);
  // The child for these label values, one for each label name in order, created on first use.
  // Throws std::invalid_argument when the count of values is not the count of label names.
  Metric& labels(std::initializer_list<std::string_view> values);
  void render(std::string& out) const override;

 private:
  // Histograms' bucket bounds, and their `le` texts; empty for the other kinds.
  std::vector<double> bounds_;
  std::vector<std::string> le_;
  mutable std::shared_mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>, detail::LabelValuesLess> children_;
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

// The process's metrics by name. Names follow the format's rules: metrics
// `[a-zA-Z_:][a-zA-Z0-9_:]*`, labels `[a-zA-Z_][a-zA-Z0-9_]*` without a leading `__`, counters end
// in `_total`, histograms have no `le` label. Registering throws std::invalid_argument for a name
// that breaks them or that is taken, by a family or by a histogram's `_bucket`, `_sum` or `_count`
// samples.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& counter_family(std::string name, std::string help,
                                  std::vector<std::string> label_names);
  Counter& counter(std::string name, std::string help);
  // A counter whose value `read` gives at each scrape, for a count kept elsewhere (the kernel's);
  // `read` runs as gauge_callback's does.
  void counter_callback(std::string name, std::string help, std::function<double()> read);

  Family<Gauge>& gauge_family(std::string name, std::string help,
                              std::vector<std::string> label_names);
  Gauge& gauge(std::string name, std::string help);
  // A gauge whose value `read` gives at each scrape, for a value that lives elsewhere. `read` runs
  // under the registry's lock: it must not register metrics, and what it throws fails the scrape.
  void gauge_callback(std::string name, std::string help, std::function<double()> read);

  // `bounds` are the buckets' upper bounds, finite and increasing; the `+Inf` bucket is implied.
  Family<Histogram>& histogram_family(std::string name, std::string help,
                                      std::vector<std::string> label_names,
                                      std::vector<double> bounds);
  Histogram& histogram(std::string name, std::string help, std::vector<double> bounds);

  // The exposition of every family, in the order of their names, each family's children in the
  // order of their label values.
  std::string text() const;

 private:
  template <class Family, class... Args>
  Family& add(detail::Descriptor descriptor, std::span<const std::string_view> suffixes,
              Args&&... args);

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<detail::FamilyBase>, std::less<>> families_;
  // Family names and the names of their samples: one name can have one meaning only.
  std::set<std::string, std::less<>> taken_;
};

}  // namespace host::metrics
