#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/bot_framework/state.hpp"

namespace host::bot {

// The one filter a registration carries.
class Filter {
 public:
  struct DataEquals {
    std::string text;
  };
  struct DataStartsWith {
    std::string prefix;
  };
  struct StateIs {
    std::string state;
  };
  struct TextEquals {
    std::string text;
  };
  // Passes for any update while the user is in no dialogue state.
  struct NoState {};
  // An invoice's payload: a pre-checkout query's, or a payment message's.
  struct PayloadStartsWith {
    std::string prefix;
  };
  // Passes for everything.
  struct Any {};

  Filter(DataEquals f) : kind_(std::move(f)) {}
  Filter(DataStartsWith f) : kind_(std::move(f)) {}
  Filter(TextEquals f) : kind_(std::move(f)) {}
  Filter(NoState f) : kind_(f) {}
  Filter(PayloadStartsWith f) : kind_(std::move(f)) {}
  Filter(Any f) : kind_(f) {}
  // A state as filter passes while it is the user's current state.
  Filter(const State& state) : kind_(StateIs{state.name()}) {}

  // `data` is the callback data and `text` the message text (each no value for the other kind of
  // update), `state` the user's current state, `payload` the invoice payload of a payment.
  bool passes(const std::optional<std::string>& data, const std::optional<std::string>& text,
              const std::optional<std::string>& state,
              const std::optional<std::string>& payload = std::nullopt) const;

 private:
  std::variant<DataEquals, DataStartsWith, StateIs, TextEquals, NoState, PayloadStartsWith, Any>
      kind_;
};

// F.data == "text", F.data.startswith("prefix"), F.text == "text" and
// F.invoice_payload.startswith("prefix"), in the words of aiogram's magic filter.
struct CallbackDataField {
  Filter operator==(std::string_view text) const { return Filter::DataEquals{std::string(text)}; }
  Filter startswith(std::string_view prefix) const {
    return Filter::DataStartsWith{std::string(prefix)};
  }
};

struct MessageTextField {
  Filter operator==(std::string_view text) const { return Filter::TextEquals{std::string(text)}; }
};

struct InvoicePayloadField {
  Filter startswith(std::string_view prefix) const {
    return Filter::PayloadStartsWith{std::string(prefix)};
  }
};

struct MagicFilter {
  CallbackDataField data;
  MessageTextField text;
  InvoicePayloadField invoice_payload;
};

inline constexpr MagicFilter F{};

}  // namespace host::bot
