// The record an automatic land's refusal leaves on its task, read from the
// answer the land route wrote.
#include "api/land_internal.h"
#include "base/format.h"
#include "base/text.h"
#include "httpd/message.h"
#include "land/land.h"
#include "store/store.h"

namespace zk::api {

namespace {

constexpr std::size_t kRecordedBodyLimit = 4096;

}  // namespace

autoLandRecorder::autoLandRecorder(std::shared_ptr<zk::store::Store> st, std::string task_id, const Response& w)
    : store_(std::move(st)), task_id_(std::move(task_id)), w_(w) {}

// The answer is read at scope exit, so a status set any time before then counts. The response is
// held by reference and must outlive the recorder.
autoLandRecorder::~autoLandRecorder() {
  const std::string reason = refusal();
  if (reason.empty() || !store_) return;
  land::SetAutoLandRefusal(*store_, task_id_, reason);
}

std::string autoLandRecorder::refusal() const {
  const int status = w_.Status();
  // Success, server errors and a status below 400 leave no record.
  if (status < 400 || status > 499) return "";
  const std::string& body = w_.Raw().Body;
  // The cut comes before the trim, so leading blanks count towards the 4096 bytes; a body of " \n"
  // trims to nothing and gets the fallback sentence.
  std::string text = base::TrimSpace(base::CutAtByteLimit(body, kRecordedBodyLimit));
  if (text.empty()) {
    return base::Sprintf("the automatic land was refused with status %d and no explanation; see the coordinator log",
                         status);
  }
  return text;
}

}  // namespace zk::api
