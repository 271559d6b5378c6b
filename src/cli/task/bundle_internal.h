// Bundle delivery: a draft's branch packed into a full git bundle stored as
// a task file, and the receiving side that checks it strictly before one
// branch lands under refs/import/<parent>/<branch>, recording a bad or
// missing bundle on the review as bundle-invalid.txt.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"

namespace zk::cli {

// "bundle missing/invalid": wrapped by every refusal that concerns the
// bundle itself, never by a fault of the receiving machine.
const base::Error& errBundleInvalid();

// How far into a bundle its header may run.
inline constexpr int64_t kBundleHeaderMax = int64_t{1} << 20;

struct bundleFetchResult {
  std::string Parent;
  std::string Draft;
  std::string Branch;
  std::string Tip;
  std::string ImportRef;
  std::string FileID;
};

struct draftBundle {
  std::string FileID;
  std::string Tip;
};

// The delivery route of the task's project ("default" when it has none).
base::Result<std::string> projectDelivery(const base::Context& ctx, const Client& c, const std::string& task_id);

// Packs the local branch of repo_dir into a full bundle, checks it carries
// exactly that head, and uploads it to the draft as "<branch with / as
// _>.bundle" of kind "bundle".
base::Result<draftBundle> makeDraftBundle(const base::Context& ctx, const Client& c, const std::string& draft_id,
                                          const std::string& repo_dir, const std::string& branch);

// ref with " bundle=<file_id> tip=<tip>" at the end of its first line.
std::string withBundleKeys(std::string_view ref, std::string_view file_id, std::string_view tip);

// The key=value fields of ref's first line; a later key wins.
std::map<std::string, std::string> machineKeys(std::string_view ref);

// Whether id has the coordinator's file id form: 16 lower-case hex digits.
bool isFileID(std::string_view id);

base::Error checkReceiver(const base::Context& ctx, const std::string& repo_dir);
base::Error checkBundleHead(const base::Context& ctx, const std::string& repo_dir, const std::string& bundle,
                            const std::string& branch, const std::string& tip);
base::Error checkBundlePack(const base::Context& ctx, const std::string& repo_dir, const std::string& bundle);
// The same; with adopt, a pack that passed joins repo_dir's object store
// (nothing else of it: no ref), so that the fetch of the same bundle
// finds its objects present.
base::Error checkBundlePackAdopting(const base::Context& ctx, const std::string& repo_dir, const std::string& bundle,
                                    bool adopt);

// The whole receiving side for the pipeline of row.
base::Result<bundleFetchResult> fetchDraftBundle(const base::Context& ctx, const Client& c, const std::string& row,
                                                 const std::string& repo_dir);

// Records cause as bundle-invalid.txt on the pipeline's review task (else
// its parent, else row); the task it went to.
base::Result<std::string> markBundleInvalid(const base::Context& ctx, const Client& c, const std::string& row,
                                            const base::Error& cause);

base::Result<> CmdBundle(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
