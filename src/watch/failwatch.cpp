/*
 * Turns the store's failed tasks into escalation messages, one per task and cause.
 * pendingEscalations builds the keyed list, State::Select reduces it to keys not yet seen, and
 * Tick sends those, takes back the keys whose send failed and saves the rest.
 * SuppressRecordedFailuresOnce uses the same list to mark a backlog without sending. It has to
 * come before Run, because a tick would send that backlog and its save would create the file that
 * turns the suppression into a no-op.
 */
#include "watch/failwatch.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "watch/failwatch_internal.h"
#include "wire/failure.h"
#include "wire/messages.h"

namespace zk::watch {

using base::Errorf;
using base::Logf;

Result<pendingSet> pendingEscalations(const base::Context& ctx, FailWatchStore& st) {
  auto failed = st.FailedTasks(ctx);
  if (!failed) return base::Fail(Errorf("list failed tasks: %w", failed.error()));
  pendingSet out;
  for (const auto& t : *failed) {
    wire::FailureCause c = wire::Classify(t.ResultRef);
    if (c.Kind != wire::FailureKind::Operational) continue;
    std::string key = t.ID + ":" + c.Cause;
    out.Items.push_back(Item{key, base::Sprintf("task %s failed operationally: %s", t.ID, c.Cause)});
    // key is moved only now, since the Item above needed its own copy. A task listed twice with
    // one cause gives two Items but a single ByKey entry, and Select later lets just the first
    // Item through.
    out.ByKey[std::move(key)] = escalation{t.ID, c.Cause};
  }
  out.Failed = std::move(*failed);
  return out;
}

Result<FailWatch> NewFailWatch(FailWatchStore& st, std::string path) {
  auto state = Load(path);
  if (!state) return base::Fail(Errorf("failwatch load state: %w", state.error()));
  return FailWatch(st, std::move(*state), std::move(path));
}

Result<int64_t> FailWatch::SuppressRecordedFailuresOnce(const base::Context& ctx) {
  struct stat sb {};
  if (::stat(path_.c_str(), &sb) == 0) return 0;
  // Only a missing file counts as a first start. Taking a permission error for one would mark
  // recorded failures as seen without sending them.
  if (errno != ENOENT) {
    return base::Fail(Errorf("failwatch: cannot tell whether a seen-set exists at %s: %w", path_,
                             base::MakePathError("stat", path_, errno)));
  }
  auto pending = pendingEscalations(ctx, st_);
  if (!pending) return base::Fail(pending.error());
  const auto marked = static_cast<int64_t>(state_.Select(pending->Items).size());
  // Saves even when nothing was marked, so the next start finds the file and returns 0 at once.
  if (auto saved = state_.Save(path_); !saved) {
    return base::Fail(
        Errorf("failwatch: persist the escalation boundary (%d recorded failure(s)): %w", marked, saved.error()));
  }
  return marked;
}

base::Result<> FailWatch::Run(const base::Context& ctx, base::Context::Clock::duration interval) {
  return base::RunLoop(ctx, interval, "failwatch tick", [this](const base::Context& c) { return Tick(c); });
}

base::Result<> FailWatch::Tick(const base::Context& ctx) {
  auto pending = pendingEscalations(ctx, st_);
  if (!pending) return base::Fail(pending.error());
  const std::vector<Item> fresh = state_.Select(pending->Items);

  std::map<std::string, std::string> project_of;  // the first listed task of each id
  for (const auto& t : pending->Failed) project_of.try_emplace(t.ID, t.Project);
  wire::EscalationSender& sender = wire::IsNilSender(sender_) ? st_ : *sender_;

  std::vector<Error> errs;
  std::vector<std::string> undelivered;
  int64_t delivered = 0;
  for (const auto& item : fresh) {
    // Cannot miss: Select returns items out of pending->Items, and each of those got its ByKey
    // entry under the same key.
    const escalation& e = pending->ByKey.at(item.Key);
    const std::string& project = project_of[e.TaskID];
    if (project.empty()) {
      Logf(
          "failwatch: task %s failed operationally (%s) but has no project to escalate to; not delivered, will "
          "retry",
          e.TaskID, e.Cause);
      errs.push_back(Errorf("escalate task %s (%s): no project to address", e.TaskID, e.Cause));
      undelivered.push_back(item.Key);
      continue;
    }
    wire::Message msg;
    msg.Project = project;
    msg.Sender = wire::kSenderFailwatch;
    msg.Recipient = wire::kAddressLead;
    msg.Kind = "escalation";
    msg.Body = base::Sprintf("Operational failure on task %s: %s\n\n%s", e.TaskID, e.Cause,
                             wire::SystemSenderNote(wire::kSenderFailwatch));
    auto sent = sender.SendMessage(ctx, msg);
    if (!sent) {
      Logf("failwatch: send escalation for %s: %v", e.TaskID, sent.error());
      errs.push_back(Errorf("escalate task %s (%s): %w", e.TaskID, e.Cause, sent.error()));
      undelivered.push_back(item.Key);
      continue;
    }
    ++delivered;
  }
  // Not seen after all: the next tick tries them anew.
  for (const auto& key : undelivered) state_.Seen.erase(key);

  // Comes after the erase, so a failed send is not written as seen. With two fresh items and one
  // failed send, the file gets the delivered key and the returned error counts 1 undelivered. With
  // nothing delivered there is no new key to keep.
  if (delivered > 0) {
    if (auto saved = state_.Save(path_); !saved) {
      Logf("failwatch: save state after sending %d escalation(s): %v", delivered, saved.error());
      errs.push_back(Errorf("save watch state: %w", saved.error()));
    }
  }
  if (errs.empty()) return {};
  return base::Fail(
      Errorf("failwatch: %d escalation(s) undelivered: %w", undelivered.size(), base::Join(std::move(errs))));
}

}  // namespace zk::watch
