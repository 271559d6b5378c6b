// Links from labelled forge issues to the tasks made for them, so that the
// brief poll makes one task per labelling episode.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/store.h"
#include "wire/files.h"

namespace zk::store {

Result<> LinkForgeIssue(Store& s, const base::Context& ctx, std::string_view issue_url, std::string_view project,
                        std::string_view task_id);
struct ForgeIssueLink {
  bool Linked = false;
  wire::DelabelState State = wire::DelabelUnknown;
  int64_t Attempts = 0;
};
Result<ForgeIssueLink> ForgeIssueLinkDelabelState(Store& s, const base::Context& ctx, std::string_view issue_url);
// The link with its label removal reduced to known success.
struct ForgeIssueLinkStatus {
  bool Linked = false;
  bool DelabelOK = false;
  int64_t Attempts = 0;
};
Result<ForgeIssueLinkStatus> ForgeIssueLinkState(Store& s, const base::Context& ctx, std::string_view issue_url);
Result<bool> ForgeIssueLinked(Store& s, const base::Context& ctx, std::string_view issue_url);
// No row is no error.
Result<> MarkDelabelOK(Store& s, const base::Context& ctx, std::string_view issue_url);

}  // namespace zk::store
