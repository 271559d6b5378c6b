// What the coordinator's hostile tests send on a raw socket, written as
// they mean it, and a run whose admin token is minted before it starts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

namespace zk::coordinator::testing {

// A request's head for host: a JSON body, the bearer token where one is
// given, and headers (each ending "\r\n") after them.
inline std::string RequestHead(const std::string& method, const std::string& path, const std::string& token,
                               const std::string& headers, const std::string& host = "127.0.0.1") {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
  if (!token.empty()) out += "Authorization: Bearer " + token + "\r\n";
  return out + headers + "\r\n";
}

// The request whole, its length said.
inline std::string WithBody(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body) {
  return RequestHead(method, path, token, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

class AdminRun : public CoordinatorRun {
 protected:
  // Mints admin_ in the database, before the coordinator opens it.
  void MintAdmin() {
    auto st = zk::store::Store::Open(db_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto issued = zk::store::CreateToken(**st, zk::base::Context{}, "admin-of-test", "admin", "");
    ASSERT_TRUE(issued.has_value()) << issued.error().Message();
    admin_ = issued->Secret;
  }
  // One request from the address from, and its answer.
  httpd::testing::RawReply Ask(const std::string& request, const std::string& from = "127.0.0.1") {
    httpd::testing::RawClient c(port_, kPatience, from);
    c.Send(request);
    return c.Read();
  }

  std::string admin_;
};

}  // namespace zk::coordinator::testing
