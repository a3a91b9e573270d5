// A scripted loopback server for the HTTP client's tests: it accepts on
// 127.0.0.1 (plain, or TLS with a given certificate), reads each request's
// head and hands the connection to the test's handler on a thread of its
// own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fetch/testing/certs.hpp"

namespace fetch::testing {

struct TlsServer {
  Pem identity;       // the certificate chain's leaf and its key
  bool tls11 = false; // only TLS 1.1 (at security level 0)
  std::string suites = {};  // TLS 1.3 cipher suites; empty: OpenSSL's default
};

class Connection {
 public:
  const std::string& request() const { return request_; }
  // target: the request line's path.
  std::string target() const;
  std::optional<std::string> header(std::string_view name) const;
  void send(std::string_view bytes);
  // close_clean: the TLS closing alert first (plain: just close).
  void close_clean();
  // hold: waits until the server stops (a silent server).
  void hold();

  struct Impl;
  std::unique_ptr<Impl> impl;
  std::string request_;
};

class Server {
 public:
  using Handler = std::function<void(Connection&)>;
  explicit Server(Handler handler, std::optional<TlsServer> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // base: "http://127.0.0.1:PORT" or "https://…".
  std::string base() const;
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve_one(int fd);
  Handler handler_;
  std::optional<TlsServer> tls_;
  std::shared_ptr<void> ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// response: a complete response with a Content-Length.
std::string response(int status, std::string_view body, std::string_view extra_headers = "");

}  // namespace fetch::testing
