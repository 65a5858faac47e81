#include "host/app/service.hpp"

#include <systemd/sd-daemon.h>

#include <string>

#include <boost/asio/ip/address.hpp>

#include "host/app/runtime.hpp"
#include "host/text/listen_address.hpp"

namespace host::app {

bool notify_service_manager(std::string_view state) {
  return sd_notify(0, std::string(state).c_str()) >= 0;
}

std::vector<std::string> production_warnings(Runtime& runtime) {
  std::vector<std::string> found;
  for (const auto& provider : runtime.providers()) {
    if (provider.record.warnings) {
      for (auto& warning : provider.record.warnings()) {
        found.push_back(std::move(warning));
      }
    }
  }
  const auto& settings = runtime.settings();
  if (!settings.allowed_sources.empty() && settings.http.trusted_proxies.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::address listen;
    try {
      listen = boost::asio::ip::make_address(parse_listen_address(settings.http.listen).host, ec);
    } catch (const std::invalid_argument&) {
      ec = boost::asio::error::invalid_argument;  // the server's start says what is wrong
    }
    if (!ec && listen.is_loopback()) {
      found.push_back("allowed_sources is set and the bot listens on " + settings.http.listen +
                      ", which only a proxy on this machine reaches, but [http] trusted_proxies "
                      "is empty: every notification it checks will be refused. Trust the proxy "
                      "(trusted_proxies = [\"127.0.0.1\"]).");
    }
  }
  return found;
}

}  // namespace host::app
