#include "host/metrics/registry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace host::metrics {
namespace {

constexpr std::array<std::string_view, 0> kNoSuffixes{};
constexpr std::array<std::string_view, 3> kHistogramSuffixes{"_bucket", "_sum", "_count"};

bool is_name(std::string_view text, bool colons) {
  const auto head = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
  };
  const auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
  return !text.empty() && head(text.front()) && std::all_of(text.begin() + 1, text.end(), tail);
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same double: 3, 0.1, 1e+16.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
  }
}

void append_uint(std::string& out, std::uint64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

// Help texts escape `\` and newlines; label values `"` too.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void append_header(std::string& out, const detail::Descriptor& d) {
  out += "# HELP ";
  out += d.name;
  out += ' ';
  append_escaped(out, d.help, false);
  out += "\n# TYPE ";
  out += d.name;
  out += ' ';
  out += d.type;
  out += '\n';
}

// `name_suffix{label="value",...,le="bound"} ` with the value still to come.
void append_series(std::string& out, const detail::Descriptor& d, std::string_view suffix,
                   const std::vector<std::string>& values, std::string_view le = {}) {
  out += d.name;
  out += suffix;
  if (!values.empty() || !le.empty()) {
    out += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += i == 0 ? "" : ",";
      out += d.label_names[i];
      out += "=\"";
      append_escaped(out, values[i], true);
      out += '"';
    }
    if (!le.empty()) {
      out += values.empty() ? "le=\"" : ",le=\"";
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

detail::Descriptor describe(std::string name, std::string help, std::string_view type,
                            std::vector<std::string> label_names) {
  if (!is_name(name, true)) {
    throw std::invalid_argument("metric name " + quoted(name) +
                                " must match [a-zA-Z_:][a-zA-Z0-9_:]*");
  }
  for (auto it = label_names.begin(); it != label_names.end(); ++it) {
    if (!is_name(*it, false) || it->starts_with("__")) {
      throw std::invalid_argument("metric " + quoted(name) + ": label name " + quoted(*it) +
                                  " must match [a-zA-Z_][a-zA-Z0-9_]* and not start with __");
    }
    if (std::find(label_names.begin(), it, *it) != it) {
      throw std::invalid_argument("metric " + quoted(name) + ": label " + quoted(*it) +
                                  " is named twice");
    }
  }
  return {std::move(name), std::move(help), type, std::move(label_names)};
}

// A gauge or a counter read at each scrape.
class CallbackMetric final : public detail::FamilyBase {
 public:
  CallbackMetric(detail::Descriptor descriptor, std::function<double()> read)
      : FamilyBase(std::move(descriptor)), read_(std::move(read)) {}

  void render(std::string& out) const override {
    append_header(out, descriptor_);
    append_series(out, descriptor_, "", {});
    append_double(out, read_());
    out += '\n';
  }

 private:
  std::function<double()> read_;
};

}  // namespace

namespace detail {

// The sample lines of one child.
struct Render {
  static void samples(std::string& out, const Descriptor& d, const std::vector<std::string>& values,
                      const Counter& counter) {
    append_series(out, d, "", values);
    const auto whole = counter.whole_.load(std::memory_order_relaxed);
    const auto fraction = counter.fraction_.load(std::memory_order_relaxed);
    // A count of events stays exact beyond the 2^53 a double holds.
    if (fraction == 0) {
      append_uint(out, whole);
    } else {
      append_double(out, static_cast<double>(whole) + fraction);
    }
    out += '\n';
  }

  static void samples(std::string& out, const Descriptor& d, const std::vector<std::string>& values,
                      const Gauge& gauge) {
    append_series(out, d, "", values);
    append_double(out, gauge.value());
    out += '\n';
  }

  static void samples(std::string& out, const Descriptor& d, const std::vector<std::string>& values,
                      const Histogram& histogram, const std::vector<std::string>& le) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < histogram.counts_.size(); ++i) {
      cumulative += histogram.counts_[i].load(std::memory_order_relaxed);
      append_series(out, d, "_bucket", values, le[i]);
      append_uint(out, cumulative);
      out += '\n';
    }
    append_series(out, d, "_sum", values);
    append_double(out, histogram.sum_.load(std::memory_order_relaxed));
    out += '\n';
    // The count is the +Inf bucket's, so the two agree in every scrape.
    append_series(out, d, "_count", values);
    append_uint(out, cumulative);
    out += '\n';
  }
};

namespace {
bool less(std::span<const std::string> a, std::span<const std::string_view> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}
bool less(std::span<const std::string_view> a, std::span<const std::string> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}
}  // namespace

bool LabelValuesLess::operator()(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) const {
  return a < b;
}
bool LabelValuesLess::operator()(const std::vector<std::string>& a,
                                 std::initializer_list<std::string_view> b) const {
  return less(a, b);
}
bool LabelValuesLess::operator()(std::initializer_list<std::string_view> a,
                                 const std::vector<std::string>& b) const {
  return less(a, b);
}

}  // namespace detail

void Counter::add(double amount) noexcept {
  if (!(amount >= 0)) {
    return;
  }
  if (amount < 0x1p64 && amount == std::floor(amount)) {
    whole_.fetch_add(static_cast<std::uint64_t>(amount), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(amount, std::memory_order_relaxed);
  }
}

double Counter::value() const noexcept {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

void Histogram::observe(double value) noexcept {
  // The first bucket whose bound is at least the value; NaN compares false and lands in +Inf.
  const auto bucket = std::find_if(bounds_.begin(), bounds_.end(),
                                   [value](double bound) { return value <= bound; }) -
                      bounds_.begin();
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

template <class Metric>
Family<Metric>::Family(detail::Descriptor descriptor, std::vector<double> bounds)
    : FamilyBase(std::move(descriptor)), bounds_(std::move(bounds)) {
  if constexpr (std::is_same_v<Metric, Histogram>) {
    for (const double bound : bounds_) {
      le_.emplace_back();
      append_double(le_.back(), bound);
    }
    le_.emplace_back("+Inf");
  }
}

template <class Metric>
Metric& Family<Metric>::labels(std::initializer_list<std::string_view> values) {
  const auto& names = descriptor_.label_names;
  if (values.size() != names.size()) {
    std::string list;
    for (const auto& name : names) {
      list += (list.empty() ? "" : ", ") + name;
    }
    throw std::invalid_argument("metric " + quoted(descriptor_.name) + " takes " +
                                std::to_string(names.size()) + " label values (" + list +
                                "), given " + std::to_string(values.size()));
  }
  {
    const std::shared_lock lock(mutex_);
    if (const auto it = children_.find(values); it != children_.end()) {
      return *it->second;
    }
  }
  const std::unique_lock lock(mutex_);
  // Another thread may have made it between the two locks.
  auto& child = children_[std::vector<std::string>(values.begin(), values.end())];
  if (!child) {
    if constexpr (std::is_same_v<Metric, Histogram>) {
      child = std::make_unique<Histogram>(bounds_);
    } else {
      child = std::make_unique<Metric>();
    }
  }
  return *child;
}

template <class Metric>
void Family<Metric>::render(std::string& out) const {
  append_header(out, descriptor_);
  const std::shared_lock lock(mutex_);
  for (const auto& [values, child] : children_) {
    if constexpr (std::is_same_v<Metric, Histogram>) {
      detail::Render::samples(out, descriptor_, values, *child, le_);
    } else {
      detail::Render::samples(out, descriptor_, values, *child);
    }
  }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Registry::Registry() = default;
Registry::~Registry() = default;

template <class F, class... Args>
F& Registry::add(detail::Descriptor descriptor, std::span<const std::string_view> suffixes,
                 Args&&... args) {
  std::vector<std::string> names{descriptor.name};
  for (const auto suffix : suffixes) {
    names.push_back(descriptor.name + std::string(suffix));
  }
  const std::lock_guard lock(mutex_);
  for (const auto& name : names) {
    if (taken_.contains(name)) {
      throw std::invalid_argument("metric " + quoted(descriptor.name) + ": the name " +
                                  quoted(name) + " is taken by a metric registered before");
    }
  }
  auto family = std::make_unique<F>(std::move(descriptor), std::forward<Args>(args)...);
  F& result = *family;
  families_.emplace(names.front(), std::move(family));
  taken_.insert(names.begin(), names.end());
  return result;
}

Family<Counter>& Registry::counter_family(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  if (!name.ends_with("_total")) {
    throw std::invalid_argument("counter " + quoted(name) + " must be named ..._total");
  }
  return add<Family<Counter>>(
      describe(std::move(name), std::move(help), "counter", std::move(label_names)), kNoSuffixes,
      std::vector<double>{});
}

Counter& Registry::counter(std::string name, std::string help) {
  return counter_family(std::move(name), std::move(help), {}).labels({});
}

Family<Gauge>& Registry::gauge_family(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return add<Family<Gauge>>(
      describe(std::move(name), std::move(help), "gauge", std::move(label_names)), kNoSuffixes,
      std::vector<double>{});
}

Gauge& Registry::gauge(std::string name, std::string help) {
  return gauge_family(std::move(name), std::move(help), {}).labels({});
}

void Registry::gauge_callback(std::string name, std::string help, std::function<double()> read) {
  if (!read) {
    throw std::invalid_argument("gauge " + quoted(name) + " has no function to read it by");
  }
  add<CallbackMetric>(describe(std::move(name), std::move(help), "gauge", {}), kNoSuffixes,
                      std::move(read));
}

void Registry::counter_callback(std::string name, std::string help, std::function<double()> read) {
  if (!name.ends_with("_total")) {
    throw std::invalid_argument("counter " + quoted(name) + " must be named ..._total");
  }
  if (!read) {
    throw std::invalid_argument("counter " + quoted(name) + " has no function to read it by");
  }
  add<CallbackMetric>(describe(std::move(name), std::move(help), "counter", {}), kNoSuffixes,
                      std::move(read));
}

Family<Histogram>& Registry::histogram_family(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> bounds) {
  if (std::find(label_names.begin(), label_names.end(), "le") != label_names.end()) {
    throw std::invalid_argument("histogram " + quoted(name) +
                                ": label le is the buckets' own and cannot be another label");
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      std::string text;
      append_double(text, bounds[i]);
      throw std::invalid_argument("histogram " + quoted(name) + ": bucket bound " + text +
                                  " is not finite or not above the bound before it");
    }
  }
  return add<Family<Histogram>>(
      describe(std::move(name), std::move(help), "histogram", std::move(label_names)),
      kHistogramSuffixes, std::move(bounds));
}

Histogram& Registry::histogram(std::string name, std::string help, std::vector<double> bounds) {
  return histogram_family(std::move(name), std::move(help), {}, std::move(bounds)).labels({});
}

std::string Registry::text() const {
  std::string out;
  const std::lock_guard lock(mutex_);
  for (const auto& [name, family] : families_) {
    family->render(out);
  }
  return out;
}

}  // namespace host::metrics
