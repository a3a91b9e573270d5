/*
 * Turns one fuzz input into one run of either the address parser or the HTTP response reader. The
 * first byte picks the reader and, for a response, how small the pieces are in which it arrives;
 * the remaining bytes are the text. Whatever parses is held to its invariants, and a broken one
 * aborts the process so that the fuzzer records the input. The seeds are built in the same layout
 * as the input, so the two must change together.
 */
#include "fetch/fuzz/target.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "fetch/http.hpp"
#include "fetch/url.hpp"

namespace fetch::fuzz {

namespace {

void check(bool ok, const char* what) {
  if (!ok) std::abort();
  (void)what;
}

// An address that parses keeps its invariants, and its display parses back.
void address(std::string_view text) {
  auto base = http::Url::parse("https://a.example/dir/file?q=1");
  auto u = http::Url::parse(text);
  if (u) {
    check(!u->host.empty() && u->port != 0 && u->path.starts_with('/'), "url invariants");
    check(u->display().find('?') == std::string::npos, "display without query");
    check(http::Url::parse(u->display()).has_value(), "display parses");
  }
  const std::size_t cut = text.find('\n');
  // Without a line feed cut is npos and cut + 1 wraps to 0, so the whole text is joined to the
  // fixed base.
  auto j = http::Url::join(cut == std::string_view::npos ? *base : (u ? *u : *base), text.substr(cut + 1));
  if (j) check(j->path.starts_with('/'), "joined path");
}

void response(std::string_view bytes, std::size_t piece) {
  const http::Control control{nullptr, std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
  auto r = http::Response::read_head(http::Conn(http::Stream::memory(std::string(bytes), piece)), control);
  if (!r) return;
  char buf[777];
  std::uint64_t total = 0;
  for (;;) {
    auto n = r->read(buf, sizeof buf, control);
    if (!n || *n == 0) break;
    check(*n <= sizeof buf, "read within capacity");
    total += *n;
    // Framing only takes bytes away, so a body longer than the input would mean that some bytes
    // were delivered twice.
    check(total <= bytes.size(), "no more body than input");
  }
}

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    address(rest);
  } else {
    // The other seven bits give pieces of 1 to 64 bytes: a first byte of 14 gives 1 + 7 % 64 = 8.
    response(rest, 1 + (data[0] >> 1) % 64);
  }
  return 0;
}

std::vector<Seed> seeds() {
  auto seed = [](std::string name, char kind, std::string_view text) {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(kind)};
    b.insert(b.end(), text.begin(), text.end());
    return Seed{std::move(name), std::move(b)};
  };
  return {
      seed("url", 1, "https://MyHost:8443/Models/A.onnx?sig=1#top"),
      seed("url-v6", 1, "http://[::1]:8080/x"),
      seed("join", 1, "http://h/a/b?c\n../d?e"),
      seed("length", 8, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
      seed("chunked", 14,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\n"),
      seed("close", 2, "HTTP/1.0 206 Partial\r\nContent-Range: bytes 0-1/2\r\n\r\nab"),
  };
}

int write_seeds_from_env() {
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace fetch::fuzz
