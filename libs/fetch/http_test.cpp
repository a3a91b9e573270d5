/*
 * Runs the HTTP client against small servers on the loopback address and compares what a caller
 * gets with a fixed text. Most tests pass a handler, often built by replying, to a Server, then
 * let fetch_all do the whole exchange and fold body and failure into one string, so a table row
 * needs one expected value. The server works on its own threads, so a test that counts connections
 * or cancels has to allow for timing. The Https tests add certificates made on the spot and trust
 * their CA through an ExtraRoot that must live as long as the fetches.
 */
#include "fetch/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fetch/testing/certs.hpp"
#include "fetch/testing/server.hpp"

namespace http_test {
namespace {

using namespace std::chrono_literals;
using fetch::http::Control;
using fetch::http::Url;
using fetch::testing::Connection;
using fetch::testing::Server;

// Each call makes a new cancel flag, so cancelling one fetch leaves the others alone. Copies of
// one Control share its flag.
Control control(std::chrono::milliseconds stall = 5000ms) {
  return Control{std::make_shared<std::atomic<bool>>(false), 5000ms, stall};
}

// fetch_all: the whole body, or the display of the first error.
std::string fetch_all(const std::string& address, const Control& c = control()) {
  // The address is dereferenced unparsed-checked, so callers must pass one that Url::parse
  // accepts.
  auto r = fetch::http::get(*Url::parse(address), {}, c);
  if (!r) return "error: " + r.error().display();
  std::string body;
  // Smaller than some bodies could be, so the loop has to gather pieces; a read of 0 is the one
  // sign of a complete body.
  char buf[1000];
  for (;;) {
    auto n = r->read(buf, sizeof buf, c);
    if (!n) return "error: " + n.error().display();
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

// The handler keeps its own copy of the bytes because it runs on a server thread after this
// function has returned. Closing cleanly ends the body for replies that declare no length.
Server::Handler replying(std::string bytes) {
  return [bytes](Connection& c) {
    c.send(bytes);
    c.close_clean();
  };
}

TEST(Http, TheRequestIsExactlyTheFixedLinesAndTheExtraFields) {
  Server server(replying(fetch::testing::response(200, "ok")));
  const auto url = *Url::parse(server.base() + "/m/a.onnx?x=1");
  auto r = fetch::http::get(url, {{"Range", "bytes=5-"}}, control());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 200);
  // No wait is needed here: the server records a request before it calls the handler, so a client
  // that has the status line finds its request already listed.
  ASSERT_EQ(server.requests().size(), 1u);
  // The whole text is compared, so an added, missing or reordered field fails. The extra field
  // comes after the fixed ones.
  EXPECT_EQ(server.requests()[0], "GET /m/a.onnx?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nUser-Agent: Kessimbra Veloro/0.8.3\r\nAccept: */*\r\n"
                                      "Accept-Encoding: identity\r\nConnection: close\r\nRange: bytes=5-\r\n\r\n");
}

TEST(Http, AFieldWithALineBreakIsRefusedBeforeConnecting) {
  Server server(replying(fetch::testing::response(200, "ok")));
  const auto url = *Url::parse(server.base() + "/");
  // A line feed in a value, a colon in a name and a carriage return in a name: three different
  // faults that share one message.
  for (const fetch::http::Headers& h : {fetch::http::Headers{{"X-A", "1\n2"}}, fetch::http::Headers{{"X:A", "1"}},
                                         fetch::http::Headers{{"X\rA", "1"}}}) {
    auto r = fetch::http::get(url, h, control());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unusable URL: header with a line break");
  }
  // The acceptor counts a connection on its own thread, a little after the client connects.
  // Without the pause a count of 0 could just mean that it was read too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Http, ResponseHeadsAndBodies) {
  std::string fields200, fields202, trailers100, trailers101;
  // With Content-Length these 200 make 201 fields, which are accepted; with Next and Last they
  // make 202, which are refused. The two rows pin the limit from both sides, as the 100 and 101
  // trailers do.
  for (int i = 0; i < 200; ++i) fields200 += "F" + std::to_string(i) + ": v\r\n";
  fields202 = fields200 + "Next: v\r\nLast: v\r\n";
  for (int i = 0; i < 100; ++i) trailers100 += "T: v\r\n";
  trailers101 = trailers100 + "T: v\r\n";
  // 26 bytes, to match the hexadecimal chunk size 1a (16 + 10) in the chunk extension row.
  const std::string chunk26(26, 'c');
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // the body, or "error: " and the display
  };
  // Some rows turn on a number: 65536 is one more than a 16-bit status can hold, the chunk size 10
  // is hexadecimal and promises 16 bytes of which 3 arrive, and a first word of 70 letters is cut
  // to 60 in the message. Others fix a precedence: chunked framing wins over Content-Length, while
  // an unknown transfer coding leaves Content-Length in charge. The lone byte FF is shown as
  // U+FFFD, but the valid two-byte letter beside it is kept.
  const Case cases[] = {
      {"until close", "HTTP/1.0 200 OK\r\n\r\nhello", "hello"},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "hi"},
      {"status with +", "HTTP/1.1 +200 OK\r\nContent-Length: 2\r\n\r\nhi", "hi"},
      {"not http", "ICY 200 OK\r\n\r\n", "error: unexpected response: not an HTTP/1.x response: ICY 200 OK"},
      {"a bad byte beside good letters", "ICY\xFF caf\xC3\xA9\r\n\r\n",
       "error: unexpected response: not an HTTP/1.x response: ICY\xEF\xBF\xBD caf\xC3\xA9"},
      {"long first word", std::string(70, 'Z') + " 200\r\n\r\n",
       "error: unexpected response: not an HTTP/1.x response: " + std::string(60, 'Z')},
      {"bad status", "HTTP/1.1 abc\r\n\r\n", "error: unexpected response: bad status line"},
      {"status too big", "HTTP/1.1 65536 X\r\n\r\n", "error: unexpected response: bad status line"},
      {"long line", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
       "error: unexpected response: header line too long"},
      {"201 fields", "HTTP/1.1 200 OK\r\n" + fields200 + "Content-Length: 1\r\n\r\nz", "z"},
      {"202 fields", "HTTP/1.1 200 OK\r\n" + fields202 + "\r\n", "error: unexpected response: response headers too large"},
      {"line without colon skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 1\r\n\r\nq", "q"},
      {"chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1a;name=value\r\n" + chunk26 + "\r\n0\r\n\r\n", chunk26},
      {"chunks over length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "ab"},
      {"missing CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcxx\r\n0\r\n\r\n",
       "error: unexpected response: missing CRLF after a chunk"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n zz ;x\r\n",
       "error: unexpected response: bad chunk size `zz`"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "error: unexpected response: the connection closed in the middle of a chunk"},
      {"100 trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + trailers100 + "\r\n", "x"},
      {"101 trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + trailers101 + "\r\n",
       "error: unexpected response: too many trailers"},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcdef", "abc"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef",
       "error: unexpected response: the connection closed before the end of the file"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "error: unexpected response: bad Content-Length `1x`"},
      {"204 has no body", "HTTP/1.1 204 No\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"304 has no body", "HTTP/1.1 304 No\r\n\r\nhello", ""},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Len",
       "error: unexpected response: connection closed in the middle of the response"},
  };
  for (const Case& c : cases) {
    // A new server per row, so no reply or connection carries over to the next; its destructor
    // joins its threads before the next row starts.
    Server server(replying(c.reply));
    EXPECT_EQ(fetch_all(server.base() + "/"), c.want) << c.name;
  }
}

TEST(Http, HeaderFieldsKeepTheirOrderAndAreFoundIgnoringCase) {
  Server server(replying("HTTP/1.1 200 OK\r\nX-One:  a b \r\nx-one: second\r\nContent-Length: 0\r\n\r\n"));
  auto r = fetch::http::get(*Url::parse(server.base() + "/"), {}, control());
  ASSERT_TRUE(r);
  // Of two fields with the same name the first one wins, and the blanks around its value are gone
  // while the inner one stays.
  EXPECT_EQ(r->header("X-ONE"), "a b");
  EXPECT_EQ(r->headers().size(), 3u);
  // The list keeps the spelling that was sent; case is ignored just in the lookup.
  EXPECT_EQ(r->headers()[1].first, "x-one");
  EXPECT_FALSE(r->header("Absent"));
}

TEST(Http, ASilentServerStallsAndACancelEndsTheWait) {
  // The connection stays open without a byte until the server is destroyed, so the client sees
  // silence rather than an end of stream.
  Server server([](Connection& c) { c.hold(); });
  const std::string address = server.base() + "/";
  EXPECT_EQ(fetch_all(address, control(1000ms)), "error: the server stopped sending data");
  // With a long stall time-out, only the cancel can end the wait early.
  const Control c = control(60000ms);
  // Cancelled once the server holds the connection: the fetch is in its
  // wait then, and ends well before the stall time-out.
  std::atomic<bool> returned{false};
  // The count already includes the first, stalled fetch. Waiting for it to change means waiting
  // for the second one.
  const int before = server.connections();
  // The check of returned lets this thread finish even if the fetch fails without connecting;
  // otherwise the join below would hang.
  std::thread canceller([&] {
    while (!returned && server.connections() == before) std::this_thread::sleep_for(2ms);
    // The flag is shared through a pointer, so it can be set from here although the Control is
    // const.
    c.cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_all(address, c), "error: cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60000ms);
  returned = true;
  canceller.join();
}

TEST(Http, NoListenerIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    // Borrowing a server yields a port that was free a moment ago. Leaving the block closes its
    // listening socket, so a connection to that port is refused.
    Server gone(replying(""));
    port = gone.port();
  }
  const std::string got = fetch_all("http://127.0.0.1:" + std::to_string(port) + "/");
  // Just the beginning is compared, because the rest is the system's own wording.
  EXPECT_TRUE(got.starts_with("error: could not connect: 127.0.0.1: ")) << got;
}

// ---------------------------------------------------------------- TLS

using fetch::testing::pki;

TEST(Https, OnlyAValidLeafOfATrustedRootPasses) {
  const fetch::testing::Pem other_ca = fetch::testing::make_ca("Other CA");
  struct Case {
    std::string name;
    fetch::testing::TlsServer server;
    bool ok;
  };
  // Each refused row departs from the valid one in a single respect. The expired leaf, for
  // example, has the right address and the trusted CA, so its dates alone can cause the refusal.
  const Case cases[] = {
      {"valid", {pki().leaf, false}, true},
      {"self-signed", {fetch::testing::make_self_signed({}), false}, false},
      {"unknown CA", {fetch::testing::make_leaf(other_ca, {}), false}, false},
      {"expired", {fetch::testing::make_leaf(pki().ca, {.ip = "127.0.0.1", .dns = "", .expired = true}), false}, false},
      {"other name", {fetch::testing::make_leaf(pki().ca, {.ip = "", .dns = "other.test", .expired = false}), false}, false},
      {"other address", {fetch::testing::make_leaf(pki().ca, {.ip = "127.0.0.2", .dns = "", .expired = false}), false}, false},
      {"TLS 1.1 only", {pki().leaf, true}, false},
  };
  // Must outlive the loop: without this root the valid row would fail, and the expired and
  // misnamed leaves would be refused for their issuer instead.
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  for (const Case& c : cases) {
    Server server(replying(fetch::testing::response(200, "secret")), c.server);
    const std::string got = fetch_all(server.base() + "/x");
    if (c.ok) {
      EXPECT_EQ(got, "secret") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with("error: secure connection failed: ")) << c.name << ": " << got;
    }
  }
}

TEST(Https, AHostNameIsCheckedAgainstTheCertificatesNames) {
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  struct Case {
    std::string dns;
    std::string want;
  };
  const Case cases[] = {
      {"localhost", "secret"},
      {"other.test", "error: secure connection failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    // The leaf has no IP entry, so a match has to come from the DNS name.
    const auto leaf = fetch::testing::make_leaf(pki().ca, {.ip = "", .dns = c.dns, .expired = false});
    Server server(replying(fetch::testing::response(200, "secret")), fetch::testing::TlsServer{leaf});
    EXPECT_EQ(fetch_all("https://localhost:" + std::to_string(server.port()) + "/"), c.want) << c.dns;
  }
}

TEST(Https, WithoutTheTestRootTheTestLeafIsRefused) {
  Server server(replying(fetch::testing::response(200, "secret")), fetch::testing::TlsServer{pki().leaf});
  const std::string got = fetch_all(server.base() + "/x");
  EXPECT_TRUE(got.starts_with("error: secure connection failed: ")) << got;
  // The reason is checked too: it shows that the missing root caused the refusal, not the name or
  // the dates.
  EXPECT_NE(got.find("unable to get local issuer certificate"), std::string::npos) << got;
}

TEST(Https, AnEndWithoutTheClosingAlertIsJudgedByTheFraming) {
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  // Returning without close_clean makes the server free the TLS session and close the socket with
  // no closing alert, which to the client looks like a cut connection.
  auto cut = [](std::string bytes) {
    return [bytes](Connection& c) { c.send(bytes); };  // closed without the alert
  };
  struct Case {
    std::string name;
    Server::Handler handler;
    std::string want;
  };
  // A body with a length or chunks proves its own end, so the missing alert does no harm once it
  // is complete. A body that runs until close has no other end mark, so the same cut must be an
  // error there.
  const Case cases[] = {
      {"length, complete", cut(fetch::testing::response(200, "whole")), "whole"},
      {"length, short", cut("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf"),
       "error: unexpected response: the connection closed before the end of the file"},
      {"chunked, complete", cut("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"), "ok"},
      {"until close, cut", cut("HTTP/1.1 200 OK\r\n\r\npart"),
       "error: unexpected response: the connection closed before the end of the file"},
      {"until close, with the alert", replying("HTTP/1.1 200 OK\r\n\r\nall of it"), "all of it"},
  };
  for (const Case& c : cases) {
    Server server(c.handler, fetch::testing::TlsServer{pki().leaf});
    EXPECT_EQ(fetch_all(server.base() + "/"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace http_test
