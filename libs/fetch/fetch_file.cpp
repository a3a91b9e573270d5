/*
 * Fetches one file by trying its sources in order, each up to a given number of times. One attempt
 * requests the address, follows redirects, streams the body into the part file while hashing it,
 * and then checks size and digest before the rename. The outcome of an attempt steers the loop in
 * fetch_file: Retry repeats the source, NextMirror leaves it, Fatal and Cancelled end the whole
 * download. The part file on disk is what attempts share, so bytes from one source can be
 * continued from another.
 */
#include "fetch/fetch_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "base/sha256.hpp"

namespace fetch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "ombrevalis_fetch";
constexpr std::size_t kBuffer = 262144;
// Counted within one attempt: eight redirects are followed, the ninth ends the attempt.
constexpr int kMaxRedirects = 8;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }
std::string path_error(const fs::path& p, const std::string& why) { return p.string() + ": " + why; }

Outcome retry(std::string m) { return {Outcome::Kind::Retry, std::move(m)}; }
Outcome next_mirror(std::string m) { return {Outcome::Kind::NextMirror, std::move(m)}; }
Outcome fatal(std::string m) { return {Outcome::Kind::Fatal, std::move(m)}; }
Outcome cancelled() { return {Outcome::Kind::Cancelled, {}}; }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text has to be a number after trimming and one optional plus sign. "12x", a lone "+",
// a minus sign and values above 64 bits all give nothing, not a partial result.
std::optional<std::uint64_t> decimal(std::string_view s) {
  s = trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// PartFile: the open ".part" file of a transfer.
class PartFile {
 public:
  // Covers the early returns of a transfer, which leave the file open.
  ~PartFile() { close(); }
  std::expected<void, std::string> open(const fs::path& path, bool append) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd_ < 0) return std::unexpected(path_error(path, errno_text(errno)));
    return {};
  }
  // A write may take fewer bytes than asked, for example 60 of 100, so the loop goes on with the
  // remaining 40. An interrupted call is simply repeated.
  std::expected<void, std::string> write(const fs::path& path, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(path_error(path, errno_text(errno)));
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  std::expected<void, std::string> sync(const fs::path& path) {
    if (::fsync(fd_) != 0) return std::unexpected(path_error(path, errno_text(errno)));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the file as closed, so the destructor does nothing after an explicit close and can't
    // close a descriptor number that has been reused since.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The caller has already settled on an outcome, so an error here isn't reported. If the file
// stays, the next attempt looks at it again.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<std::string> bearer_token(const Options& options) {
  if (!options.token_var) return std::nullopt;
  const char* value = std::getenv(options.token_var->c_str());
  if (!value) return std::nullopt;
  const std::string_view t = trim(value);
  // A line break inside the value would end the header field early, so such a value counts as no
  // token. One at the end is harmless, as it has been trimmed.
  if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

// Made once per file and used for all its sources. Several members are references, so what was
// passed to fetch_file has to outlive it.
struct Attempt {
  const FileSpec& file;
  const fs::path part;
  const fs::path final_path;
  const Options& options;
  const http::Control control;
  const Reporter& report;
  // The most bytes the part may hold: the declared size, or max_size without one. It must be set
  // before `run`, because at 0 the first byte received would already be too many.
  std::uint64_t limit = 0;

  // final_checks: `digest` is the SHA-256 of the bytes written, when the
  // transfer took it on the way.
  std::optional<Outcome> final_checks(bool fetched, std::optional<std::string> digest = std::nullopt) {
    std::error_code ec;
    const std::uint64_t length = fs::file_size(part, ec);
    if (ec) return fatal(path_error(part, ec.message()));
    // Too short isn't damaged: the part stays, so after 20 of 36 bytes the next attempt asks for
    // the rest.
    if (file.size && *file.size != length) {
      return retry("incomplete (" + std::to_string(length) + " of " + std::to_string(*file.size) + " bytes)");
    }
    // A part of zero bytes gets here only when no size, or a size of 0, is declared; otherwise it
    // was reported as incomplete above.
    if (length == 0) {
      remove_quietly(part);
      return next_mirror("the server sent an empty file");
    }
    if (file.sha256) {
      if (!digest) {
        auto computed = sha256_file(part);
        if (!computed) return fatal(computed.error());
        digest = *computed;
      }
      if (*digest != *file.sha256) {
        // `remove` returns false both for a missing file and for an error, and only the error sets
        // `ec`. A part that is already gone is therefore no failure.
        if (!fs::remove(part, ec) && ec) return fatal(path_error(part, ec.message()));
        std::string m = "the file is damaged or not the official one (SHA-256 " + *digest + ")";
        // Bytes just fetched count against the source, so the next one is tried. A bad part left
        // from earlier says nothing about this source, which gets another attempt from byte 0.
        return fetched ? next_mirror(std::move(m)) : retry(std::move(m));
      }
    }
    // Both names are in the same folder, so the rename puts the finished file in place in one step
    // and replaces an older one.
    fs::rename(part, final_path, ec);
    if (ec) return fatal(path_error(part, ec.message()));
    return std::nullopt;
  }

  // run: nothing on success, else how the attempt failed.
  std::optional<Outcome> run(const std::string& address, const std::string& source) {
    if (control.cancelled()) return cancelled();
    std::uint64_t have = 0;
    std::error_code ec;
    if (fs::exists(part, ec)) {
      const std::uint64_t length = fs::file_size(part, ec);
      if (ec) return fatal(path_error(part, ec.message()));
      // Without a declared size nothing tells how much of the file a leftover part is, so it is
      // dropped. A part longer than the limit can't be the start of the right file either.
      if (!file.size || length > limit) {
        if (!fs::remove(part, ec) && ec) return fatal(path_error(part, ec.message()));
      } else {
        have = length;
      }
    }
    // All bytes are there already, and a Range starting at the end would ask for nothing. The part
    // goes straight to the checks without a request.
    if (have > 0 && file.size && have == *file.size) return final_checks(false);
    auto first = http::Url::parse(address);
    if (!first) return next_mirror(first.error().display());
    http::Url url = *first;
    int redirects = 0;
    for (;;) {
      http::Headers headers;
      if (have > 0) headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
      // Decided again for each hop, since the headers are rebuilt in every pass. The token is sent
      // only while the current address has the TLS, host and port of the first one.
      if (auto token = bearer_token(options);
          token && url.tls && first->tls && url.host == first->host && url.port == first->port) {
        headers.emplace_back("Authorization", "Bearer " + *token);
      }
      auto response = http::get(url, headers, control);
      if (!response) return http_fail(response.error());
      const std::uint16_t status = response->status();
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        if (redirects == kMaxRedirects) return next_mirror("too many redirects");
        const auto location = response->header("location");
        if (!location) return next_mirror("redirect without a location");
        auto next = http::Url::join(url, *location);
        if (!next) return next_mirror(next.error().display());
        url = std::move(*next);
        ++redirects;
        continue;
      }
      PartFile out;
      if (status == 200) {
        if (const auto length = response->content_length();
            length && (*length > limit || (file.size && *length != *file.size))) {
          // This has to come before the part is opened, because opening it for a 200 empties it
          // and would lose bytes another source could continue.
          return next_mirror("the server's file has the wrong size (" + std::to_string(*length) + " bytes)");
        }
        if (auto o = out.open(part, false); !o) return fatal(o.error());
        // The server sends the file from its beginning even if a range was asked for, so the count
        // starts over along with the emptied part.
        have = 0;
      } else if (status == 206 && have > 0) {
        const std::string field = response->header("content-range").value_or("");
        const auto range = parse_content_range(field);
        if (!range) return next_mirror("bad Content-Range `" + field + "`");
        // The reply has to start exactly where the part ends: with 10 bytes stored, "bytes
        // 12-35/36" would leave a gap. A total, if given, must equal the declared size; "*" gives
        // none and passes.
        if (range->first != have || (range->total && (!file.size || *range->total != *file.size))) {
          return next_mirror("the server resumed at the wrong place (" + field + ")");
        }
        if (auto o = out.open(part, true); !o) return fatal(o.error());
      } else if (status == 401 || status == 403) {
        return next_mirror("access denied (HTTP " + std::to_string(status) + ")");
      } else if (status == 404 || status == 410) {
        return next_mirror("not found (HTTP " + std::to_string(status) + ")");
      } else if (status == 416) {
        // Without the part the next attempt sends no Range, so it can't run into the same answer
        // for the same reason.
        if (!fs::remove(part, ec) && ec) return fatal(path_error(part, ec.message()));
        return retry("the partial download didn't match; starting over");
      } else if (status >= 500) {
        return retry("server error (HTTP " + std::to_string(status) + ")");
      } else {
        return next_mirror("HTTP " + std::to_string(status));
      }
      return transfer(*response, out, have, source, status == 206);
    }
  }

  std::optional<Outcome> transfer(http::Response& response, PartFile& out, std::uint64_t have,
                                  const std::string& source, bool appending) {
    // Used only for the reports; 0 means that the total is unknown.
    const std::uint64_t expected = file.size ? *file.size : response.content_length().value_or(0);
    report(have, expected, source);
    std::vector<char> buffer(kBuffer);
    // The digest is taken while writing; an appended part's earlier bytes
    // are read once first.
    base::Sha256 hash;
    if (appending && file.sha256) {
      const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fatal(path_error(part, errno_text(errno)));
      for (std::uint64_t left = have; left > 0;) {
        const ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A clean end of file sets no errno, but here it means the part is shorter than `have`,
          // so it is reported as an I/O error.
          const int e = n < 0 ? errno : EIO;
          ::close(fd);
          return fatal(path_error(part, errno_text(e)));
        }
        hash.add(buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
    for (;;) {
      auto n = response.read(buffer.data(), buffer.size(), control);
      if (!n) {
        // With a declared size the bytes written so far stay for a later resume. Without one they
        // can't be used again.
        if (!file.size) {
          out.close();
          remove_quietly(part);
        }
        return http_fail(n.error());
      }
      if (*n == 0) break;
      // Stops at the largest value instead of wrapping, since a wrapped sum would be small and
      // slip under the limit.
      have = have + *n < have ? UINT64_MAX : have + *n;
      // Checked before the write, so the part on disk never grows beyond the limit through this
      // loop.
      if (have > limit) {
        out.close();
        remove_quietly(part);
        return next_mirror("the server sent more than the expected " + std::to_string(limit) + " bytes");
      }
      if (auto w = out.write(part, buffer.data(), *n); !w) return fatal(w.error());
      if (file.sha256) hash.add(buffer.data(), *n);
      report(have, expected, source);
    }
    // The data is flushed to disk before final_checks renames the file, so the final name isn't
    // given to bytes that are still only in memory.
    if (auto s = out.sync(part); !s) return fatal(s.error());
    out.close();
    return final_checks(true, file.sha256 ? std::optional<std::string>(hash.hex()) : std::nullopt);
  }
};

}  // namespace

Outcome http_fail(const http::HttpError& e) {
  using K = http::HttpError::Kind;
  // A bad address, a failed connection or a failed handshake leaves the source at once; a stall or
  // a broken exchange may be repeated on it.
  switch (e.kind) {
    case K::BadUrl:
    case K::Connect:
    case K::Tls: return next_mirror(e.display());
    case K::Stalled:
    case K::Protocol:
    case K::Io: return retry(e.display());
    case K::Cancelled: return cancelled();
  }
  return retry(e.display());
}

// For "bytes 10-35/36" the result is first 10 and total 36. The last position is only checked
// against the first and then dropped. A total of "*" leaves `total` empty.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = trim(text);
  if (!text.starts_with("bytes")) return std::nullopt;
  text = trim(text.substr(5));
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = text.substr(0, slash);
  const std::string_view total = trim(text.substr(slash + 1));
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = decimal(range.substr(0, dash));
  const auto last = decimal(range.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, std::nullopt};
  if (total != "*") {
    const auto t = decimal(total);
    if (!t) return std::nullopt;
    r.total = *t;
  }
  return r;
}

// Without sources, or with zero attempts, nothing is requested and the result is Failed with an
// empty list.
std::expected<void, DownloadError> fetch_file(const FileSpec& file, const std::vector<std::string>& sources,
                                              bool whole_url, const fs::path& folder, const Options& options,
                                              std::uint32_t attempts, const Flag& cancel, const Reporter& report) {
  Attempt attempt{file,
                  folder / (file.name + ".part"),
                  folder / file.name,
                  options,
                  http::Control{cancel, options.connect_timeout, options.stall_timeout},
                  report};
  attempt.limit = file.size.value_or(file.max_size);
  std::vector<std::string> failures;
  for (const std::string& source : sources) {
    const std::string address = whole_url ? source : source + "/" + file.name;
    for (std::uint32_t k = 0; k < attempts; ++k) {
      const auto outcome = attempt.run(address, source);
      // No outcome means that the file has been checked and renamed.
      if (!outcome) return {};
      if (outcome->kind == Outcome::Kind::Cancelled) return std::unexpected(DownloadError::cancelled());
      if (outcome->kind == Outcome::Kind::Fatal) return std::unexpected(DownloadError::io(outcome->message));
      // Every failure that doesn't end the download is listed, repeats included, so three tries of
      // one source give three entries.
      failures.push_back(shorten(source) + ": " + outcome->message);
      if (outcome->kind == Outcome::Kind::Retry) {
        base::log::warn(kLogTarget, "download of " + shorten(address) + ": " + outcome->message + " (retrying)");
        continue;
      }
      base::log::warn(kLogTarget, "download of " + shorten(address) + ": " + outcome->message);
      // Gives up the remaining attempts of this source and goes on to the next.
      break;
    }
  }
  DownloadError e;
  e.kind = DownloadError::Kind::Failed;
  e.file = file.name;
  e.failures = std::move(failures);
  return std::unexpected(std::move(e));
}

}  // namespace fetch
