/*
 * A small HTTP or HTTPS server on the loopback address that gives each connection a thread of its
 * own. The acceptor thread hands a new socket to serve_one, which does the TLS handshake if there
 * is one, reads the request head, records it and calls the handler, whose Connection closes the
 * socket when it goes out of scope. The waits for clients are short and look at the shared stop
 * flag, so the destructor can join the threads. The mutex guards the list of workers and the
 * recorded requests.
 */
#include "fetch/testing/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace fetch::testing {

struct Connection::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  // Points at the server's own flag, which stays valid because the server joins its workers before
  // it goes away.
  const std::atomic<bool>* stop = nullptr;
  ~Impl() {
    // The session goes first, as it still refers to the descriptor; SSL_set_fd leaves closing that
    // to us.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

std::string Connection::target() const {
  const std::size_t a = request_.find(' ');
  const std::size_t b = request_.find(' ', a + 1);
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, which gives "/a". A line without two blanks
  // gives an empty string.
  return a == std::string::npos || b == std::string::npos ? std::string() : request_.substr(a + 1, b - a - 1);
}

std::optional<std::string> Connection::header(std::string_view name) const {
  // The leading line break ties the name to the start of a line, so "Range" isn't found inside
  // "X-Range". Unlike the client's lookup, this one minds the case.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = request_.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  return request_.substr(from, request_.find("\r\n", from) - from);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty() && impl->fd >= 0) {
    // Either call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the process.
    const long n = impl->ssl ? SSL_write(impl->ssl, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(impl->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Connection::close_clean() {
  // The closing alert is itself sent data, so it must go out before the write side is shut.
  if (impl->ssl) SSL_shutdown(impl->ssl);
  ::shutdown(impl->fd, SHUT_WR);
}

void Connection::hold() {
  while (!impl->stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The extra headers are inserted as they are, so each must bring its own CR LF. The length is
// counted from the body.
std::string response(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

namespace {

std::shared_ptr<void> server_ctx(const TlsServer& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (tls.tls11) {
    // OpenSSL 3 offers TLS 1.1 at security level 0 alone, so the level is lowered before both
    // version bounds are set to it.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }
  // This sets the TLS 1.3 suites; older versions take theirs from the cipher list.
  if (!tls.suites.empty()) SSL_CTX_set_ciphersuites(ctx, tls.suites.c_str());
  BIO* cb = BIO_new_mem_buf(tls.identity.cert.data(), static_cast<int>(tls.identity.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(tls.identity.key.data(), static_cast<int>(tls.identity.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("the test server's certificate is unusable");
  }
  // The context holds its own references to both, so ours are dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  return std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
}

}  // namespace

Server::Server(Handler handler, std::optional<TlsServer> tls) : handler_(std::move(handler)), tls_(std::move(tls)) {
  if (tls_) ctx_ = server_ctx(*tls_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which lets the system choose a free one; getsockname below reads back which,
  // so servers can run side by side.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("the test server cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since the thread uses the listening socket and the TLS context. Clients may
  // connect even earlier: the kernel queues them once listen has succeeded.
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waking every 20 ms bounds how long the destructor waits for this thread.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve_one(fd); });
    }
  });
}

Server::~Server() {
  stop_.store(true);
  // After this join no new worker can appear, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are joined without the lock, because serve_one takes it to record a request and
    // a join under it could wait forever.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::string Server::base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Server::serve_one(int fd) {
  Connection c;
  c.impl = std::make_unique<Connection::Impl>();
  c.impl->fd = fd;
  c.impl->stop = &stop_;
  // Reads return after 100 ms of silence, which gives the loops below a chance to look at the stop
  // flag and the deadline.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (ctx_) {
    c.impl->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(c.impl->ssl, fd);
    for (;;) {
      const int r = SSL_accept(c.impl->ssl);
      if (r == 1) break;
      const int e = SSL_get_error(c.impl->ssl, r);
      // A time-out during the handshake shows up as one of these codes; it is retried until the
      // server stops or ten seconds have passed since the start.
      if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) &&
          !stop_.load() && std::chrono::steady_clock::now() < give_up) {
        continue;
      }
      ERR_clear_error();
      return;  // the client refused the handshake
    }
  }
  char buf[4096];
  while (c.request_.find("\r\n\r\n") == std::string::npos) {
    const long n = c.impl->ssl ? SSL_read(c.impl->ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.request_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A time-out means try again; an orderly close (0 bytes) or another error ends the connection
    // with nothing recorded and no handler called.
    const bool again = c.impl->ssl ? SSL_get_error(c.impl->ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ ||
                                         (n < 0 && errno == EAGAIN)
                                   : n < 0 && errno == EAGAIN;
    ERR_clear_error();
    if (!again || stop_.load() || std::chrono::steady_clock::now() > give_up) return;
  }
  {
    // Recorded before the handler runs, so a client that has its reply can rely on finding the
    // request in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(c.request_);
  }
  handler_(c);
}

}  // namespace fetch::testing
