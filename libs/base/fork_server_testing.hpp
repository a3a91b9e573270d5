// For tests that kill child processes doing real work: the children are
// forked by a server process of one thread, made before the test starts
// any thread of its own. A child forked straight from a test whose other
// threads were busy (a pool finishing a loop, a journal writing) can inherit
// a lock one of them held: the address sanitizer's allocator has no fork
// handlers, and such a child hangs at its first allocation.
//
//   base::testing::ForkServer server([](const std::string& request, int fd) { work(request, fd); });
//   auto child = server.start("seed 7");   // child.fd reads what the child writes to its fd
//   ::kill(child.pid, SIGKILL);
//   int status = server.wait(child.pid);
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace base::testing {

// lines: a request's lines (a request carries its parts one a line).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, next; at <= text.size(); at = next + 1) {
    next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(at, next - at));
  }
  return out;
}

class ForkServer {
 public:
  // body: what a child runs, given its request and the write end of its
  // pipe; a child whose body returns exits with 0.
  using Body = std::function<void(const std::string& request, int fd)>;

  struct Child {
    pid_t pid = -1;
    int fd = -1;  // the read end of the child's pipe (the caller closes it)
  };

  explicit ForkServer(Body body) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    server_ = ::fork();
    if (server_ < 0) std::abort();
    if (server_ == 0) {
      ::close(pair[0]);
      serve(pair[1], body);
    }
    ::close(pair[1]);
    socket_ = pair[0];
  }
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;
  ~ForkServer() {
    ::close(socket_);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }

  // start: a new child running the body on `request`.
  Child start(const std::string& request) {
    send_request('S', request);
    Child child;
    child.pid = static_cast<pid_t>(read_number());
    child.fd = receive_fd();
    return child;
  }

  // wait: the child's wait status, once it ended.
  int wait(pid_t pid) {
    send_request('W', std::to_string(pid));
    return static_cast<int>(read_number());
  }

  // Ended: what a child wrote on its pipe, and its wait status.
  struct Ended {
    std::string said;
    int status = -1;
  };
  // finish: the child's pipe read to its end and closed, then the child
  // waited for.
  Ended finish(Child child) {
    Ended out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.fd, buffer, sizeof buffer)) > 0;) out.said.append(buffer, static_cast<std::size_t>(got));
    ::close(child.fd);
    out.status = wait(child.pid);
    return out;
  }

 private:
  [[noreturn]] static void serve(int socket, const Body& body) {
    for (;;) {
      char op = 0;
      std::uint32_t size = 0;
      if (!read_all(socket, &op, 1) || !read_all(socket, &size, sizeof size)) ::_exit(0);
      std::string request(size, '\0');
      if (!read_all(socket, request.data(), size)) ::_exit(0);
      if (op == 'W') {
        int status = -1;
        if (::waitpid(static_cast<pid_t>(std::stol(request)), &status, 0) < 0) status = -1;
        write_number(socket, status);
        continue;
      }
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) ::_exit(1);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(socket);
        ::close(pipe_fds[0]);
        body(request, pipe_fds[1]);
        ::_exit(0);
      }
      ::close(pipe_fds[1]);
      write_number(socket, child);
      send_fd(socket, pipe_fds[0]);
      ::close(pipe_fds[0]);
    }
  }

  void send_request(char op, const std::string& request) {
    const auto size = static_cast<std::uint32_t>(request.size());
    if (!write_all(socket_, &op, 1) || !write_all(socket_, &size, sizeof size) ||
        !write_all(socket_, request.data(), size))
      std::abort();
  }
  std::int64_t read_number() {
    std::int64_t n = 0;
    if (!read_all(socket_, &n, sizeof n)) std::abort();
    return n;
  }
  static void write_number(int socket, std::int64_t n) {
    if (!write_all(socket, &n, sizeof n)) ::_exit(1);
  }

  // FdMessage: one byte with room for one descriptor beside it.
  struct FdMessage {
    char byte = 0;
    iovec io{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
      io = {&byte, 1};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
  };

  static void send_fd(int socket, int fd) {
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(socket, &m.msg, 0) != 1) ::_exit(1);
  }
  int receive_fd() {
    FdMessage m;
    if (::recvmsg(socket_, &m.msg, MSG_CMSG_CLOEXEC) != 1) std::abort();
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) std::abort();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  static bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t server_ = -1;
  int socket_ = -1;
};

}  // namespace base::testing
