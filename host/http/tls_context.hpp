#pragma once
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace host::http {

// The TLS settings and trusted certificates of HTTPS clients. A process makes one and hands it to
// every client, so that the certificate store, which costs about a megabyte, is held once. Safe to
// share between threads.
class TlsContext {
 public:
  // The system's trusted certificates, read when the first connection needs them: a process whose
  // clients all speak plain http never reads them.
  TlsContext();
  // Only the certificates in this PEM file, read now. Throws std::invalid_argument when they
  // cannot be loaded.
  explicit TlsContext(const std::string& ca_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The context connections are made with. Throws std::invalid_argument when the system's
  // certificates cannot be loaded.
  boost::asio::ssl::context& native();

 private:
  std::once_flag loaded_;
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace host::http
