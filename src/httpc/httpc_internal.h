// The libcurl plumbing the package's sessions share.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stop_token>
#include <string>

#include "httpc/egress.h"
#include "httpc/httpc.h"

namespace zk::httpc {

void curlGlobalInit();
// Runs h to its end; a stop request wakes the wait at once and ends it with
// CURLE_ABORTED_BY_CALLBACK.
CURLcode curlPerform(CURL* h, std::stop_token stop);
// The same on a multi handle the caller keeps: its connections outlive the
// transfer, so the next one on them needs no new login.
CURLcode curlPerformOn(CURLM* multi, CURL* h, std::stop_token stop);
Reason curlReason(CURLcode rc, long os_errno);
// Which certificate failure a CURLE_PEER_FAILED_VERIFICATION was, from
// libcurl's CURLINFO_SSL_VERIFYRESULT (OpenSSL's verify result; X509_V_OK
// when libcurl's own host-name check refused the certificate).
Reason certificateReason(long verify_result);

// ---- one transfer (httpc.cpp) ----

struct transfer {
  const Request* req = nullptr;
  std::stop_token stop;
  Response resp;
  bool headers_done = false;      // the final response's header block ended
  bool protocol_refused = false;  // a line of it was malformed
  bool ctx_limits = false;        // the context's deadline is the transfer's time limit
  Error sink_error;
  BodyStream upload;  // the request body, when it streams from a source
  Error upload_error;
  std::string* pull = nullptr;  // an open response's bytes not yet read
  Error connection_refused;     // the request's CheckConnection refused the connection
  // The rule every connection is held to (egress.h), and the first refusal.
  const EgressRule* egress = nullptr;
  bool egress_judge_only = false;  // judge the addresses, connect to none
  std::string egress_refused;
};

struct curlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A transfer set up and ready to run: the handle, its header list and the
// state its callbacks write, which must stay where it is while it runs.
struct prepared {
  std::unique_ptr<CURL, curlDeleter> handle;
  std::unique_ptr<curl_slist, curlDeleter> list;
  std::unique_ptr<transfer> t;
  std::string target;
};

// Holds every connection of h to t's egress rule: no proxy, no connection
// made before, and each address judged as the socket for it is opened.
void applyEgress(CURL* h, transfer& t);

struct multiWaker {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

}  // namespace zk::httpc
