/*
 * Puts an address to the request's egress rule before it is stored and answers 400 itself on
 * refusal; an empty address passes unjudged.
 */
#include "api/egress_rule_internal.h"

#include "api/respond_internal.h"
#include "httpc/egress.h"

namespace zk::api {

bool storableAddress(const Request& r, Response& w, std::string_view url) {
  if (url.empty()) return true;
  auto judged = httpc::JudgeURL(r.ctx, url);
  if (judged) return true;
  writeError(w, 400, judged.error().Message());
  return false;
}

}  // namespace zk::api
