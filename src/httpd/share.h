// A bounded resource that many hold a part of for a while (connections,
// request and answer bytes, handlers waiting on a body; above the core,
// event streams, uploads and gateway calls): each owner holds at most its
// share, the group it belongs to at most the group's, and the last part of
// the whole is kept for a quiet taker, so that owners filling their shares
// side by side still leave room for one that holds little.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zk::httpd {

// Whom a part counts against: an owner (a client address, a caller) and
// the wider group around it (an IPv4 /24 or IPv6 /56, a tenant). An empty
// name has no share of its own and is always quiet.
struct ShareKey {
  std::string Owner;
  std::string Group;
};

inline constexpr std::uint64_t kNoShare = UINT64_MAX;

struct ShareLimits {
  std::uint64_t Total = 0;
  std::uint64_t PerOwner = kNoShare;
  std::uint64_t PerGroup = kNoShare;
  // The last Kept of the Total go only to a quiet taker: one the caller
  // vouches for, whose owner holds at most QuietOwner and whose group at
  // most QuietGroup once it has taken them.
  std::uint64_t Kept = 0;
  std::uint64_t QuietOwner = kNoShare;
  std::uint64_t QuietGroup = kNoShare;
  // An owner holding none yet is quiet whatever its group holds: where a
  // group is a network, and what its neighbours hold is none of its doing.
  bool NewOwnerQuiet = false;
};

// Taken, or why not: the owner's share is full, the group's is (or the
// group is not quiet and only the kept part is left), or the whole is (or
// only the kept part is left, and the taker is not quiet).
enum class ShareVerdict { Taken, OwnerFull, GroupFull, Full };

// The status a refusal is answered with: 429 when the taker's own share, or
// its group's, is full (one of its own must end first), 503 when the whole
// is.
int RefusalStatus(ShareVerdict verdict);

class Share {
 public:
  explicit Share(ShareLimits limits) : limits_(limits) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Takes n for who, taking nothing unless Taken.
  ShareVerdict Take(const ShareKey& who, std::uint64_t n, bool known = true);
  // Takes n for who beyond its owner's and group's shares while its owner
  // holds no more than own (what the one asking already holds): a single
  // part larger than a share (a long answer), judged against the whole
  // and its kept part only.
  ShareVerdict TakeAlone(const ShareKey& who, std::uint64_t n, std::uint64_t own, bool known = true);
  // Takes n for who in the place of what was just given back to make room
  // for it: the shares and the whole are judged, the kept part is not.
  ShareVerdict TakeFreed(const ShareKey& who, std::uint64_t n);
  // Gives back what Take took; more than the owner holds is ignored.
  void Give(const ShareKey& who, std::uint64_t n);

  std::uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  struct Holding {
    std::uint64_t Owner = 0;
    std::uint64_t Group = 0;
  };
  Holding Holds(const ShareKey& who) const;
  ShareLimits Limits() const;
  // Sets new limits before anything is taken.
  void SetLimits(ShareLimits limits);

 private:
  ShareVerdict take(const ShareKey& who, std::uint64_t n, bool known, bool kept_too, std::uint64_t alone = kNoShare);

  ShareLimits limits_;
  mutable std::mutex mu_;  // guards limits_, by_owner_, by_group_ and the changes of held_
  std::unordered_map<std::string, std::uint64_t> by_owner_;
  std::unordered_map<std::string, std::uint64_t> by_group_;
  std::atomic<std::uint64_t> held_{0};
};

// What one holder holds of a share, given back by itself when let go. The
// share must outlive it.
class SharePlace {
 public:
  SharePlace() = default;
  ~SharePlace() { Release(); }
  SharePlace(SharePlace&& o) noexcept { *this = std::move(o); }
  SharePlace& operator=(SharePlace&& o) noexcept;
  SharePlace(const SharePlace&) = delete;
  SharePlace& operator=(const SharePlace&) = delete;

  // Whether it is bound to a share (holding n, 0 included).
  explicit operator bool() const { return share_ != nullptr; }
  // Makes what this holds n, of share for who, taking or giving back the
  // difference as it grows or shrinks (an empty place is bound to them).
  // Anything but Taken leaves it holding what it held, and an empty one
  // unbound.
  // alone: n may pass the owner's share while the owner holds nothing
  // beside this place (Share::TakeAlone).
  ShareVerdict Hold(Share& share, const ShareKey& who, std::uint64_t n, bool known = true, bool alone = false);
  std::uint64_t Holds() const { return n_; }
  void Release();

 private:
  Share* share_ = nullptr;
  ShareKey who_;
  std::uint64_t n_ = 0;
};

}  // namespace zk::httpd
