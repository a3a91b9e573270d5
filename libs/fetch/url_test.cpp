#include "fetch/url.hpp"

#include <gtest/gtest.h>

namespace url_test {
namespace {

using fetch::http::Url;

struct Parsed {
  std::string host;
  std::uint16_t port;
  bool tls;
  std::string path;
  std::string host_header;
  std::string display;
};

TEST(Url, ParsesWhatTheClientNeedsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<Parsed> want;
    std::string error;  // when refused
  };
  const std::string long_path = "http://h/" + std::string(16384 - 9, 'a');
  const Case cases[] = {
      {"https://MyHost/Models/A.onnx?sig=1#top",
       Parsed{"myhost", 443, true, "/Models/A.onnx?sig=1", "myhost", "https://myhost/Models/A.onnx"}, ""},
      {"http://host:80/x", Parsed{"host", 80, false, "/x", "host", "http://host/x"}, ""},
      {"http://host:443/x", Parsed{"host", 443, false, "/x", "host:443", "http://host:443/x"}, ""},
      {"https://h:8443", Parsed{"h", 8443, true, "/", "h:8443", "https://h:8443/"}, ""},
      {"http://[::1]:8080/", Parsed{"::1", 8080, false, "/", "[::1]:8080", "http://[::1]:8080/"}, ""},
      {"http://[::1]", Parsed{"::1", 80, false, "/", "[::1]", "http://[::1]/"}, ""},
      {"http://host:+81/", Parsed{"host", 81, false, "/", "host:81", "http://host:81/"}, ""},
      {"http://host/a@b", Parsed{"host", 80, false, "/a@b", "host", "http://host/a@b"}, ""},
      {"http://h?x=1", Parsed{"h", 80, false, "/?x=1", "h", "http://h/"}, ""},
      {"  \u3000http://h/x \n", Parsed{"h", 80, false, "/x", "h", "http://h/x"}, ""},
      {"http://127.0.0.1:9/a", Parsed{"127.0.0.1", 9, false, "/a", "127.0.0.1:9", "http://127.0.0.1:9/a"}, ""},
      {long_path, Parsed{"h", 80, false, long_path.substr(8), "h", long_path}, ""},
      {long_path + "a", std::nullopt, "URL exceeds 16 KiB"},
      {long_path + " ", std::nullopt, "URL exceeds 16 KiB"},
      {"http://[::1", std::nullopt, "unterminated IPv6 address"},
      {"http://host:", std::nullopt, "bad port"},
      {"http://host:0/", std::nullopt, "bad port"},
      {"http://host:65536/", std::nullopt, "bad port"},
      {"http://host:-1/", std::nullopt, "bad port"},
      {"http://host:+/", std::nullopt, "bad port"},
      {"http://[::1]:/", std::nullopt, "bad port"},
      {"http://user:secret@host/", std::nullopt, "user names and passwords in URLs are not supported"},
      {"http://ho st/", std::nullopt, "contains spaces or control characters"},
      {"http://h/\tx", std::nullopt, "contains spaces or control characters"},
      {"http://h/\xC2\x85x", std::nullopt, "contains spaces or control characters"},
      {"http:///x", std::nullopt, "bad host name"},
      {"http://h\xC3\xA9/", std::nullopt, "bad host name"},
      {"ftp://h/", std::nullopt, "only http:// and https:// are supported"},
      {"HTTP://h/", std::nullopt, "only http:// and https:// are supported"},
      {"Https://h/", std::nullopt, "only http:// and https:// are supported"},
  };
  for (const Case& c : cases) {
    const auto u = Url::parse(c.text);
    const std::string shown = c.text.substr(0, 60);
    if (!c.want) {
      ASSERT_FALSE(u) << shown;
      EXPECT_EQ(u.error().kind, fetch::http::HttpError::Kind::BadUrl);
      EXPECT_EQ(u.error().display(), "unusable URL: " + c.error) << shown;
      continue;
    }
    ASSERT_TRUE(u) << shown << ": " << u.error().display();
    EXPECT_EQ(u->host, c.want->host) << shown;
    EXPECT_EQ(u->port, c.want->port) << shown;
    EXPECT_EQ(u->tls, c.want->tls) << shown;
    EXPECT_EQ(u->path, c.want->path) << shown;
    EXPECT_EQ(u->host_header(), c.want->host_header) << shown;
    EXPECT_EQ(u->display(), c.want->display) << shown;
  }
}

TEST(Url, JoinResolvesRedirectTargets) {
  struct Case {
    std::string base;
    std::string location;
    std::string want;  // the joined address's display and port, or the error
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"https://a/dir/file?q", "next", "https://a/dir/next", 443},
      {"https://a/dir/file?q", "//b/x", "https://b/x", 443},
      {"https://a/dir/file?q", "/root?k=v", "https://a/root", 443},
      {"https://a/dir/file?q", "?only", "https://a/dir/", 443},
      {"https://a/dir/file?q", "", "https://a/dir/", 443},
      {"http://a:81/a/b/c?x=1", "d", "http://a:81/a/b/d", 81},
      {"http://a/c", "d", "http://a/d", 80},
      {"http://[::1]:8080/c", "d", "http://[::1]:8080/d", 8080},
      {"http://a/x", "https://b/y", "https://b/y", 443},
      {"http://a/x", "/p:q", "http://a/p:q", 80},
      {"https://a/dir/file?q", "http://b/x", "unusable URL: redirect from https to http refused"},
      {"https://a/dir/file?q", "mailto:x", "unusable URL: redirect to an unsupported location `mailto:`"},
      {"https://a/x", "ftp://h/x", "unusable URL: redirect to an unsupported location `ftp:`"},
      {"https://a/x", "HTTP://h/x", "unusable URL: redirect to an unsupported location `HTTP:`"},
      {"https://a/x", "https://h:0/", "unusable URL: bad port"},
      {"https://a/x", "/" + std::string(16384, 'z'), "unusable URL: URL exceeds 16 KiB"},
  };
  for (const Case& c : cases) {
    const auto j = Url::join(*Url::parse(c.base), c.location);
    if (c.port == 0) {
      ASSERT_FALSE(j) << c.base << " + " << c.location.substr(0, 40);
      EXPECT_EQ(j.error().display(), c.want);
      continue;
    }
    ASSERT_TRUE(j) << c.base << " + " << c.location << ": " << j.error().display();
    EXPECT_EQ(j->display(), c.want);
    EXPECT_EQ(j->port, c.port);
  }
  EXPECT_EQ(Url::join(*Url::parse("https://a/dir/file?q"), "next")->path, "/dir/next");
}

}  // namespace
}  // namespace url_test
