// segment::remote::testing::Mock: the mock model server of
// libs/segment/testdata/ on its own port, for tests. It logs every request
// it gets (one JSON line each) and ends when the Mock is destroyed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "json/json.hpp"

namespace segment::remote::testing {

class Mock {
 public:
  Mock() : log_(dir_.path() / "requests.jsonl") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = (base::testing::source_dir() / "libs/segment/testdata/mock_sam_server.py").string();
      ::execlp("python3", "python3", script.c_str(), log_.c_str(), nullptr);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::FILE* f = ::fdopen(out[0], "r");
    if (f && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
  }
  ~Mock() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Request: one logged request.
  struct Request {
    json::Value header;
    std::uint64_t bytes = 0;
    std::uint64_t connection = 0;
  };
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::error_code ec;
    if (!std::filesystem::exists(log_, ec)) return out;
    const std::string text = base::testing::read_file(log_);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = json::parse(std::string_view(text).substr(start, end - start));
      if (line) {
        Request r;
        r.header = json::parse(line->find("header")->as_string()).value();
        r.bytes = *line->find("bytes")->if_u64();
        r.connection = *line->find("connection")->if_u64();
        out.push_back(std::move(r));
      }
      start = end + 1;
    }
    return out;
  }

 private:
  base::testing::TempDir dir_{"mock-sam"};
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace segment::remote::testing
