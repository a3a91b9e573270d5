// segment::remote::testing::Mock: the mock model server of
// libs/segment/testdata/ on its own port, for tests. It logs every request
// it gets (one JSON line each) and ends when the Mock is destroyed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/script_server.hpp"
#include "base/testing.hpp"
#include "json/json.hpp"

namespace segment::remote::testing {

class Mock {
 public:
  Mock()
      : log_(dir_.path() / "requests.jsonl"),
        server_(base::testing::source_dir() / "libs/segment/testdata/mock_sam_server.py", {log_.string()}) {}
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  int port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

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
  base::testing::ScriptServer server_;
};

}  // namespace segment::remote::testing
