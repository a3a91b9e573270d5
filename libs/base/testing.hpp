// Helpers shared by the test programs.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The checkout's and the corpus's folders are compiled into one small
// object per build, not into each test's own files, so the tests of two
// checkouts compile to the same objects. Test programs and benchmarks link
// it; other programs see null here.
extern "C" const char* ov_test_source_dir() __attribute__((weak));
extern "C" const char* ov_test_corpus_dir() __attribute__((weak));

namespace base::testing {

// corpus_dir is the folder of real sample files from cameras, phones and
// other programs: $OMBREVALIS_CORPUS_DIR when set, else the folder beside the
// checkout. Tests that read it skip when it does not exist.
inline std::filesystem::path corpus_dir() {
  if (const char* env = std::getenv("OMBREVALIS_CORPUS_DIR"); env && *env) return env;
  if (ov_test_corpus_dir != nullptr) return ov_test_corpus_dir();
  return {};
}

// corpus_required: under CI (the CI variable set, and not "false" or "0")
// the corpus must be there, so a green run always means the real files were
// read; elsewhere tests skip without it.
inline bool corpus_required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr || *ci == 0) return false;
  const std::string_view v(ci);
  return v != "false" && v != "0";
}

// OV_SKIP_WITHOUT_CORPUS(path) ends a test that needs a corpus file or
// folder: a skip when it is absent, a failure when CI requires the corpus.
#define OV_SKIP_WITHOUT_CORPUS(where)                                                       \
  do {                                                                                      \
    const std::filesystem::path ov_corpus_path_{where};                                     \
    if (!std::filesystem::exists(ov_corpus_path_)) {                                        \
      if (::base::testing::corpus_required()) FAIL() << "corpus missing: " << ov_corpus_path_; \
      GTEST_SKIP() << "corpus absent: " << ov_corpus_path_;                                 \
    }                                                                                       \
  } while (0)

// source_dir is the top of the checkout (for fixtures under testdata/).
inline std::filesystem::path source_dir() {
  if (ov_test_source_dir != nullptr) return ov_test_source_dir();
  return std::filesystem::current_path();
}

// TempDir is a fresh folder under the system's temporary folder, removed
// with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ov-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed for " + templ + ": " + std::strerror(errno));
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// read_file is a whole file's bytes (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// write_file replaces a file with `bytes`.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// run runs a shell command and returns what it printed on standard output.
inline std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// smaps_field: the text after "`field`:" in the kernel's report of the
// mapping that holds `p` (/proc/self/smaps; "AnonHugePages", "VmFlags"),
// nothing when no mapping holds it or the report has no such field.
inline std::optional<std::string> smaps_field(const void* p, std::string_view field) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return line.substr(field.size() + 1);
  }
  return std::nullopt;
}

// Caps for a child that reads hostile input: what it holds now plus `more`
// bytes, so a reader that tries to take far more fails instead of taking
// the machine's memory. They count from what is held now because a
// sanitized build holds terabytes of reserved shadow memory: a fixed cap
// below that would refuse every new mapping.
//
// limit_address_space caps the address space (VmSize); limit_data the data
// segment and private writable mappings (VmData).
inline std::uint64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}
inline void limit_address_space(std::uint64_t more) {
  const rlim_t cap = status_bytes("VmSize") + more;
  const rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
}
inline void limit_data(std::uint64_t more) {
  const rlim_t cap = status_bytes("VmData") + more;
  const rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_DATA, &limit);
}

// has_tool says whether a program is on the PATH (outside tools used as
// referees; tests skip without them).
inline bool has_tool(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// hex_bytes reads pairs of hex digits, skipping spaces: "ff d8 00".
inline std::vector<std::uint8_t> hex_bytes(std::string_view s) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) throw std::invalid_argument("odd number of hex digits");
    out.push_back(static_cast<std::uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
    i += 2;
  }
  return out;
}

// ScopedEnv: sets (or, given null, unsets) environment variables for its
// life and then puts back what was there, last change first.
//
//   base::testing::ScopedEnv env("HOME", "/home/ann");
//   env.set("XDG_DATA_HOME", nullptr).set("LANG", "C");
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

  ScopedEnv& set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace base::testing
