// A flood of control-channel clients for the load tests and the benchmark
// (many connections from one thread that come again as soon as the server
// closes them), and the server in a process of its own under a lowered
// open-file limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrevalis::testing {

// raise_file_limit: the soft open-file limit raised to the hard one; false
// when that leaves fewer than `files`.
inline bool raise_file_limit(rlim_t files) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= files;
}

// Flood: `clients` connections from one thread that each send `payload`
// (maybe nothing), wait until the server closes them and connect again at
// once.
class Flood {
 public:
  Flood(std::uint16_t port, int clients, std::string payload) : port_(port), payload_(std::move(payload)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this, clients] {
      for (int i = 0; i < clients; ++i) open();
      epoll_event events[256];
      char buf[4096];
      while (!stop_) {
        const int n = ::epoll_wait(epoll_, events, 256, 50);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (events[i].events & EPOLLOUT) {
            // Connected (or failed): the payload, then only reading.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0 && !payload_.empty()) (void)!::send(fd, payload_.data(), payload_.size(), MSG_NOSIGNAL);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
            if (err == 0) continue;
          }
          const ssize_t got = err_or_read(fd, buf, sizeof buf);
          if (got > 0) continue;
          fds_.erase(fd);
          ::close(fd);
          ++reconnects_;
          open();
        }
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  long reconnects() const { return reconnects_.load(); }

 private:
  static ssize_t err_or_read(int fd, char* buf, std::size_t size) {
    const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    return n;
  }
  void open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    fds_.insert(fd);
  }

  std::uint16_t port_;
  std::string payload_;
  int epoll_ = -1;
  std::set<int> fds_;  // every socket opened, closed at the end
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

// ServerProcess: the control server in a process of its own
// (control_test_server) under an open-file limit of `files`, as the
// program runs under a user's limit while another process floods it.
class ServerProcess {
 public:
  explicit ServerProcess(int files, int busy = 0,
                         const std::filesystem::path& program = std::filesystem::read_symlink("/proc/self/exe")
                                                                    .parent_path() /
                                                                "apps" / "ombrevalis" / "control_test_server") {
    // (Its standard input a socket, so that a request to a server that has
    // ended fails here instead of ending this process by SIGPIPE.)
    int to[2], from[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    const std::string limit = std::to_string(files), held = std::to_string(busy);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--files"),
                               const_cast<char*>(limit.c_str()), const_cast<char*>("--busy"),
                               const_cast<char*>(held.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = ::fdopen(from[0], "r");
    unsigned p = 0;
    if (pid_ > 0 && std::sscanf(next_line().c_str(), "port %u", &p) == 1) port_ = static_cast<std::uint16_t>(p);
  }
  ~ServerProcess() {
    if (in_ >= 0) ::close(in_);  // it ends with its standard input
    if (out_) std::fclose(out_);
    (void)ended();
  }
  std::optional<std::uint16_t> port() const { return port_; }
  struct Waiting {
    std::size_t count = 0, room = 0;
    unsigned long long made_room = 0;
    int queued = 0;
  };
  // waiting: what the server shows of the connections waiting for their
  // first lines; none once it has ended (see ended).
  std::optional<Waiting> waiting() {
    constexpr std::string_view ask = "waiting\n";
    Waiting w;
    if (::send(in_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size()) ||
        std::sscanf(next_line().c_str(), "waiting %zu %zu %llu %d", &w.count, &w.room, &w.made_room, &w.queued) != 4) {
      return std::nullopt;
    }
    return w;
  }
  // ended: how the server ended, once it has (what it wrote to standard
  // error, this process's, says why).
  std::string ended() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
      pid_ = -1;
    }
    if (!status_) return "the server still runs";
    if (WIFSIGNALED(*status_)) return "the server ended by signal " + std::to_string(WTERMSIG(*status_));
    return "the server ended with status " + std::to_string(WEXITSTATUS(*status_));
  }

 private:
  std::string next_line() {
    char line[256] = "";
    return std::fgets(line, sizeof line, out_) ? line : "";
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1;
  std::FILE* out_ = nullptr;
  std::optional<std::uint16_t> port_;
};

}  // namespace ombrevalis::testing
