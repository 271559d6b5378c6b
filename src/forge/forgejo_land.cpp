// The Forgejo land: nothing to merge, a squash already landed, open (or
// reuse) the pull request, merge it pinned to the reviewed commit, check on
// the forge that the merge took.
#include "base/format.h"
#include "base/text.h"
#include "forge/forgejo_internal.h"

namespace zk::forge {

namespace {

namespace json = base::json;

struct branchCommit {
  std::string ID;
};
template <class Io>
void JSONFields(Io& io, branchCommit& c) {
  io.Field("id", c.ID);
}

// The part of a branch answer that branchHeadSHA needs: the id of the commit at the branch's tip.
struct branchAnswer {
  branchCommit Commit;
};
template <class Io>
void JSONFields(Io& io, branchAnswer& b) {
  io.Field("commit", b.Commit);
}

// Decodes just the count of a compare answer. An absent count stays empty, so commitsAhead cannot
// mistake it for 0, which would mean that there is nothing to merge.
struct compareTotalAnswer {
  std::optional<int64_t> TotalCommits;
};
template <class Io>
void JSONFields(Io& io, compareTotalAnswer& c) {
  io.Field("total_commits", c.TotalCommits);
}

constexpr int kPrPageSize = 50;
// Caps each pull-request search at 20 pages of 50, that is 1000 entries.
constexpr int kPrMaxPages = 20;

// One page of a pull-request list; the status text names the list.
template <class Entry>
Result<std::vector<Entry>> prPage(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                  std::string_view state, int page, std::string_view list, std::string_view decode) {
  auto req = forgejoRequest(
      api, "GET", api.Root + "/pulls?" + base::Sprintf("state=%s&limit=%d&page=%d", state, kPrPageSize, page));
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, client, *req);
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, base::Sprintf("forgejo list %s prs", list), {200}); !ok)
    return base::Fail(ok.error());
  std::vector<Entry> entries;
  if (auto r = decodeBody(*resp, entries); !r) {
    // The decode argument is text put before the cause. The open list passes "decode: " and the
    // closed list passes nothing, so the two messages differ in that prefix.
    return base::Fail(base::Errorf("forgejo list %s prs: %s%w", list, decode, r.error()));
  }
  return entries;
}

// Finds the first closed pull request from branch into base that was really merged. Having none is
// a valid empty result and not an error, which lets priorSquash tell "never squashed" from "could
// not find out".
Result<std::optional<pullRequest>> findMergedPR(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                                std::string_view branch, std::string_view base) {
  for (int page = 1; page <= kPrMaxPages; ++page) {
    auto entries = prPage<pullRequest>(ctx, client, api, "closed", page, "closed", "");
    if (!entries) return base::Fail(entries.error());
    for (const auto& pr : *entries) {
      // The closed list also holds requests that were closed without a merge, so the Merged flag
      // is needed beside the two branch names.
      if (pr.Merged && pr.Head.Ref == branch && pr.Base.Ref == base) return std::optional<pullRequest>(pr);
    }
    if (entries->size() < kPrPageSize) break;
  }
  return std::optional<pullRequest>();
}

// Resolves the tip of the branch as the forge sees it. priorSquash needs it when the caller pinned
// no commit.
Result<std::string> branchHeadSHA(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                  std::string_view branch) {
  auto req = forgejoRequest(api, "GET", api.Root + "/branches/" + base::PathEscape(branch));
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, client, *req);
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, base::Sprintf("forgejo branch %s", branch), {200}); !ok)
    return base::Fail(ok.error());
  branchAnswer answer;
  if (auto r = decodeBody(*resp, answer); !r)
    return base::Fail(base::Errorf("forgejo branch %s: %w", branch, r.error()));
  // Lenient decoding leaves the id empty when the answer lacks it. Failing here keeps an empty tip
  // out of the comparison with the recorded landed heads.
  if (answer.Commit.ID.empty()) {
    return base::Fail(base::Errorf("forgejo branch %s: the response carries no commit id", branch));
  }
  return answer.Commit.ID;
}

// What one read of a pull request showed. The other fields mean something when Answered is true;
// otherwise they hold their defaults, and Merged being false says nothing.
struct mergedState {
  bool Answered = false;  // a 200 with a readable body
  bool Merged = false;
  std::string MergeCommit;
  std::string Head;
};

// Gives three outcomes: an error when the request could not be built or sent, a state with
// Answered false for another status or an unreadable body, and a filled state. Both callers depend
// on this split, because an unreadable answer must not count as "not merged".
Result<mergedState> prMergedState(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                  int64_t number) {
  auto req = forgejoRequest(api, "GET", api.Root + base::Sprintf("/pulls/%d", number));
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, client, *req);
  if (!resp) return base::Fail(resp.error());
  pullRequest pr;
  if (resp->Status != 200 || !decodeBody(*resp, pr)) return mergedState{};
  return mergedState{true, pr.Merged, pr.MergeCommitSHA, pr.Head.SHA};
}

// The compare's count of commits on branch that base lacks; none when the
// answer says nothing readable.
std::optional<int64_t> commitsAhead(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                    const std::string& compare_url) {
  auto req = forgejoRequest(api, "GET", compare_url);
  if (!req) return std::nullopt;
  auto resp = doAPI(ctx, client, *req);
  compareTotalAnswer answer;
  // Each failure becomes "no number" on purpose. MergeBranch acts on exactly 0 and verifyMerge on
  // a count above 0, so an unknown count triggers neither.
  if (!resp || resp->Status != 200 || !decodeBody(*resp, answer)) return std::nullopt;
  return answer.TotalCommits;
}

// After a merge call lost in transport: re-reads the pull request on a
// context of its own, so that the re-reads run even when the caller gave up,
// still held to the caller's egress rule.
Result<> confirmMergeAfterTransportError(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                         int64_t number, std::string_view branch, std::string_view base,
                                         std::string_view pin, const Error& transport) {
  const auto window = landSettings().confirmWindow;
  const auto interval = landSettings().confirmInterval;
  // WithoutCancel drops the caller's cancellation and WithTimeout sets a new limit, so the window
  // runs in full, 12 s by default, even if the caller's own deadline caused the transport failure.
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), window);
  const auto deadline = *wctx.Deadline();
  const bool pinned = !pin.empty();
  // Holds the finding of the latest re-read; the final error quotes it, so the reader learns the
  // last known state.
  std::string note;
  int rereads = 0;
  while (true) {
    auto state = prMergedState(wctx, client, api, number);
    // A read the window's end cut short says nothing; the last one that
    // finished says more.
    if (!state && rereads > 0 && wctx.Err()) break;
    if (!state) {
      note = base::Sprintf("the re-read of pull request #%d failed too: %v", number, state.error());
    } else if (!state->Answered) {
      note = base::Sprintf("the forge did not return a readable state for pull request #%d", number);
    } else if (!state->Merged) {
      // Not final: the forge may still be working on the merge it received, so the loop waits and
      // reads again.
      note = base::Sprintf("pull request #%d reads OPEN (not merged)", number);
    } else if (pinned && state->Head.empty()) {
      // With a pin, MERGED alone is not enough. Without a head commit to compare, the loop goes
      // on, in case a later read reports one.
      note = base::Sprintf(
          "pull request #%d reads MERGED but the forge reports no head commit for it, so the merge cannot be shown "
          "to be the reviewed one",
          number);
    } else if (pinned && !base::EqualFold(state->Head, pin)) {
      // Merged at another commit than the pinned one is final, so there is no further wait. The
      // error carries both commits and the merge commit, so that someone can look at what landed.
      cancel();
      return base::Fail(base::Errorf(
          "forgejo merge: the merge POST for %s into %s failed in transport, so its outcome was unknown: %w; "
          "re-reading pull request #%d shows it MERGED at a DIFFERENT commit: this land pinned the reviewed commit "
          "%s, the pull request's head is %s, and the merge commit is %s. Nothing is reported as landed, because "
          "what landed is not what was reviewed",
          branch, base, transport, number, pin, state->Head, state->MergeCommit));
    } else {
      // Success: the request is merged and its head equals the pin ignoring case, or no pin was
      // given and the merged state is enough.
      cancel();
      return {};
    }
    ++rereads;
    // Stops when the next read would start after the deadline, or when the sleep is cut short.
    // With the defaults of 12 s and 2 s, a read that ends 10.5 s into the window is the last,
    // since 12.5 exceeds 12.
    if (base::Context::Clock::now() + interval > deadline || !base::SleepFor(wctx, interval)) break;
  }
  cancel();
  // No re-read settled the outcome. The result is an error that says so, and it wraps the
  // transport failure that started the re-reads.
  return base::Fail(base::Errorf(
      "forgejo merge: the merge POST for %s into %s failed in transport, so its outcome was unknown: %w; after %d "
      "re-read(s) over %s, %s. Nothing is reported as landed",
      branch, base, transport, rereads, window, note));
}

}  // namespace

// Matches on both branch names, because one branch can have open requests into several bases.
// openPullRequest calls it after a 409 to find the request that stood in the way.
Result<std::optional<forgejoOpenPR>> findOpenPR(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                                std::string_view branch, std::string_view base) {
  for (int page = 1; page <= kPrMaxPages; ++page) {
    auto entries = prPage<pullRequest>(ctx, client, api, "open", page, "open", "decode: ");
    if (!entries) return base::Fail(entries.error());
    for (const auto& pr : *entries) {
      if (pr.Head.Ref == branch && pr.Base.Ref == base) {
        return std::optional<forgejoOpenPR>(forgejoOpenPR{pr.Number, pr.HTMLURL, pr.Title});
      }
    }
    if (entries->size() < kPrPageSize) break;
  }
  return std::optional<forgejoOpenPR>();
}

namespace {

// A squash of this branch that already landed decides the land on its own;
// none: go on. A lookup that fails refuses rather than risk a second merge.
std::optional<Result<std::string>> priorSquash(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                               std::string_view base, std::string_view branch, const std::string& pin,
                                               const LandedSHAs& landed) {
  const bool pinned = !pin.empty();
  auto merged = findMergedPR(ctx, client, api, branch, base);
  // An error here must not be treated as "no earlier squash": the land would go on and could merge
  // the same work a second time.
  if (!merged) {
    return base::Fail(base::Errorf(
        "forgejo: refusing to land %s into %s — the prior-squash lookup failed, so whether this squash already "
        "landed cannot be answered, and guessing risks a second merge: %w",
        branch, base, merged.error()));
  }
  // No merged request from this branch into base, so there is nothing to decide and MergeBranch
  // carries on.
  if (!*merged) return std::nullopt;
  std::string tip = pin;
  // The tip is what gets compared with the landed heads. A pin already names it; without one the
  // forge is asked for the branch's current head, and a failure to learn it refuses the land.
  if (!pinned) {
    auto head = branchHeadSHA(ctx, client, api, branch);
    if (!head) {
      return base::Fail(base::Errorf(
          "forgejo: refusing to land %s into %s — a squash of this branch already landed and its current head "
          "could not be resolved, so whether THIS tip is that squash cannot be answered: %w",
          branch, base, head.error()));
    }
    tip = *head;
  }
  // The request number and merge commit are passed along beside the tip; the verdict itself,
  // success or refusal, comes from comparing tip with landed.
  return decideSquashReland("forgejo", branch, base, tip, base::Sprintf("pr #%d", (*merged)->Number),
                            (*merged)->MergeCommitSHA, landed, pinned);
}

// Opens the pull request, or reuses the open one when its title is the one
// the merge commit must carry.
Result<forgejoOpenPR> openPullRequest(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                      std::string_view base, std::string_view branch, std::string_view title) {
  // Tries to create first and searches the open list only on a conflict, so the usual land needs
  // one call here instead of up to 20 pages.
  auto payload = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("base", std::string(base)).Field("head", std::string(branch)).Field("title", std::string(title));
  });
  auto create = forgejoRequest(api, "POST", api.Root + "/pulls", payload.value_or(""));
  if (!create) return base::Fail(base::Errorf("forgejo create pr: %w", create.error()));
  auto created = doAPI(ctx, client, *create);
  if (!created) return base::Fail(base::Errorf("forgejo create pr: %w", created.error()));
  auto made = expectStatus(*created, "forgejo create pr", {201});
  if (made) {
    pullRequest pr;
    if (auto r = decodeBody(*created, pr); !r) return base::Fail(base::Errorf("forgejo create pr: %w", r.error()));
    return forgejoOpenPR{pr.Number, pr.HTMLURL, pr.Title};
  }
  // Any status other than 201 and 409 is a plain refusal, and the message built by expectStatus is
  // returned as it is.
  if (created->Status != 409) return base::Fail(made.error());
  // 409: a pull request of this branch is open already.
  auto open = findOpenPR(ctx, client, api, branch, base);
  if (!open) return base::Fail(base::Errorf("forgejo create pr: %w", open.error()));
  // The forge reported a conflict but the search found no matching open request, so the 409 answer
  // is the best explanation to return.
  if (!*open) return base::Fail(made.error());
  const forgejoOpenPR& pr = **open;
  // The merge commit takes the pull request's own title.
  if (!title.empty() && !pr.Title.empty() && pr.Title != title) {
    return base::Fail(base::Errorf(
        "forgejo create pr: an open pull request already exists for %s into %s and its title is not the one "
        "required: pr #%d is titled %q, the required merge title is %q. Nothing was merged. The merge commit would "
        "take the PR's own title, so landing it would publish that title instead. Close or retitle pr #%d, or land "
        "a branch with no open pull request",
        branch, base, pr.Number, pr.Title, title, pr.Number));
  }
  return pr;
}

// Merges, pinned to the reviewed commit; after a transport error the pull
// request is read again to learn whether the merge took.
Result<> mergePullRequest(const Context& ctx, const httpc::Client& client, const forgejoAPI& api, int64_t number,
                          std::string_view base, std::string_view branch, bool squash, const std::string& pin) {
  // Do selects the merge style. head_commit_id asks the forge to merge only while the request's
  // head is still that commit, so a push made after the review is not merged along with it.
  // Without a pin the key is left out.
  auto merge_payload = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("Do", std::string(squash ? "squash" : "merge"));
    if (!pin.empty()) o.Field("head_commit_id", pin);
  });
  auto merge =
      forgejoRequest(api, "POST", api.Root + base::Sprintf("/pulls/%d/merge", number), merge_payload.value_or(""));
  if (!merge) return base::Fail(base::Errorf("forgejo merge: %w", merge.error()));
  auto merged = doAPI(ctx, client, *merge);
  if (!merged) {
    // A refused redirect reached no merge endpoint: nothing to re-read.
    if (base::As<redirectRefusedError>(merged.error()))
      return base::Fail(base::Errorf("forgejo merge: %w", merged.error()));
    // The connection failed, but the forge may have received the merge, so sending it again or
    // reporting plain failure could both be wrong. If the re-reads show the expected merge, this
    // counts as success and the code falls through to the end.
    if (auto r = confirmMergeAfterTransportError(ctx, client, api, number, branch, base, pin, merged.error()); !r) {
      return base::Fail(r.error());
    }
  } else if (auto ok = expectStatus(*merged, "forgejo merge", {200, 201}); !ok) {
    return base::Fail(ok.error());
  }
  return {};
}

// Verifies the merge took; an unreadable answer is no information and lets
// the result stand.
Result<std::string> verifyMerge(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                const std::string& compare, const forgejoOpenPR& pr, std::string_view base,
                                std::string_view branch, bool squash) {
  // The two styles need different proof. A squash puts one new commit on base, so the branch's own
  // commits stay missing there: a branch 3 commits ahead is still 3 ahead afterwards. The pull
  // request's merged flag is read instead.
  if (squash) {
    auto state = prMergedState(ctx, client, api, pr.Number);
    if (state && state->Answered) {
      if (!state->Merged) {
        return base::Fail(base::Errorf(
            "forgejo merge: merge reported success but pull request #%d for %s into %s is not merged; the squash "
            "did not take",
            pr.Number, branch, base));
      }
      // Names the squash commit when the forge reports it; otherwise the bare request address is
      // returned below.
      if (!state->MergeCommit.empty()) return pr.HTMLURL + " (squashed as " + state->MergeCommit + ")";
    }
    return pr.HTMLURL;
  }
  // After a plain merge, base contains the branch's commits, so the count must have dropped to 0.
  // A remainder such as 2 shows that the merge did not take.
  if (auto ahead = commitsAhead(ctx, client, api, compare); ahead && *ahead > 0) {
    return base::Fail(base::Errorf(
        "forgejo merge: merge reported success but %s is still %d commits ahead of %s; the merge did not take", branch,
        *ahead, base));
  }
  return pr.HTMLURL;
}

}  // namespace

// Runs the land in a fixed order: check that there is something to merge, look for an earlier
// squash, open or reuse the request, merge it, verify. The first two steps change nothing on the
// forge, and each can end the land before a pull request is created. A failure after
// openPullRequest leaves the request open, and a later attempt finds it through the 409 path.
Result<std::string> forgejo::MergeBranch(const Context& ctx, const Config& cfg, std::string_view base,
                                         std::string_view branch, std::string_view title, bool squash,
                                         const ExpectedHead& expected, const LandedSHAs& landed) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  // One client with the land's own timeout serves every step, in place of apiClient, so the tests
  // can shorten it through the land settings.
  const httpc::Client client(httpc::Options{.Timeout = landSettings().mergeTimeout});
  // Built once and used twice: for the count before the merge and, on a plain merge, for the check
  // after it.
  const std::string compare = forgejoCompareURL(*api, base, branch);
  // Commit ids are compared ignoring case and sent in lower case.
  const std::string pin = base::ToLower(expected.SHA);

  // Exactly 0 commits ahead is a success with nothing to do. An unknown count goes on, since the
  // later steps report their own errors.
  if (auto ahead = commitsAhead(ctx, client, *api, compare); ahead && *ahead == 0) {
    return "already merged into " + std::string(base) + "; nothing to do";
  }
  if (squash) {
    // Needed for squashes because the count above does not drop to 0 after one, so a branch that
    // already landed would look unmerged and be squashed again.
    if (auto decided = priorSquash(ctx, client, *api, base, branch, pin, landed)) return *decided;
  }
  auto pr = openPullRequest(ctx, client, *api, base, branch, title);
  if (!pr) return base::Fail(pr.error());
  if (auto ok = mergePullRequest(ctx, client, *api, pr->Number, base, branch, squash, pin); !ok) {
    return base::Fail(ok.error());
  }
  return verifyMerge(ctx, client, *api, compare, *pr, base, branch, squash);
}

}  // namespace zk::forge
