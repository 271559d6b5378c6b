#include "base/url.h"

#include <gtest/gtest.h>

namespace zk::base {
namespace {

TEST(Unescape, Table) {
  struct Case {
    std::string in;
    std::string path, query;  // what each decodes to
    std::string err;          // when both fail
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"plain", "plain", "plain", ""},
      {"a%2Fb%2fc", "a/b/c", "a/b/c", ""},
      {"%41%4a%4A", "AJJ", "AJJ", ""},
      {"a+b%20c", "a+b c", "a b c", ""},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), ""},
      {"%252e", "%2e", "%2e", ""},  // decoded once only
      {"%zz", "", "", "invalid URL escape \"%zz\""},
      {"ok%2", "", "", "invalid URL escape \"%2\""},
      {"ok%", "", "", "invalid URL escape \"%\""},
      {"%41%g1%zz", "", "", "invalid URL escape \"%g1\""},  // the first broken one
  };
  // clang-format on
  for (const auto& c : cases) {
    auto path = PathUnescape(c.in);
    auto query = QueryUnescape(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(path.has_value()) << c.in;
      ASSERT_FALSE(query.has_value()) << c.in;
      EXPECT_EQ(path.error().Message(), c.err) << c.in;
      EXPECT_EQ(query.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(path.has_value()) << c.in << ": " << path.error().Message();
    ASSERT_TRUE(query.has_value()) << c.in << ": " << query.error().Message();
    EXPECT_EQ(*path, c.path) << c.in;
    EXPECT_EQ(*query, c.query) << c.in;
  }
}

TEST(SplitPath, Table) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/", {""}},
      {"/tasks", {"tasks"}},
      {"/tasks/T/files", {"tasks", "T", "files"}},
      {"/tasks/T/files/", {"tasks", "T", "files", ""}},
      {"//a", {"", "a"}},
      {"", {}},
      {"tasks/T", {}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SplitPath(c.in), c.want) << c.in;
}

TEST(ParseURL, Fields) {
  struct Case {
    std::string in;
    std::string scheme, opaque, user, host, path, raw_path, query, fragment;
    std::string string;  // String(); "" means the input itself
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"http://www.example.com", "http", "", "", "www.example.com", "", "", "", "", ""},
      {"http://www.example.com/", "http", "", "", "www.example.com", "/", "", "", "", ""},
      {"HTTP://Example.COM/A", "http", "", "", "Example.COM", "/A", "", "", "", "http://Example.COM/A"},
      {"http://www.example.com/file%20one%26two", "http", "", "", "www.example.com", "/file one&two",
       "/file%20one%26two", "", "", ""},
      {"https://h/api/v4/projects/group%2Fsub%2Fproject", "https", "", "", "h", "/api/v4/projects/group/sub/project",
       "/api/v4/projects/group%2Fsub%2Fproject", "", "", ""},
      {"http://user:password@example.com", "http", "", "user:password", "example.com", "", "", "", "", ""},
      {"http://j@ne:password@example.com/", "http", "", "j@ne:password", "example.com", "/", "", "", "",
       "http://j%40ne:password@example.com/"},
      {"http://x/?q=go+language&a=%2F", "http", "", "", "x", "/", "", "q=go+language&a=%2F", "", ""},
      {"http://x/a?", "http", "", "", "x", "/a", "", "", "", ""},
      {"http://x/a#frag%20b", "http", "", "", "x", "/a", "", "", "frag b", ""},
      {"mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "", "", "", ""},
      {"/api/v1/user?x=1", "", "", "", "", "/api/v1/user", "", "x=1", "", ""},
      {"//other:8080/p", "", "", "", "other:8080", "/p", "", "", "", ""},
      {"///triple", "", "", "", "", "///triple", "", "", "", ""},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", "", "", ""},
      {"http://127.0.0.1:8080/./x/../y", "http", "", "", "127.0.0.1:8080", "/./x/../y", "", "", "", ""},
      {"*", "", "", "", "", "*", "", "", "", ""},
      {"", "", "", "", "", "", "", "", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    std::string user;
    if (u->User) user = u->User->Username + (u->User->PasswordSet ? ":" + u->User->Password : "");
    EXPECT_EQ(user, c.user) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.raw_path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.string.empty() ? c.in : c.string) << c.in;
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string in, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://x y.com/", R"(parse "http://x y.com/": invalid character " " in host name)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://%41:80/", R"(parse "http://%41:80/": invalid URL escape "%41")"},
      {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
      {"http://x/a\nb", R"(parse "http://x/a\nb": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
    EXPECT_NE(As<URLError>(u.error()), nullptr) << c.in;
  }
}

TEST(ParseURL, HostPortAndRequestURI) {
  struct Case {
    std::string in, hostname, port, request_uri;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/x?y=1", "127.0.0.1", "8080", "/x?y=1"},
      {"https://example.com", "example.com", "", "/"},
      {"http://[::1]:9/a%2Fb", "::1", "9", "/a%2Fb"},
      {"http://[::1]/", "::1", "", "/"},
      {"http://x/a b?c d", "x", "", "/a%20b?c d"},
      {"http://x/a?", "x", "", "/a?"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
  }
}

TEST(ParseURL, RedactedHidesOnlyThePassword) {
  auto u = ParseURL("https://user:s3cret@example.com/p");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@example.com/p");
  EXPECT_EQ(u->String(), "https://user:s3cret@example.com/p");
  auto plain = ParseURL("https://user@example.com/p");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Redacted(), "https://user@example.com/p");
}

TEST(ShowURL, OnlySchemeAndHost) {
  struct Case {
    const char* in;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      {"https://hooks.slack.com/services/T000/B000/XXXXSECRET", "https://hooks.slack.com"},
      {"http://user:pw@127.0.0.1:8080/hook?token=abc#frag", "http://127.0.0.1:8080"},
      {"HTTPS://Example.com", "https://Example.com"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"http://bad host/x", ""},
      {"http://h/%zz", ""},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ShowURL(c.in), c.want) << c.in;
}

TEST(ParseURL, ResolveReference) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string ref, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
    // clang-format off
  } cases[] = {
      {"mail.example.com:587", "mail.example.com", "587", ""},
      {"[::1]:993", "::1", "993", ""},
      {"[fe80::1%eth0]:25", "fe80::1%eth0", "25", ""},
      {":25", "", "25", ""},
      {"host:", "host", "", ""},
      {"[]:25", "", "25", ""},
      {"host", "", "", "address host: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:25", "", "", "address ::1:25: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:25", "", "", "address [::1]x:25: missing port in address"},
      {"[::1]:25:26", "", "", "address [::1]:25:26: too many colons in address"},
      {"[::1:25", "", "", "address [::1:25: missing ']' in address"},
      {"a[b:25", "", "", "address a[b:25: unexpected '[' in address"},
      {"a]b:25", "", "", "address a]b:25: unexpected ']' in address"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->Host, c.host) << c.in;
      EXPECT_EQ(got->Port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Values, EncodeSortsKeysAndKeepsEachKeysOrder) {
  Values v;
  EXPECT_EQ(v.Encode(), "");
  v.Add("b", "2 3");
  v.Add("a", "é&");
  v.Add("a", "x");
  EXPECT_EQ(v.Encode(), "a=%C3%A9%26&a=x&b=2+3");
  EXPECT_EQ(v.Get("a"), "é&");
  v.Set("a", "y=z");
  EXPECT_EQ(v.Encode(), "a=y%3Dz&b=2+3");
  EXPECT_EQ(v.Get("none"), "");
  Values scope;
  scope.Set("scope", "openid email profile");
  scope.Set("redirect_uri", "http://h/cb?x=1");
  EXPECT_EQ(scope.Encode(), "redirect_uri=http%3A%2F%2Fh%2Fcb%3Fx%3D1&scope=openid+email+profile");
}

}  // namespace
}  // namespace zk::base
