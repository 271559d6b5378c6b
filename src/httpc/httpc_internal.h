// The libcurl plumbing the package's sessions share.
#pragma once

#include <curl/curl.h>

#include <stop_token>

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

}  // namespace zk::httpc
