/*
 * Counts what is held of a bounded resource per owner, per group and in whole, and decides under
 * one lock whether more may be taken. The public takes differ only in what they hand to take,
 * which makes its tests before it changes a sum. Give needs the key that was taken with, or the
 * sums drift apart. SharePlace does this for one holder, remembering share, key and amount until
 * Release or destruction gives them back.
 */
#include "httpd/share.h"

#include <algorithm>
#include <utility>

namespace zk::httpd {

namespace {

std::uint64_t heldBy(const std::unordered_map<std::string, std::uint64_t>& held, const std::string& who) {
  if (who.empty()) return 0;
  auto it = held.find(who);
  return it == held.end() ? 0 : it->second;
}

// Whether holds and n more stay within limit, without overflowing.
bool within(std::uint64_t holds, std::uint64_t n, std::uint64_t limit) { return n <= limit && holds <= limit - n; }

void add(std::unordered_map<std::string, std::uint64_t>& held, const std::string& who, std::uint64_t n) {
  if (!who.empty()) held[who] += n;
}

void giveBack(std::unordered_map<std::string, std::uint64_t>& held, const std::string& who, std::uint64_t n) {
  if (who.empty()) return;
  auto it = held.find(who);
  if (it == held.end()) return;
  // Clipping keeps the unsigned sum from wrapping below zero. A name at zero is dropped, and
  // heldBy still reads it as 0.
  if ((it->second -= std::min(n, it->second)) == 0) held.erase(it);
}

}  // namespace

int RefusalStatus(ShareVerdict verdict) { return verdict == ShareVerdict::Full ? 503 : 429; }

ShareVerdict Share::Take(const ShareKey& who, std::uint64_t n, bool known) { return take(who, n, known, true); }

ShareVerdict Share::TakeFreed(const ShareKey& who, std::uint64_t n) { return take(who, n, true, false); }

ShareVerdict Share::TakeAlone(const ShareKey& who, std::uint64_t n, std::uint64_t own, bool known) {
  return take(who, n, known, true, own);
}

ShareVerdict Share::take(const ShareKey& who, std::uint64_t n, bool known, bool kept_too, std::uint64_t alone) {
  std::lock_guard lock(mu_);
  const std::uint64_t owner = heldBy(by_owner_, who.Owner);
  const std::uint64_t group = heldBy(by_group_, who.Group);
  // Both share tests are lifted only while the owner holds nothing beside the asker: with alone
  // 10, an owner at 10 passes, and one at 15 is judged as usual.
  const bool beyond = alone != kNoShare && owner <= alone;
  if (!beyond && !who.Owner.empty() && !within(owner, n, limits_.PerOwner)) return ShareVerdict::OwnerFull;
  if (!beyond && !who.Group.empty() && !within(group, n, limits_.PerGroup)) return ShareVerdict::GroupFull;
  const std::uint64_t held = held_.load(std::memory_order_relaxed);
  // This also keeps the subtraction below from wrapping. With Total 12, Kept 4 and 7 held, taking
  // 1 leaves 4 and needs no quiet taker; taking 2 leaves 3 and does.
  if (!within(held, n, limits_.Total)) return ShareVerdict::Full;
  // The one test of quiet, wherever a part is kept.
  if (kept_too && limits_.Total - held - n < limits_.Kept) {
    if (!known) return ShareVerdict::Full;
    const bool newcomer = limits_.NewOwnerQuiet && !who.Owner.empty() && owner == 0 && within(0, n, limits_.QuietOwner);
    if (!newcomer && !who.Group.empty() && !within(group, n, limits_.QuietGroup)) return ShareVerdict::GroupFull;
    if (!newcomer && !who.Owner.empty() && !within(owner, n, limits_.QuietOwner)) return ShareVerdict::Full;
  }
  add(by_owner_, who.Owner, n);
  add(by_group_, who.Group, n);
  // Writers hold mu_, so a separate load and store lose no update; the atomic is for Held, which
  // reads without the lock.
  held_.store(held + n, std::memory_order_relaxed);
  return ShareVerdict::Taken;
}

void Share::Give(const ShareKey& who, std::uint64_t n) {
  std::lock_guard lock(mu_);
  // An owner gives back no more than it holds; without one, no more than
  // its group, or the whole, holds.
  if (!who.Owner.empty()) {
    n = std::min(n, heldBy(by_owner_, who.Owner));
  } else if (!who.Group.empty()) {
    n = std::min(n, heldBy(by_group_, who.Group));
  }
  n = std::min(n, held_.load(std::memory_order_relaxed));
  if (n == 0) return;
  giveBack(by_owner_, who.Owner, n);
  giveBack(by_group_, who.Group, n);
  held_.store(held_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

Share::Holding Share::Holds(const ShareKey& who) const {
  std::lock_guard lock(mu_);
  return {heldBy(by_owner_, who.Owner), heldBy(by_group_, who.Group)};
}

ShareLimits Share::Limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void Share::SetLimits(ShareLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

SharePlace& SharePlace::operator=(SharePlace&& o) noexcept {
  if (this == &o) return *this;
  // What this place held goes back before it is overwritten; emptying the source then leaves one
  // place to give the moved part back.
  Release();
  share_ = std::exchange(o.share_, nullptr);
  who_ = std::move(o.who_);
  n_ = std::exchange(o.n_, 0);
  return *this;
}

ShareVerdict SharePlace::Hold(Share& share, const ShareKey& who, std::uint64_t n, bool known, bool alone) {
  // A change of share or key gives the old part back before the new take is judged, so a refusal
  // then leaves the place empty.
  if (share_ && (share_ != &share || who_.Owner != who.Owner || who_.Group != who.Group)) Release();
  const bool bound = share_ != nullptr;
  if (n > n_) {
    const ShareVerdict v = alone ? share.TakeAlone(who, n - n_, n_, known) : share.Take(who, n - n_, known);
    if (v != ShareVerdict::Taken) return v;
  } else if (n < n_) {
    share.Give(who, n_ - n);
  }
  if (!bound) {
    share_ = &share;
    who_ = who;
  }
  n_ = n;
  return ShareVerdict::Taken;
}

void SharePlace::Release() {
  if (!share_) return;
  if (n_ > 0) share_->Give(who_, n_);
  share_ = nullptr;
  n_ = 0;
}

}  // namespace zk::httpd
