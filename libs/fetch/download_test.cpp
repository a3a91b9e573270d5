/*
 * Exercises the download calls, mirror lists, file checks and Content-Range parsing, mostly
 * against local servers that answer from a script. A typical test fills a Scripted with raw
 * replies, starts a Server on its handler, calls Fixture::get, and then checks three things: the
 * files in the folder, the requests the server recorded, and the failure list or captured log.
 * Each Scripted is declared before its Server, because the handler keeps a pointer to it. The
 * default options give each source one attempt, so a test that needs a repeat on the same source
 * asks for it.
 */
#include "fetch/download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "fetch/fetch_file.hpp"
#include "fetch/testing/certs.hpp"
#include "fetch/testing/server.hpp"

namespace download_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fetch::DownloadError;
using fetch::FileSpec;
using fetch::testing::Connection;
using fetch::testing::Server;
using fetch::testing::response;

const std::string kBody = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// Size and digest are computed from `body`, so a server that sends the same bytes passes both
// checks. Because the size is declared, it is the byte limit of the transfer, and the maximum of
// 1048576 given last doesn't come into play there.
FileSpec spec(std::string name = "a.bin", std::string_view body = kBody) {
  return FileSpec{std::move(name), body.size(), base::sha256_hex(body), 1 << 20};
}

// With one attempt per source, a retryable failure also moves on to the next source. The stall
// limit of one second keeps the tests with a silent server short.
fetch::Options options(std::uint32_t attempts = 1) {
  fetch::Options o;
  o.connect_timeout = 5000ms;
  o.stall_timeout = 1000ms;
  o.attempts = attempts;
  return o;
}

// Each call makes a new flag, so a test that doesn't pass its own can't be cancelled by another
// one.
fetch::Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Scripted: each request is answered by the next reply of the script (the
// last one repeats); "HOLD" keeps the connection silent, a reply ending in
// "<CUT>" is sent without it and the connection dropped.
struct Scripted {
  // Picking the reply and advancing the index happen under one lock, so two requests handled at
  // the same time can't take the same step of the script.
  std::mutex mutex;
  // Must hold at least one reply before the first request: with an empty list the index below
  // would run past its end.
  std::vector<std::string> replies;
  // Counts requests and keeps growing after the script is used up, so a test can also read it as
  // the number of requests answered.
  std::size_t next = 0;
  // The lambda holds `this`, so the Scripted has to stay in place and outlive the server that runs
  // the handler.
  Server::Handler handler() {
    return [this](Connection& c) {
      std::string r;
      {
        std::lock_guard lock(mutex);
        r = replies[std::min(next, replies.size() - 1)];
        ++next;
      }
      if (r == "HOLD") return c.hold();
      const bool cut = r.ends_with("<CUT>");
      // Drops the five characters of "<CUT>" itself. The reply then goes out without the clean
      // close below, which the client sees as a connection lost early.
      if (cut) r.resize(r.size() - 5);
      c.send(r);
      if (!cut) c.close_clean();
    };
  }
};

// One temporary folder and the progress calls made for it. The "models" folder isn't created here,
// so a test can check that a refused download left nothing on disk; `put` creates it for tests
// that start with files present.
struct Fixture {
  base::testing::TempDir dir;
  std::vector<fetch::Progress> reports;
  fs::path folder() const { return dir.path() / "models"; }
  // The default arguments are evaluated at each call, which gives every plain `get` its own unset
  // cancel flag.
  std::expected<void, DownloadError> get(const std::vector<FileSpec>& files, const std::vector<std::string>& bases,
                                         const fetch::Options& o = options(), const fetch::Flag& cancel = flag()) {
    return fetch::download(files, bases, folder(), o, cancel, [this](const fetch::Progress& p) { reports.push_back(p); });
  }
  void put(const std::string& name, std::string_view bytes) {
    fs::create_directories(folder());
    base::testing::write_file(folder() / name, bytes);
  }
  std::string read(const std::string& name) const { return base::testing::read_file(folder() / name); }
  bool has(const std::string& name) const { return fs::exists(folder() / name); }
};

TEST(Download, ACompleteSetNeedsNoSourceAndNoNetwork) {
  Fixture f;
  f.put("a.bin", kBody);
  f.put("b.bin", "bee");
  const std::vector<FileSpec> set{spec("a.bin"), spec("b.bin", "bee")};
  // The source list is empty, so success means both files were accepted from disk by size and
  // digest. No progress call is made for files that are already right.
  EXPECT_TRUE(f.get(set, {}));
  EXPECT_TRUE(f.reports.empty());
  fs::remove(f.folder() / "b.bin");
  // With one file missing the sources are needed after all, and an empty list then gives
  // NotConfigured instead of success.
  EXPECT_EQ(f.get(set, {}).error().display(), "no download location is configured for this model in this build");
  // A file of the right size but another digest is needed again, and kept until replaced.
  f.put("b.bin", "BEE");
  EXPECT_EQ(f.get(set, {}).error().kind, DownloadError::Kind::NotConfigured);
  EXPECT_EQ(f.read("b.bin"), "BEE");
}

TEST(Download, AFileComesWholeAndVerifiedFromTheFirstWorkingMirror) {
  Scripted bad, good;
  bad.replies = {response(404, "")};
  good.replies = {response(200, kBody)};
  Server s1(bad.handler()), s2(good.handler());
  Fixture f;
  // The 404 of the first server ends that source after one attempt, and the second server then
  // delivers the file.
  ASSERT_TRUE(f.get({spec()}, {s1.base() + "/m", s2.base() + "/m"}));
  EXPECT_EQ(f.read("a.bin"), kBody);
  EXPECT_FALSE(f.has("a.bin.part"));
  // The first 16 characters are enough to show that the file name was appended to the path of the
  // base, "/m" giving "/m/a.bin".
  EXPECT_EQ(s2.requests().at(0).substr(0, 16), "GET /m/a.bin HTT");
  ASSERT_FALSE(f.reports.empty());
  EXPECT_EQ(f.reports.back().done, kBody.size());
  EXPECT_EQ(f.reports.back().total, kBody.size());
  EXPECT_EQ(f.reports.back().file, "a.bin");
  // Reports name the source that is being tried, here the second one, and not the full address of
  // the file.
  EXPECT_EQ(f.reports.back().source, s2.base() + "/m");
}

// One source's scripted answers and what the attempt made of them.
TEST(Download, EachAnswerOfAServerEndsTheAttemptItsOwnWay) {
  // Same 36 bytes of length as kBody, with only the last letter in upper case, so the size check
  // passes and the digest check has to catch it.
  const std::string wrong = "0123456789abcdefghijklmnopqrstuvwxyZ";
  struct Case {
    std::string name;
    std::string part;                  // the part file before the call
    std::vector<std::string> replies;  // of the first source; the second serves the file whole
    std::string failure;               // the first failure-list entry (after the source)
    bool part_after_first = false;     // the part file stays after the first source
    std::string range = {};            // the Range field of the first request
  };
  // Replies without a Content-Length reach the later checks: 36 bytes plus "more" make 40 and trip
  // the running limit, and an empty body is reported as 0 of 36. The cases with a part file start
  // from its 10 stored bytes, so a server that resumes at byte 12 would leave a gap of two. An
  // unusable range leaves the part as it was, while status 416 deletes it. A 206 that nobody asked
  // for falls through to the plain status text.
  const Case cases[] = {
      {"declared length too big", "", {response(200, kBody + "x")}, "the server's file has the wrong size (37 bytes)"},
      {"more bytes than declared", "", {"HTTP/1.1 200 OK\r\n\r\n" + kBody + "more"},
       "the server sent more than the expected 36 bytes"},
      {"wrong digest", "", {response(200, wrong)},
       "the file is damaged or not the official one (SHA-256 " + base::sha256_hex(wrong) + ")"},
      {"resumed elsewhere", kBody.substr(0, 10), {response(206, kBody.substr(12), "Content-Range: bytes 12-35/36\r\n")},
       "the server resumed at the wrong place (bytes 12-35/36)", true, "bytes=10-"},
      {"resumed with another total", kBody.substr(0, 10),
       {response(206, kBody.substr(10), "Content-Range: bytes 10-35/99\r\n")},
       "the server resumed at the wrong place (bytes 10-35/99)", true, "bytes=10-"},
      {"bad range", kBody.substr(0, 10), {response(206, kBody.substr(10), "Content-Range: items 1-2/3\r\n")},
       "bad Content-Range `items 1-2/3`", true, "bytes=10-"},
      {"range not satisfiable", kBody.substr(0, 10), {response(416, "")},
       "the partial download didn't match; starting over", false, "bytes=10-"},
      {"access denied", "", {response(403, "")}, "access denied (HTTP 403)"},
      {"gone", "", {response(410, "")}, "not found (HTTP 410)"},
      {"other status", "", {response(418, "")}, "HTTP 418"},
      {"partial without range", "", {response(206, kBody)}, "HTTP 206"},
      {"redirect without location", "", {response(302, "")}, "redirect without a location"},
      {"empty file", "", {"HTTP/1.1 200 OK\r\n\r\n"}, "incomplete (0 of 36 bytes)"},
      {"silent", "", {"HOLD"}, "the server stopped sending data"},
      {"cut with declared size", "", {response(200, kBody).substr(0, 60) + "<CUT>"},
       "unexpected response: the connection closed before the end of the file", true},
  };
  for (const Case& c : cases) {
    Scripted first, second;
    first.replies = c.replies;
    // The second server can give the whole file, so every case ends in success, and the effect of
    // the first server shows only in the log and in the second server's request.
    second.replies = {response(200, kBody)};
    Server s1(first.handler()), s2(second.handler());
    Fixture f;
    if (!c.part.empty()) f.put("a.bin.part", c.part);
    // The capture has to exist before the download starts, since the failure text is read from the
    // log: a successful call returns no failure list.
    base::log::Capture log;
    auto r = f.get({spec()}, {s1.base(), s2.base()});
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(f.read("a.bin"), kBody) << c.name;
    const auto lines = log.with_target("ombrevalis_fetch");
    ASSERT_FALSE(lines.empty()) << c.name;
    // Retryable failures end in " (retrying)" and others don't. When the suffix is absent `find`
    // gives npos and the whole line is compared, so one expected text serves both kinds.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" (retrying)")),
              "download of " + s1.base() + "/a.bin: " + c.failure)
        << c.name;
    if (!c.range.empty()) {
      EXPECT_NE(s1.requests().at(0).find("\r\nRange: " + c.range + "\r\n"), std::string::npos) << c.name;
    }
    // A part file left by the first source is resumed by the second.
    const bool resumed = s2.requests().at(0).find("\r\nRange: ") != std::string::npos;
    // A Range field in the second request is the evidence that the part survived. The empty body
    // case leaves a part of zero bytes, which counts as nothing to resume, so no Range is sent.
    EXPECT_EQ(resumed, c.part_after_first) << c.name;
  }
}

TEST(Download, APartFileIsResumedAndTheRenameFollowsTheCheck) {
  struct Case {
    std::string name;
    std::string reply;
  };
  // The stored half is 18 of 36 bytes, so the request asks for "bytes=18-". The total may be the
  // number 36 or "*" for unknown. A server that ignores the range answers 200 with the whole file,
  // and the part is then emptied and written from byte 0; appending would give 54 bytes.
  const Case cases[] = {
      {"206 appends", response(206, kBody.substr(18), "Content-Range: bytes 18-35/36\r\n")},
      {"206 without total", response(206, kBody.substr(18), "Content-Range: bytes 18-35/*\r\n")},
      {"200 rewrites", response(200, kBody)},
  };
  for (const Case& c : cases) {
    Scripted one;
    one.replies = {c.reply};
    Server s(one.handler());
    Fixture f;
    f.put("a.bin.part", kBody.substr(0, 18));
    ASSERT_TRUE(f.get({spec()}, {s.base()})) << c.name;
    EXPECT_EQ(f.read("a.bin"), kBody) << c.name;
    EXPECT_FALSE(f.has("a.bin.part"));
    // A single request shows that the resumed bytes were used directly and no second attempt was
    // needed.
    EXPECT_EQ(one.next, 1u);
    EXPECT_NE(s.requests()[0].find("\r\nRange: bytes=18-\r\n"), std::string::npos) << c.name;
  }
}

TEST(Download, ACompleteButDamagedPartFileIsFetchedAgainFromTheStart) {
  Scripted one;
  one.replies = {response(200, kBody)};
  Server s(one.handler());
  Fixture f;
  // Full length but wrong content, so only the digest can tell that this part is no good.
  const std::string damaged(kBody.size(), 'x');
  f.put("a.bin.part", damaged);
  // Two attempts are needed. The first sends no request: the part already has 36 bytes, fails the
  // digest check and is deleted, which counts as a retryable failure. The second asks for the file
  // from byte 0, so the server sees one request and no Range.
  ASSERT_TRUE(f.get({spec()}, {s.base()}, options(2)));
  EXPECT_EQ(f.read("a.bin"), kBody);
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].find("Range"), std::string::npos);
}

TEST(Download, EveryFailedAttemptIsListedAndAllFailuresEndTheDownload) {
  Scripted busy, missing;
  busy.replies = {response(503, "")};
  missing.replies = {response(404, "")};
  Server s1(busy.handler()), s2(missing.handler());
  Fixture f;
  // Status 503 is retryable and uses up all three attempts, while 404 leaves its source after one.
  // That makes four entries in the list, in the order they happened.
  auto r = f.get({spec()}, {s1.base() + "/m?token=secret", s2.base()}, options(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DownloadError::Kind::Failed);
  // The display form lacks the query, so the token in the address doesn't show up in the failure
  // list.
  const std::string one = s1.base() + "/m: server error (HTTP 503)";
  EXPECT_EQ(r.error().failures, (std::vector<std::string>{one, one, one, s2.base() + "/: not found (HTTP 404)"}));
  EXPECT_EQ(r.error().display(), "could not download a.bin: " + one + "; " + one + "; " + one + "; " + s2.base() + "/" +
                                     ": not found (HTTP 404)");
  EXPECT_EQ(s2.requests().size(), 1u);
  EXPECT_FALSE(f.has("a.bin"));
}

TEST(Download, EightRedirectsAreFollowedAndTheNinthIsRefused) {
  // Both sides of the limit: with 8 hops the ninth reply is the file, with 9 hops it is one more
  // redirect.
  for (const int hops : {8, 9}) {
    Scripted chain;
    // The locations are bare paths, so each has to be joined to the address that sent it before it
    // can be requested.
    for (int i = 1; i <= hops; ++i) chain.replies.push_back(response(302, "", "Location: /hop" + std::to_string(i) + "\r\n"));
    chain.replies.push_back(response(200, kBody));
    Server s(chain.handler());
    Fixture f;
    auto r = f.get({spec()}, {s.base()});
    if (hops == 8) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(s.requests().back().substr(0, 10), "GET /hop8 ");
    } else {
      ASSERT_FALSE(r);
      // The refusal moves on to the next source, and as there is none the list holds just this
      // entry.
      EXPECT_EQ(r.error().failures, std::vector<std::string>{s.base() + "/: too many redirects"});
    }
  }
}

using fetch::testing::pki;

TEST(Download, TheTokenGoesOnlyToTheFirstSecureOrigin) {
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  // The blanks around the value are trimmed before it goes into the header, which is why "Bearer
  // t0ken" is expected below.
  base::testing::ScopedEnv token("OV_TEST_FETCH_TOKEN", " t0ken ");
  Scripted other;
  other.replies = {response(200, kBody)};
  Server second(other.handler(), fetch::testing::TlsServer{pki().leaf});
  Scripted first;
  // The redirect leads to another port on the same host. That is a different origin, so the token
  // must not follow it, although both ends use TLS.
  first.replies = {response(307, "", "Location: " + second.base() + "/moved\r\n")};
  Server origin(first.handler(), fetch::testing::TlsServer{pki().leaf});
  Scripted plain;
  plain.replies = {response(200, kBody)};
  Server insecure(plain.handler());
  fetch::Options o = options();
  o.token_var = "OV_TEST_FETCH_TOKEN";
  Fixture f;
  ASSERT_TRUE(f.get({spec()}, {origin.base()}, o));
  EXPECT_NE(origin.requests().at(0).find("\r\nAuthorization: Bearer t0ken\r\n"), std::string::npos);
  EXPECT_EQ(second.requests().at(0).find("Authorization"), std::string::npos);  // same host, another port
  Fixture g;
  // This server is the first address of its own download, but without TLS that isn't enough to get
  // the token.
  ASSERT_TRUE(g.get({spec()}, {insecure.base()}, o));
  EXPECT_EQ(insecure.requests().at(0).find("Authorization"), std::string::npos);
}

TEST(Download, ACertificateFailureMovesToTheNextMirror) {
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  Scripted a, b;
  a.replies = b.replies = {response(200, kBody)};
  Server self_signed(a.handler(), fetch::testing::TlsServer{fetch::testing::make_self_signed({})});
  Server good(b.handler(), fetch::testing::TlsServer{pki().leaf});
  Fixture f;
  // A failed TLS handshake counts as a reason to change the source, so the first server isn't
  // tried again even though three attempts are allowed.
  ASSERT_TRUE(f.get({spec()}, {self_signed.base(), good.base()}, options(3)));
  EXPECT_EQ(f.read("a.bin"), kBody);
}

TEST(Download, ACancelDuringTheWaitEndsTheDownloadAndKeepsThePart) {
  Server s([&](Connection& c) {
    // The first 60 bytes hold the whole header and a little of the body, so the part file gets
    // some content before the server goes silent.
    c.send(response(200, kBody).substr(0, 60));
    c.hold();
  });
  Fixture f;
  fetch::Options o = options();
  // Far longer than the test should take, so the wait is ended by the cancel flag and not by the
  // stall limit.
  o.stall_timeout = 60000ms;
  const fetch::Flag cancel = flag();
  // Cancelled once the part holds what the server sent: the download is
  // in its wait then.
  std::atomic<bool> returned{false};
  // Polls until the part file has content. On an error, such as a file that isn't there yet,
  // file_size returns its largest value, so the size alone would look positive and `ec` has to be
  // checked too. The `returned` flag ends the loop if the download comes back early; otherwise the
  // join below could wait forever.
  std::thread canceller([&] {
    std::error_code ec;
    while (!returned && !(fs::file_size(f.folder() / "a.bin.part", ec) > 0 && !ec)) std::this_thread::sleep_for(2ms);
    cancel->store(true);
  });
  auto r = f.get({spec()}, {s.base()}, o, cancel);
  returned = true;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the download was cancelled");
  // The size is declared, so the bytes received stay on disk for a later call to resume.
  EXPECT_TRUE(f.has("a.bin.part"));
  EXPECT_FALSE(f.has("a.bin"));
}

TEST(Download, AnUndeclaredSizeIsNeverResumed) {
  Scripted cut;
  // The first reply promises 36 bytes and delivers 4, a retryable failure. The second reply is the
  // whole file.
  cut.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n0123<CUT>", response(200, kBody)};
  Server s(cut.handler());
  Fixture f;
  // A leftover part that would be resumed if the size were known. Without a declared size it is
  // deleted before the first request, and the 4 bytes of the cut reply are deleted as well.
  f.put("t.txt.part", "old");
  const FileSpec text{"t.txt", std::nullopt, std::nullopt, 1000};
  ASSERT_TRUE(f.get({text}, {s.base()}, options(2)));
  EXPECT_EQ(f.read("t.txt"), kBody);
  for (const std::string& request : s.requests()) EXPECT_EQ(request.find("Range"), std::string::npos);
  // One request for each attempt, both from byte 0.
  EXPECT_EQ(s.requests().size(), 2u);
}

TEST(Download, ATlsBodyOfUnknownLengthCutWithoutTheAlertFails) {
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  // There is no Content-Length and the handler returns without a clean close. The missing TLS
  // closing alert is then the only sign that "0123" may not be the whole body.
  Server s([](Connection& c) { c.send("HTTP/1.1 200 OK\r\n\r\n0123"); }, fetch::testing::TlsServer{pki().leaf});
  Fixture f;
  const FileSpec text{"t.txt", std::nullopt, std::nullopt, 1000};
  auto r = f.get({text}, {s.base()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failures,
            std::vector<std::string>{s.base() + "/: unexpected response: the connection closed before the end of the file"});
  // With no declared size the part can't be resumed, so the failed read removes it.
  EXPECT_FALSE(f.has("t.txt.part"));
  EXPECT_FALSE(f.has("t.txt"));
}

TEST(Download, SetsAreCheckedBeforeAnythingHappens) {
  const std::string hex(64, 'a');
  struct Case {
    std::vector<FileSpec> files;
    std::string error;  // empty: accepted
  };
  // Size, digest and maximum are valid here, so only the name can make such an entry fail.
  auto named = [&](std::string n) { return FileSpec{std::move(n), 3, hex, 10}; };
  const std::string name_error = "invalid download: a filename must be a unique, ordinary filename";
  const std::string size_error = "invalid download: invalid file size or SHA-256";
  // Device names are refused in any letter case and with an extension, but near misses such as
  // COM0 or COM10 pass. Names that differ only in case count as different. The limit is 255 bytes.
  // The bytes C2 9F encode the control character U+009F, and the literal is split after them so
  // that "b" isn't read as another hex digit. Size 11 exceeds its maximum of 10, and UINT64_MAX
  // plus 1 doesn't fit in 64 bits.
  const Case cases[] = {
      {{named("con.txt")}, name_error},
      {{named("Lpt3")}, name_error},
      {{named("nul")}, name_error},
      {{named("COM0"), named("COM10"), named("console.bin"), named("LPT")}, ""},
      {{named("a.onnx"), named("a.onnx")}, name_error},
      {{named("A.onnx"), named("a.onnx")}, ""},
      {{named("")}, name_error},
      {{named(".hidden")}, name_error},
      {{named("a.part")}, name_error},
      {{named("trailing.")}, name_error},
      {{named("trailing ")}, name_error},
      {{named("a/b")}, name_error},
      {{named("a\\b")}, name_error},
      {{named("a:b")}, name_error},
      {{named("a\tb")}, name_error},
      {{named("a\xC2\x9F" "b")}, name_error},
      {{named(std::string(256, 'n'))}, name_error},
      {{named(std::string(255, 'n'))}, ""},
      {{FileSpec{"a", 3, std::string(64, 'A'), 10}}, size_error},
      {{FileSpec{"a", 3, std::string(63, 'a'), 10}}, size_error},
      {{FileSpec{"a", 0, std::nullopt, 10}}, size_error},
      {{FileSpec{"a", 11, std::nullopt, 10}}, size_error},
      {{FileSpec{"a", std::nullopt, std::nullopt, 0}}, size_error},
      {{FileSpec{"a", UINT64_MAX, std::nullopt, UINT64_MAX}, FileSpec{"b", 1, std::nullopt, 1}},
       "invalid download: total size overflow"},
  };
  for (const Case& c : cases) {
    const auto v = fetch::validate_files(c.files);
    // An accepted set is turned into an empty string, so accepted and refused cases are compared
    // in the same way.
    EXPECT_EQ(v ? std::string() : v.error().display(), c.error) << c.files[0].name;
  }
  Fixture f;
  const std::vector<std::string> seventeen(17, "https://m.example/x");
  EXPECT_EQ(f.get({named("a")}, seventeen).error().display(), "invalid download: too many mirrors");
  // The refusal comes before the folder is created.
  EXPECT_FALSE(fs::exists(f.folder()));
  // The 257 entries also share one name and there is no source, so this message shows that the
  // count is checked before either of those.
  EXPECT_EQ(f.get(std::vector<FileSpec>(257, named("a")), {}).error().display(), "invalid download: too many files");
  const FileSpec bad_sha{"a", 3, std::string(64, 'A'), 10};
  // The empty progress function is never called, because the digest in upper case is refused
  // first.
  EXPECT_EQ(fetch::download_url(bad_sha, "https://m.example/a", f.folder(), options(), flag(), nullptr).error().display(),
            size_error);
}

TEST(Download, MirrorListsComeFromTheEnvironmentTheFileAndTheBuiltInList) {
  base::testing::TempDir dir;
  const fs::path file = dir / "mirrors.txt";
  // Covers a comment after an address, a CRLF ending, an empty line and a line holding only a
  // comment.
  base::testing::write_file(file, "https://f.example/one # a comment\r\n\n  # only a comment\nhttps://a.example/m\n");
  // The value is split at commas and blanks, and empty pieces are skipped. The trailing slash is
  // dropped before comparing, so both a.example entries become one. The ftp address isn't usable
  // and is left out.
  EXPECT_EQ(fetch::mirrors("https://a.example/m/, ,,https://a.example/m ftp://x/ https://b.example/n", std::nullopt, {}),
            (std::vector<std::string>{"https://a.example/m", "https://b.example/n"}));
  EXPECT_EQ(fetch::mirrors("https://e.example", file, {"https://c.example/", "not a url"}),
            (std::vector<std::string>{"https://e.example", "https://f.example/one", "https://a.example/m",
                                      "https://c.example"}));
  // The prefix has 18 characters and the line break is one more, so 65536 - 19 letters make a file
  // of exactly 65536 bytes. A file of that size adds no entries at all.
  base::testing::write_file(file, "https://f.example/" + std::string(65536 - 19, 'x') + "\n");
  EXPECT_EQ(fs::file_size(file), 65536u);
  EXPECT_EQ(fetch::mirrors(std::nullopt, file, {}), std::vector<std::string>{});
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("https://m" + std::to_string(i) + ".example");
  // There are 21 candidates for 16 places. The environment comes first and takes one, so the
  // built-in list contributes m0 to m14 and the rest is dropped.
  const auto capped = fetch::mirrors("https://first.example", std::nullopt, many);
  EXPECT_EQ(capped.size(), 16u);
  EXPECT_EQ(capped.front(), "https://first.example");
  EXPECT_EQ(capped.back(), "https://m14.example");
}

TEST(Download, ShortFormsHideQueries) {
  EXPECT_EQ(fetch::shorten("https://h.example/a/b?token=secret"), "https://h.example/a/b");
  // Text that can't be parsed isn't repeated, since there would be no telling which piece of it is
  // a query.
  EXPECT_EQ(fetch::shorten("not a url"), "mirror");
}

TEST(FetchFile, ContentRangesAndFailureClasses) {
  using fetch::ContentRange;
  struct Range {
    std::string text;
    std::optional<ContentRange> want;
  };
  // Blanks around the numbers and a leading plus sign are accepted. A range that ends before it
  // starts, lacks an end or lacks the total is refused, and so is a unit other than bytes.
  const Range ranges[] = {
      {"bytes 10-35/36", ContentRange{10, 36}},
      {"  bytes  +10 - 35 / * ", ContentRange{10, std::nullopt}},
      {"bytes 0-0/1", ContentRange{0, 1}},
      {"bytes 5-4/9", std::nullopt},
      {"bytes 5-/9", std::nullopt},
      {"bytes 5-6", std::nullopt},
      {"items 5-6/9", std::nullopt},
      {"", std::nullopt},
      {"bytes 5-6/x", std::nullopt},
  };
  for (const Range& r : ranges) EXPECT_EQ(fetch::parse_content_range(r.text), r.want) << r.text;
  using K = fetch::http::HttpError::Kind;
  using O = fetch::Outcome::Kind;
  // Lists all seven error kinds, so a change in how one is sorted shows up here.
  const std::pair<K, O> classes[] = {{K::BadUrl, O::NextMirror}, {K::Connect, O::NextMirror}, {K::Tls, O::NextMirror},
                                     {K::Stalled, O::Retry},     {K::Protocol, O::Retry},     {K::Io, O::Retry},
                                     {K::Cancelled, O::Cancelled}};
  for (const auto& [kind, outcome] : classes) {
    const fetch::http::HttpError e{kind, "m"};
    EXPECT_EQ(fetch::http_fail(e).kind, outcome);
    // A cancelled outcome carries no message, so there is no text to compare.
    if (outcome != O::Cancelled) {
      EXPECT_EQ(fetch::http_fail(e).message, e.display());
    }
  }
}

}  // namespace
}  // namespace download_test
