/*
 * Checks the two installer scripts served over HTTP and the template code behind them. The route
 * tests start a server and send chosen Host and X-Forwarded-Proto headers: an acceptable Host must
 * appear in the script as the coordinator's address, an unacceptable one must get a 400 and no
 * script. The template tests call the checker and the renderer directly, without a server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/install.h"
#include "api/install_internal.h"
#include "api/testserver_test.h"

namespace zk::api {
namespace {

using testing::Reply;
using testing::ServerTest;

class InstallRoutes : public ServerTest {};

TEST_F(InstallRoutes, ScriptsNameTheAddressTheClientReached) {
  Start();
  // The scheme becomes https only for the exact header value "https"; "HTTPS" and the list "https,
  // http" both end up as http.
  struct Case {
    std::string proto;  // "" sends no X-Forwarded-Proto
    std::string host;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"",      "127.0.0.1:7080",           "http://127.0.0.1:7080"},
      {"https", "coord.example.com:8443",   "https://coord.example.com:8443"},
      {"HTTPS", "coord.example.com:8443",   "http://coord.example.com:8443"},
      {"https, http", "coord.example.com", "http://coord.example.com"},
      {"http",  "coord.example.com",        "http://coord.example.com"},
      {"",      "[::1]:7080",               "http://[::1]:7080"},
      {"",      "my_host-1.lan",            "http://my_host-1.lan"},
  };
  // clang-format on
  for (const auto& c : cases) {
    for (const std::string path : {"/install.sh", "/install-work.sh"}) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
      if (!c.proto.empty()) headers.emplace_back("X-Forwarded-Proto", c.proto);
      Reply r = Do("GET", path, "", headers);
      SCOPED_TRACE(path + " Host " + c.host + " proto " + c.proto);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "text/x-shellscript; charset=utf-8");
      // A leftover "{{" would mean that a placeholder reached the client unrendered.
      EXPECT_EQ(r.body.find("{{"), std::string::npos);
      // Matching the address together with "/install" catches a dropped or added port, which a
      // search for the host alone would miss.
      EXPECT_NE(r.body.find(c.want + "/install"), std::string::npos) << r.body.substr(0, 400);
    }
  }
  // The worker installer's address is the one its unit follows for updates.
  Reply work = Do("GET", "/install-work.sh", "", {{"Host", "10.1.2.3:9000"}});
  // The quotes and the newline belong to the match, so the shell variable must hold the address
  // and nothing more.
  EXPECT_NE(work.body.find("COORDINATOR='http://10.1.2.3:9000'\n"), std::string::npos);
  EXPECT_TRUE(work.body.starts_with("#!/bin/sh\n"));
  EXPECT_TRUE(Do("GET", "/install.sh", "", {{"Host", "h:1"}}).body.starts_with("#!/usr/bin/env bash\n"));
}

TEST_F(InstallRoutes, HostileHostsGetNoScript) {
  Start();
  // clang-format off
  const std::vector<std::string> hosts = {
      "",
      "x;id",
      "x$(id)",
      "x`id`",
      "a b",
      "h'x",
      "h\"x",
      "h\\x",
      "h/x",
      "h%3Bid",
      "h:0",
      "h:65536",
      "h:080",
      "h:",
      ":7080",
      "h:80:81",
      "[::1",
      "[nothex]:80",
      "[::1]x",
      "[::1]:99999",
      "user@h",
      "{{.Coordinator}}",
      std::string(254, 'a'),
  };
  // clang-format on
  for (const auto& host : hosts) {
    for (const std::string path : {"/install.sh", "/install-work.sh"}) {
      Reply r = Do("GET", path, "", {{"Host", host}});
      SCOPED_TRACE(path + " Host [" + host + "]");
      EXPECT_EQ(r.status, 400);
      // The refusal is a fixed text, so the refused Host is not echoed.
      EXPECT_EQ(r.body, "invalid Host header\n");
      EXPECT_EQ(r.body.find("#!"), std::string::npos);
    }
  }
  // The accepted edge beside two refused cases above: 253 characters of name pass where 254 fail,
  // and port 65535 passes where 65536 fails. The port does not count towards the name's limit, as
  // the whole header is 259 characters long here.
  EXPECT_EQ(Do("GET", "/install.sh", "", {{"Host", std::string(253, 'a') + ":65535"}}).status, 200);
}

TEST(InstallTemplate, EveryBraceOpensThePlaceholder) {
  for (const auto& t : InstallTemplates()) {
    auto ok = CheckInstallTemplate(t.Text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(ok.has_value()) << t.Name << ": " << ok.error().Message();
  }
  // A message quotes the text from the offending "{{" on, for at most 16 characters (the
  // placeholder's length) and not past the line's end. So "{{ .Coordinator }}" is cut to "{{
  // .Coordinator ", while "{{}}" is shown whole.
  struct Case {
    std::string text;
    std::string err;  // "" when it parses
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"echo {{.Coordinator}}/x {{.Coordinator}}\n", ""},
      {"no placeholder at all\n",                    ""},
      {"a\nb {{.Coordinatr}}\n",                     "line 2: \"{{.Coordinatr}}\" opens no {{.Coordinator}}"},
      {"x {{ .Coordinator }}",                       "line 1: \"{{ .Coordinator \" opens no {{.Coordinator}}"},
      {"{{.Coordinator}}{{",                         "line 1: \"{{\" opens no {{.Coordinator}}"},
      {"${x:-{{}}\n",                                "line 1: \"{{}}\" opens no {{.Coordinator}}"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = CheckInstallTemplate(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      // Must be an ASSERT, because error() on the next line needs a failed result.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(renderInstallTemplate("a {{.Coordinator}} b{{.Coordinator}}", "http://h:1"), "a http://h:1 bhttp://h:1");
}

}  // namespace
}  // namespace zk::api
