// Downloads over loopback from an in-process server, written to disk with
// the SHA-256 check: HTTPS (TLS 1.3, AES-128-GCM) and plain HTTP, taking
// turns with curl fetching the same file from the same server (then
// sha256sum for HTTPS), medians of five. Aims: HTTPS at most as slow as
// curl and sha256sum, plain HTTP at least as fast as curl; resident memory
// at most 2 MiB above the idle process whatever the file size. The file is 1 GiB
// (OMBREVALIS_FETCH_BENCH_MIB changes it); without curl only the
// program's times are given.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// run: five rounds, each the program's download and then curl's, from the
// same server; the medians and their ratio are the counters.
void run(benchmark::State& state, bool tls) {
  const bool have_curl = std::system("command -v curl >/dev/null 2>&1") == 0;
  const auto& pki = fetch::testing::pki();
  fetch::http::testing::ExtraRoot root(pki.ca.cert);
  std::optional<fetch::testing::TlsServer> t;
  if (tls) t = fetch::testing::TlsServer{pki.leaf, false, "TLS_AES_128_GCM_SHA256"};
  Server server(serve(), t);
  base::testing::TempDir dir;
  base::testing::write_file(dir / "ca.pem", pki.ca.cert);
  const fetch::FileSpec spec{"f.bin", file_size(), digest(), file_size()};
  const std::string file = (dir / "curl.bin").string();
  const std::string curl = "curl -s --cacert " + (dir / "ca.pem").string() + " -o " + file + " " + server.base() +
                           "/f.bin" + (tls ? " && sha256sum " + file + " >/dev/null" : "");
  const long before = max_rss_kib();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      fs::remove(dir / "f.bin");
      auto t0 = Clock::now();
      auto r = fetch::download_url(spec, server.base() + "/f.bin", dir.path(), fetch::Options{}, nullptr, nullptr);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r) return state.SkipWithError(r.error().display().c_str());
      if (!have_curl) continue;
      t0 = Clock::now();
      if (std::system(curl.c_str()) != 0) return state.SkipWithError("curl failed");
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  state.counters["fetch_ms"] = median(ours);
  if (!theirs.empty()) {
    state.counters["curl_ms"] = median(theirs);
    state.counters["fetch_over_curl"] = median(ours) / median(theirs);
  }
  state.counters["rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
}

// HTTPS aim: fetch_over_curl at most 1 (curl then sha256sum); HTTP aim: at
// most 1 against curl alone (the program also checks the digest and syncs
// the file to storage).
void BM_HttpsAgainstCurl(benchmark::State& state) { run(state, true); }
void BM_HttpAgainstCurl(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HttpsAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HttpAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
