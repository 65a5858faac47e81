// A payment module that exists only for the tests: a third provider, to show that a module's
// provider record is all the host needs to offer it (its menu entry, its webhook route and its
// start-up checks), with no edit to the host.
#include "host/modules/plugin.hpp"

#include "host/text/setting_value.hpp"

namespace thirdpay {

// In a namespace of its own, like the real modules: g++ 12 gives coroutine lambdas inside an
// extern "C" function clashing names.
void initialise(const host::HostNamespace& host, host::ModuleObject& module) {
  const auto& config = host.import("config");
  const auto enable = config.value("THIRDPAY_ENABLE");
  const auto token = host::as_text(config.value("THIRDPAY_TOKEN"));
  auto& logger = host.import("logger").object<std::reference_wrapper<host::Logger>>("logger").get();

  auto router = std::make_shared<host::bot::Router>();
  router->callback_query(
      host::bot::F.data == "pay_thirdpay",
      [](const host::bot::CallbackQuery& query, host::bot::FSMContext&) -> host::awaitable<void> {
        co_await query.message.value().answer("ThirdPay menu");
      });
  module.router = router;
  module.http_handlers["thirdpay_webhook"] =
      [&logger, token](const host::http::Request&) -> host::awaitable<host::http::Response> {
    logger.info("ThirdPay notification checked with token " + token);
    co_return host::http::Response{.status = 204};
  };
  using Kind = host::SettingSpec::Kind;
  module.provider = host::ProviderRecord{
      .name = "thirdpay",
      .enable_setting = "THIRDPAY_ENABLE",
      .webhook = "thirdpay_webhook",
      .menu = {.caption = "🧪 ThirdPay", .callback_data = "pay_thirdpay"},
      .settings = {{.name = "THIRDPAY_ENABLE", .kind = Kind::flag},
                   {.name = "THIRDPAY_TOKEN",
                    .required_when_enabled = true,
                    .secret = true,
                    .meaning = "the token of the test provider"}},
  };
}

}  // namespace thirdpay

namespace {
bool initialised = false;
}

TOPUP_MODULE_ENTRY {
  if (initialised) {
    throw std::runtime_error("module " + module.path + " is already initialised");
  }
  thirdpay::initialise(host, module);
  initialised = true;
}
