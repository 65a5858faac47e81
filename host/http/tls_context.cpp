#include "host/http/tls_context.hpp"

#include <stdexcept>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

namespace host::http {
namespace {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> make_context(const std::string& ca_file) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (ca_file.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(ca_file, ec);
  }
  if (ec) {
    throw std::invalid_argument("cannot load the trusted certificates " +
                                (ca_file.empty() ? std::string("of the system") : ca_file) + ": " +
                                ec.message());
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

TlsContext::TlsContext() = default;

TlsContext::TlsContext(const std::string& ca_file) {
  std::call_once(loaded_, [this, &ca_file] { context_ = make_context(ca_file); });
}

TlsContext::~TlsContext() = default;

ssl::context& TlsContext::native() {
  std::call_once(loaded_, [this] { context_ = make_context({}); });
  return *context_;
}

}  // namespace host::http
