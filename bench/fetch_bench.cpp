// Downloads over loopback from an in-process server, written to disk with
// the SHA-256 check: HTTPS (TLS 1.3, AES-128-GCM) and plain HTTP, beside
// curl fetching the same file from the same server (then sha256sum for
// HTTPS). Aims: HTTPS at most as slow as curl and sha256sum, plain HTTP at
// least as fast as curl; resident memory at most 2 MiB above the idle
// process whatever the file size. The file is 1 GiB
// (OMBREVALIS_FETCH_BENCH_MIB changes it); curl's rows are skipped without
// curl.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "fetch/download.hpp"
#include "fetch/testing/certs.hpp"
#include "fetch/testing/server.hpp"

namespace {

namespace fs = std::filesystem;
using fetch::testing::Connection;
using fetch::testing::Server;

std::uint64_t file_size() {
  const char* mib = std::getenv("OMBREVALIS_FETCH_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// The served file: a repeated 1 MiB block, streamed without holding it.
const std::string& block() {
  static const std::string b = [] {
    std::string s(1 << 20, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return s;
  }();
  return b;
}

std::string digest() {
  static const std::string d = [] {
    base::testing::TempDir dir;
    std::ofstream out(dir / "f", std::ios::binary);
    for (std::uint64_t n = 0; n < file_size(); n += block().size()) out << block();
    out.close();
    return *base::sha256_file(dir / "f");
  }();
  return d;
}

Server::Handler serve() {
  return [](Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file_size()) + "\r\n\r\n");
    for (std::uint64_t n = 0; n < file_size(); n += block().size()) c.send(block());
    c.close_clean();
  };
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void run_fetch(benchmark::State& state, bool tls) {
  const auto& pki = fetch::testing::pki();
  fetch::http::testing::ExtraRoot root(pki.ca.cert);
  std::optional<fetch::testing::TlsServer> t;
  if (tls) t = fetch::testing::TlsServer{pki.leaf, false, "TLS_AES_128_GCM_SHA256"};
  Server server(serve(), t);
  base::testing::TempDir dir;
  const fetch::FileSpec spec{"f.bin", file_size(), digest(), file_size()};
  const long before = max_rss_kib();
  for (auto _ : state) {
    fs::remove(dir / "f.bin");
    auto r = fetch::download_url(spec, server.base() + "/f.bin", dir.path(), fetch::Options{}, nullptr, nullptr);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.counters["rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}

void run_curl(benchmark::State& state, bool tls) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) return state.SkipWithError("no curl");
  const auto& pki = fetch::testing::pki();
  std::optional<fetch::testing::TlsServer> t;
  if (tls) t = fetch::testing::TlsServer{pki.leaf, false, "TLS_AES_128_GCM_SHA256"};
  Server server(serve(), t);
  base::testing::TempDir dir;
  base::testing::write_file(dir / "ca.pem", pki.ca.cert);
  const std::string file = (dir / "f.bin").string();
  const std::string command = "curl -s --cacert " + (dir / "ca.pem").string() + " -o " + file + " " + server.base() +
                              "/f.bin" + (tls ? " && sha256sum " + file + " >/dev/null" : "");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}

void BM_FetchHttps(benchmark::State& state) { run_fetch(state, true); }
void BM_CurlHttpsThenSha256sum(benchmark::State& state) { run_curl(state, true); }
void BM_FetchHttp(benchmark::State& state) { run_fetch(state, false); }
void BM_CurlHttp(benchmark::State& state) { run_curl(state, false); }
BENCHMARK(BM_FetchHttps)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CurlHttpsThenSha256sum)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FetchHttp)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CurlHttp)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
