// The containment's package-only pieces, visible to its tests (and to the
// tests of what is built on it); the executor uses the public face alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "contain/disk_usage.h"

namespace zk::contain {

// Whether commands are confined with namespaces in this process: probed once.
struct namespaceState {
  bool on = false;
  bool userNamespace = false;  // sandboxes get a user namespace
  std::string bwrap;           // the program, when on
  Error why;                   // why not, when off
  Error noUserNamespace;       // why root goes without a user namespace
  // For root: the program and arguments that run what follows them as
  // kCommandUID (setpriv, started by bubblewrap with only the two
  // capabilities it needs); empty when root's commands stay root.
  std::vector<std::string> dropRoot;
  Error rootStays;  // why they stay root
  // bubblewrap takes --json-status-fd: whether it started the command
  // can be told from a setup failure.
  bool jsonStatus = false;
};
namespaceState namespaces();
// Tests turn namespaces off (with the reason given) or back to the probe's
// answer (nullopt).
void overrideNamespacesForTest(std::optional<Error> off);

// Whether path lies in a folder of masks or is a file of them.
bool masked(const std::vector<Masked>& masks, const std::string& path);
// GOPATH=<entry>, GOMODCACHE=<dir>, GOCACHE=<dir> as env names them.
std::vector<std::string> GoFolders(const std::vector<std::string>& env);
// The masks of a view, appended to launch: each masked path that one of
// shown (folders bound whole) shows, covered, with the way to each of own
// inside it made first; launch.Masks gets the paths covered.
void addMasks(const View& view, Launch& launch, const std::vector<std::string>& shown,
              const std::vector<std::string>& own, SandboxReach& reach);
// The namespaces every sandbox gets, with every capability dropped (root
// that drops to kCommandUID keeps what the drop needs).
std::vector<std::string> namespaceFlags(bool user_namespace, bool drop_root);
// The root is bubblewrap's own, empty; of the host only the system's
// folders (a link among them stays a link), then a new /dev and /proc and
// the bounded /tmp.
std::vector<Mount> baseMounts(bool drop_root);
// What the host is made ready with before a launch is final: the builder
// itself only reads the host.
struct hostPrep {
  // Handed to the commands' user whole (a worktree, a check's folder),
  // unless the top is theirs already.
  std::vector<std::string> giveTrees;
  // Made when missing (0700) and handed over at the top only: what is
  // inside was made by the commands (a build cache), so nothing an earlier
  // command left there can make the hand-over fail.
  std::vector<std::string> giveTops;
  // The private home, made (or checked) with a .gitconfig of this identity.
  std::string privateHome, gitName, gitEmail;
};
// What one launch is built from: the seat's view and what its kind adds.
struct launchPlan {
  LaunchKind kind = LaunchKind::Command;
  std::shared_ptr<const View> view;
  bool unshareNet = false;
  bool goFolders = false;  // the view's Go folders shown too
  // Shown read-only besides the view's folders (a check's toolchain,
  // module cache and repository): each must lie in what the view scanned.
  std::vector<std::string> shown;
  // Bound after the masks, in this order.
  std::vector<Bind> given;
  // Covered read-only, over everything else.
  std::vector<std::string> hidden;
  std::string dir;
  std::vector<std::string> inner;
  hostPrep prep;
  // Made by the prepare step for this launch alone, which the builder only
  // names: the sanitised copies of the system's git configuration over the
  // files they stand for, and their folder, gone with the launch.
  std::vector<Bind> systemCopies;
  std::shared_ptr<const std::string> systemCopiesHeld;
  bool prepared = false;
};
// Does what plan.prep asks of the host and makes the plan's copies of the
// system's git configuration, afresh: the file may have changed since the
// view was made. A plan it did not prepare is never built.
Result<> prepareHost(launchPlan& plan);
// What a plan shows or gives besides the view's folders, by clean path.
std::vector<std::string> shownOrGiven(const launchPlan& plan);
// The one builder of every launch: the namespaces (the network's too when
// plan.unshareNet), the system's folders, /dev, /proc, /tmp, /run and the
// view's runtime directory and agent socket covered, the shown folders
// and the masks over what they show, what the plan gives, the view's
// copies, and what it hides, in that order. Refused without a view or
// without namespaces.
Result<Launch> buildLaunch(const namespaceState& ns, const launchPlan& plan);
// A command's plan (the run tool's, a verification, a hand-back step):
// its workspace, private home at HOME, binds and build cache given, and
// its Sandbox's hidden paths.
Result<launchPlan> commandPlan(const Sandbox& sandbox, const std::vector<std::string>& env, const std::string& dir);
// The view's sanitised copies over each configuration file the launch
// shows (in the view's folders or in what the caller gives), none inside
// what the caller hides, then the launch's own (the system's
// configuration), which stand in for any of the view's at the same place.
void addCopies(Launch& launch, const View& view, const std::vector<Bind>& own, const std::vector<std::string>& given,
               const std::vector<std::string>& hidden, SandboxReach& reach);
// bubblewrap's arguments for launch around command: the one place they are
// made. status_fd >= 0: its status goes there.
std::vector<std::string> launchArgs(const std::string& bwrap, const Launch& launch, int status_fd,
                                    const std::vector<std::string>& drop_root, const std::vector<std::string>& command);

// What the scan of shown folders masks, appended to masks (those already
// there are not read): git repositories, with the files their
// configuration names, folders it may not list or read whole, and, when
// privateUID is set (the commands run as this process's user), the files
// and folders this process may read and others may not. Fails when a
// bound is passed.
struct scanOptions {
  std::optional<uid_t> privateUID;
  size_t maxEntries = kScanMaxEntries;
  size_t maxDepth = kScanMaxDepth;
  std::chrono::nanoseconds maxTime = kScanMaxTime;
  size_t maxRepositories = kScanMaxRepositories;
  std::string home;  // ~ in a configuration's paths
};
// The why of a folder the scan may not list or read whole.
inline constexpr std::string_view kUnreadWhy = "a folder the scan may not read whole";
// One folder the scan read whole: what RefreshView compares.
struct folderStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
  size_t depth = 0;
  // Changed so shortly before it was read that a change in the same tick
  // of the change time would not move it: read again next time.
  bool unsettled = false;
};
struct folderWatch;  // view_watch.cpp
struct ScanRecord {
  ScanRecord();
  ~ScanRecord();
  std::mutex mu;
  // The looks (RefreshView) waiting for mu: the watch's thread lets them
  // go first, since a command waits on each and a look does the thread's
  // work too; told when one is done.
  std::atomic<int> looking{0};
  std::condition_variable looked;
  scanOptions opts;
  // Ordered: the folders below a path are one range.
  std::map<std::string, folderStamp> folders;
  std::vector<Masked> masks;
  ViewCounts counts;
  size_t found = 0;  // repositories, for the bound
  uint64_t generation = 0;
  // Why a refresh failed: every later one fails with it.
  Error failed;
  // Once WatchView started it: every folder read is watched from before it
  // is read, and a refresh reads again only those it saw change.
  std::unique_ptr<folderWatch> watch;
};
// The folder open at fd (path), about to be read, watched when rec is;
// fails when the watch cannot take it. Called with rec.mu held.
Result<> watchFolder(ScanRecord& rec, int fd, const std::string& path);
// The folders of rec to read again, with mu held: those the watch saw
// change, and of those a change of the mount table touched, the ones that
// moved; nullopt when rec is not watched or the watch lost events (every
// folder is compared then).
std::optional<std::vector<std::pair<std::string, size_t>>> watchedChanges(ScanRecord& rec);
// Of the recorded folders paths, those whose identity or change time moved
// since they were read, or that changed in the tick they were read in;
// those gone are forgotten.
std::vector<std::pair<std::string, size_t>> foldersMoved(ScanRecord& rec, const std::vector<std::string>& paths);
// The lines of a mount table (/proc/self/mountinfo), sorted.
std::vector<std::string> mountLines(std::string_view table);
// The mount points of the lines in one of two tables (mountLines) and not
// in the other: mounts added, removed or changed, sorted, each once.
std::vector<std::string> changedMountPoints(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after);
// A recorded folder that a change of the mount at a point touches: the one
// at it, one above it or one below it. Others show what they showed.
struct mountTouched {
  std::string path;
  // The point is an entry of it: a file bound over a file moves no
  // folder's identity or change time, so it is read again.
  bool holds = false;
  bool operator==(const mountTouched&) const = default;
};
// The folders of folders that a change of the mount at each of points
// touches, sorted, each once.
std::vector<mountTouched> touchedByMounts(const std::map<std::string, folderStamp>& folders,
                                          const std::vector<std::string>& points);
// With rec.mu held: the folders changed since (watchedChanges, else every
// folder compared) read again, their finds masked; what was masked, one
// "<path> (<why>)" each. Fails closed as MakeView does.
Result<std::vector<std::string>> refreshRecord(const base::Context& ctx, ScanRecord& rec);
// Tells WatchView's subscribers of rec what was masked (or why the view
// failed), with rec.mu held: a subscription that ends waits for its call.
void notifyMasked(ScanRecord& rec, const std::string& what);
// record, when given, gets a stamp of each folder read whole.
Result<> scanShown(const base::Context& ctx, const std::vector<std::string>& folders, const scanOptions& opts,
                   std::vector<Masked>& masks, ViewCounts& counts, ScanRecord* record = nullptr);
// Adds m to masks unless it is the root, a system folder or holds one, or
// is there already; whether it was added.
bool addMask(std::vector<Masked>& masks, Masked m);
// Who other than root and the runner's user may change path or a folder
// above it, by its real path ("" when nobody): "uid 4242 (its owner)",
// "any user", "the members of group 50 (staff)", naming the part.
std::string othersMayChange(const std::string& real);
// The system's folders that exist, nothing scanned or masked: for a
// command that reads nothing (a probe's `true`).
View unscannedSystemView();

// Tests run hook with bubblewrap's arguments between their building and
// each start of a sandboxed command (nullptr: none).
void beforeSandboxStartForTest(std::function<void(const std::vector<std::string>& argv)> hook);
// Tests see each launch as the one way into a contained command takes it,
// before its first start (nullptr: none).
void onLaunchForTest(std::function<void(const Launch& launch)> hook);

// The value of name in env (the last entry wins); "" when unset.
std::string envValue(const std::vector<std::string>& env, std::string_view name);
// At most cap bytes of the regular file at path ("" when it is none).
std::string readAtMost(const std::string& path, size_t cap);
// path with its links resolved, or cleaned where it does not resolve.
std::string realOrClean(const std::string& path);
// Whether path is a folder, following links.
bool isDir(const std::string& path);

// A command's launch: its plan, the host prepared for it, built. A
// sandbox without a view is refused.
Result<Launch> commandLaunch(const Sandbox& sandbox, const std::vector<std::string>& env, const std::string& dir,
                             const namespaceState& ns);
// A sandboxed read's launch (ReadAsCommand): the view's, with no network,
// nothing given but the empty folder, and hidden covered.
Result<Launch> readLaunch(std::shared_ptr<const View> view, const std::string& folder,
                          const std::vector<std::string>& hidden);

// A cgroup under which each command gets a cgroup of its own.
struct cgroupParent {
  std::string dir;
  bool unified = false;  // cgroup2: every controller in one hierarchy
  std::string mount;     // where its hierarchy is mounted
};
// The first cgroup holding controller (this process's own or, under
// cgroup2, an ancestor whose children have it) in which a child made with
// limit written to its v2_file (cgroup2) or v1_file holds a process.
Result<cgroupParent> findCgroupParent(std::string_view controller, std::string_view v2_file, std::string_view v1_file,
                                      const std::string& limit);
// What the trial child of a cgroup gets written before a process is moved
// into it, per hierarchy.
struct cgroupTrial {
  std::string_view controller;  // its v1 hierarchy's, and one cgroup2 children must have
  std::string_view v2File, v1File;
  std::string v2Text, v1Text;
  // A file of cgroup2's core, which every cgroup has, no controller
  // needed: cgroup2 is tried first.
  bool core = false;
};
Result<cgroupParent> findCgroupParent(const cgroupTrial& trial);

// Whether each bounded command gets a cgroup of its own that its tally can
// freeze while it measures the command: probed once, cgroup2
// first (a frozen process still dies by SIGKILL there), else the v1
// freezer.
struct freezerState {
  bool on = false;
  cgroupParent parent;  // where each command's is made
  Error why;            // why off
};
const freezerState& freezer();
// The file that freezes and thaws c, and the text of each.
std::string freezeControl(const FreezerCgroup& c);
inline const char* freezeText(bool unified) { return unified ? "1" : "FROZEN"; }
inline const char* thawText(bool unified) { return unified ? "0" : "THAWED"; }
// How long a freeze may take to hold: a tree freezes in well under a
// millisecond unless a process waits in the kernel (on a disk, say), and
// one that has not frozen by then is thawed and stopped by signal instead.
inline constexpr std::chrono::milliseconds kFreezeWait{500};
// Freezes the cgroups given while it lives and thaws each (those whose
// freeze failed too) however it is left.
class cgroupFreeze {
 public:
  explicit cgroupFreeze(const std::vector<FreezerCgroup>& cgroups);
  ~cgroupFreeze();
  cgroupFreeze(const cgroupFreeze&) = delete;
  cgroupFreeze& operator=(const cgroupFreeze&) = delete;
  // Every one of them frozen within kFreezeWait.
  bool Whole() const { return whole_; }

 private:
  struct cgroupFiles {
    std::string control;  // written to freeze and thaw
    std::string state;    // read until it says frozen
    bool unified = false;
  };
  std::vector<cgroupFiles> controls_;
  bool whole_ = false;
};

// How the process count of a bounded command is bounded in this process:
// probed once.
enum class processBoundKind { none, cgroup, userNamespace };
struct processBoundState {
  processBoundKind kind = processBoundKind::none;
  std::string cgroupParent;  // where each command's pids cgroup is made
  bool unified = false;      // under cgroup2
  Error why;                 // why none
};
processBoundState processBound();

// How the memory of all a bounded command's processes together is bounded
// in this process: a memory cgroup of the command's own, probed once.
struct memoryBoundState {
  bool on = false;
  cgroupParent parent;    // where each command's memory cgroup is made
  uint64_t bytes = 0;     // the bound
  std::string limitFile;  // memory.max, or memory.limit_in_bytes (v1)
  std::string swapFile;   // memory.swap.max, or memory.memsw.limit_in_bytes (v1)
  std::string swapText;   // what goes into it: no swap beyond the bound
  Error why;              // why off
};
const memoryBoundState& memoryBound();
// The bound of commands whose cgroups are made under parent on a host with
// mem_total bytes of memory: off when the share is under kCommandMinMemory.
memoryBoundState memoryBoundUnder(const cgroupParent& parent, uint64_t mem_total);
// The bound for a host with mem_total bytes of memory whose commands'
// cgroups sit under a cgroup limited to cgroup_limit bytes (0: no limit).
uint64_t commandMemoryBound(uint64_t mem_total, uint64_t cgroup_limit);
// The memory limit in force for the cgroup at parent: the smallest of its
// own and its ancestors' (v2), or the hierarchical one (v1); 0 for none.
uint64_t cgroupMemoryLimit(const cgroupParent& parent);

// Whether commands' abstract unix sockets are scoped to their own by
// Landlock in this process: probed once.
struct socketScopeState {
  bool on = false;
  int abi = 0;  // Landlock's ABI version, 0 when it is absent
  Error why;    // why off
};
socketScopeState socketScope();

// Gives the tree at path to uid:gid: every entry, links themselves and not
// what they name, nothing reached through a link.
Result<> chownTree(const std::string& path, uid_t uid, gid_t gid);
// The private home of a workspace: <temp>/zelto-home-<16 hex of its path>.
std::string privateHomeDir(const std::string& workspace);

}  // namespace zk::contain
