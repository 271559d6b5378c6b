// Commands that cannot outlive their bounds and see only what they were
// given. A contained command and every process it starts are one unit:
// when the command's main process exits, when it is cancelled or times
// out, when its job is closed, or when the program that started it dies,
// the whole unit ends. Nothing escapes it: `setsid`, double forks and
// daemons included.
//
// Each mechanism and the file that implements it:
//   the shepherd (one process per command that ends its tree)   shepherd.cpp, contain.cpp
//   the sandbox's view of the host (bubblewrap, kSystemPaths)    sandbox.cpp
//   the view as data: the seat's paths checked, the scan and     view.cpp, mask.cpp
//     its refresh before each command
//   the watch of the shown folders while commands run            view_guard.h, view_watch.cpp,
//     (and of the mount table), and the one call every command,  view_guard.cpp
//     check and read runs through under it
//   the rule that ends a run and withholds what it gave         run_guard.h, run_end.cpp
//   the launch as data: one builder from the view (per kind:     launch.h, launch.cpp,
//     command, check, read), the host prepared first, and the   sandbox.cpp, contain.cpp
//     one way in that starts, retries and tallies it
//   the bounds (address space, open files, file size, pids)      contain.cpp (planBounds), shepherd.cpp
//   the memory and pids cgroups: probed                          memory_bound.cpp, bounds.cpp
//     made, limited and joined for each command                  contain.cpp (planBounds), shepherd.cpp
//   the command user (kCommandUID for a root runner)             command_user.cpp
//   the socket scope (Landlock on abstract unix sockets)         socket_scope.cpp
//   the check isolation and its probe, RunBounded                isolation.cpp
//   the credential cover (for what the view still shows)        credentials.cpp
//   a file read as the seat's commands read it                  read.cpp
//   the disk a command's folders and unnamed open files hold     disk_*.cpp, held.cpp
// The attempt's git dir and its hand-back are the executor's
// (executor/attempt.cpp, executor/hand_back.cpp), built on this public face
// alone (CommandUser, GitQuote, InView, NamespacesOn among it).
//
// How: the command is started by a shepherd, a process forked for it alone
// that registers as child subreaper (orphans of the tree become its
// children), puts the command in a new process group under limits (no core
// files, 4096 open files, 16 GiB file size) and ends the tree (SIGKILL to
// the group, then to each of its children until none is left) when the main
// process exits, when the control pipe is written or closed, or when the
// starting program dies. It reports the wait status and the tree's usage.
// A bounded command (every sandboxed one) also gets an address-space bound
// and a process-count bound: a pids cgroup of its own where this process may
// make one, else RLIMIT_NPROC inside a user namespace of its own (counting
// only the command's processes), else none, said once in the log. Its
// processes together get a memory bound, in a memory cgroup of its own
// where one can be made (else only the address-space bound of each holds,
// said once in the log); where Landlock can scope them, they cannot reach
// an abstract unix socket of anything outside the command; and a root
// runner runs them as kCommandUID, not as root.
//
// With a Sandbox, the command runs under bubblewrap when `bwrap` is on PATH
// and a probe succeeds (once per process, logged once): private PID, IPC and
// UTS namespaces, a user namespace where the kernel allows one, every
// capability dropped (without that the probe fails); of the host's files
// only what its View shows (the system's folders, kSystemPaths, and those
// the seat adds), read-only, with what the View masks covered; a new /dev
// and /proc; a size-bounded /tmp; /run and the runtime
// directory covered (no agent or daemon socket); HOME a private directory
// holding only a .gitconfig with the worker's identity; writable only the
// workspace, the binds the caller fixed in advance (an attempt's borrowed
// object stores are read-only ones) and a build cache of its own; the Go
// module dirs read-only; the caller's hidden paths covered by empty ones.
// Nothing in the workspace decides what is bound.
// The network stays shared unless the sandbox unshares it. Without
// namespaces the command is contained as a process tree only, and an error
// of it says so.
//
// Use:
//
//   ContainedCommand cmd;
//   cmd.ctx = ctx;                          // its end cancels the command
//   cmd.Argv = {"bash", "-lc", command};
//   cmd.Env = env;                          // exactly the command's environment
//   cmd.Dir = workspace;
//   Sandbox sandbox;
//   sandbox.Workspace = workspace;
//   if (auto ok = Confine(cmd, sandbox); !ok) ...
//   cmd.WaitDelay = ApplyProcessGroup(cmd);
//   auto [out, err] = RunGrouped(cmd, cap);  // combined output, capped
//
// A program that starts contained commands calls base::SetNotDumpable() at
// start, so that no command of the same user reads its memory or
// environment through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/launch.h"

namespace zk::contain {

using base::Error;
using base::Result;

// How long a command's output may stay open after it was cancelled or its
// main process ended: a grandchild may hold it; the tree is ended by then
// and anything still holding it is outside the unit.
inline constexpr std::chrono::seconds kWaitDelay{5};

// Limits the command's processes start with. No core files of processes
// that may have read secrets; a runaway descriptor loop or file fill stops
// well before the machine's limits do (16 GiB holds any build output).
inline constexpr uint64_t kCommandMaxOpenFiles = 4096;
inline constexpr uint64_t kCommandMaxFileSize = uint64_t{16} << 30;

// The bounds of a bounded command. Processes (threads count too): a
// parallel build on a big machine runs a job per core with a few dozen
// threads each, in the hundreds; a fork bomb stops at this many instead of
// at the machine's limit.
inline constexpr uint64_t kCommandMaxProcesses = 1024;
// Address space of each of its processes: a compiler on a large
// translation unit, a big link or a JVM with its default heap on a 24 GiB
// machine stays under it; a runaway allocation fails at it instead of
// pushing the host into swap or the OOM killer. (Sanitizer builds, which
// reserve terabytes, cannot run under any such bound.)
inline constexpr uint64_t kCommandMaxAddressSpace = uint64_t{8} << 30;
// Resident memory of all of a bounded command's processes together, in a
// memory cgroup of its own (no swap beyond it): what one process may
// address, so a parallel build's compilers together get what one big link
// gets, while a fan-out of allocations fails inside the command (its OOM
// kill is the command's) instead of in the host's OOM killer.
inline constexpr uint64_t kCommandMaxMemory = uint64_t{8} << 30;
// ...and at most this share of the memory the runner has (the host's, or
// its cgroup's when that is less): the rest keeps the runner and the host
// responsive while a command is at its bound.
inline constexpr uint64_t kCommandMemoryPercent = 75;
// ...unless that share is under this: a shell running git already needs
// tens of MiB, so below it every command would fail at the bound, and the
// commands go without the whole-command bound instead (each process keeps
// its address-space bound).
inline constexpr uint64_t kCommandMinMemory = uint64_t{64} << 20;
// The user a root runner's commands run as. Every capability dropped still
// leaves root the owner of root's files (the shadow file, host keys, any
// 0600 file in a 0700 folder); this uid owns nothing: it is above the
// ranges distributions and systemd hand out to users and containers
// (systemd-nspawn's end at 1879048191), below systemd's foreign range
// (from 2147352576) and below 2^31, where tools that read a uid as a
// signed number break. Its group has the same number and no members.
inline constexpr uint32_t kCommandUID = 1900000000;
// The sandbox's /tmp lives in memory: room for a compiler's temporaries
// and a large test binary, not for filling the host's RAM.
inline constexpr uint64_t kSandboxTmpBytes = uint64_t{1} << 30;
// Its /dev/shm too, for shared memory and semaphores; the rest of its /dev
// is read-only.
inline constexpr uint64_t kSandboxShmBytes = uint64_t{256} << 20;
// A masked folder is an empty tmpfs holding at most the ways to what is
// bound inside it.
inline constexpr uint64_t kMaskBytes = 64 * 1024;

// What of the host a sandbox shows, read-only, besides what its caller
// binds: the system's programs, libraries and configuration, which every
// build, test and git needs, and nothing a user or service keeps data in.
// Anything else (checkouts, homes, /opt, /srv, /var, /mnt, keys kept
// elsewhere) does not exist inside unless a seat names it
// (ViewSettings::ReadOnlyPaths): a toolchain under /opt is named there.
struct SystemPath {
  const char* Path;
  const char* Why;
};
inline constexpr SystemPath kSystemPaths[] = {
    {"/usr", "the system's programs, libraries, headers and compilers"},
    {"/bin", "programs (on merged systems a link into /usr)"},
    {"/sbin", "administration programs some builds call"},
    {"/lib", "the dynamic loader and libraries"},
    {"/lib32", "32-bit libraries"},
    {"/lib64", "the 64-bit dynamic loader"},
    {"/libx32", "x32 libraries"},
    {"/etc", "the system's configuration: users, name resolution, certificates, alternatives"},
};
// What no command ever sees, whatever shows the folder it lies in. After
// every bind that could show one (the system's folders, a seat's, the Go
// folders, a check's), it is covered by an empty read-only folder or
// /dev/null; what a command is given inside one (its attempt's folder in
// the temp folder, the checkout's object stores) is bound again over the
// cover.
struct Masked {
  std::string Path;  // real path
  std::string Why;   // "the seat's home"
  bool Folder = false;
  // A folder inside it may be shown (a toolchain under the home).
  bool InsideShown = false;
};
// What a seat keeps that no command may see.
struct SeatOwn {
  std::vector<std::string> Checkouts;  // every checkout the seat works in
  std::string Home;                    // the seat's HOME
  std::string ConfigFile;              // its folder is masked (the file alone in a system folder)
  std::vector<std::string> Scratch;    // folders the seat's checks work in
};
// The seat's own list: each checkout whole, its working tree and the git
// dirs git finds from it (through a .git file or commondir too), the key,
// password and credential files its configuration names; the home, the
// configuration folder, the runner's temp folder (every attempt's folder)
// and the checks' folder. Never the root or a folder that is or holds a
// system one. git is run with env's home alone (CoverCredentials).
std::vector<Masked> FindMasked(const base::Context& ctx, const SeatOwn& own, const std::vector<std::string>& env);

// The scan of every shown folder, before each attempt and each check run:
// a tree bigger than this, or slower to read, is not shown at all (the
// view is refused with the bound it passed), and a folder deeper than
// kScanMaxDepth below a shown one is masked unread.
inline constexpr size_t kScanMaxEntries = 2'000'000;
inline constexpr size_t kScanMaxDepth = 48;
inline constexpr std::chrono::seconds kScanMaxTime{60};
// Each git repository found has its configuration read by git: more than
// this many in the shown folders refuses the view.
inline constexpr size_t kScanMaxRepositories = 512;
// Masks are mounts of their own: more than this refuses the view.
inline constexpr size_t kMaxMasks = 8192;

// A path bound into a sandbox: Source (as this process sees it) at Dest.
struct Bind {
  std::string Source;
  std::string Dest;
  bool Writable = false;
};

// What a view is made from: the seat's settings and the runner's
// environment.
struct ViewSettings {
  SeatOwn Own{};
  // executor.readOnlyPaths as the seat names them (Key in refusals).
  std::vector<std::string> ReadOnlyPaths{};
  std::string Key = "executor.readOnlyPaths";
  // The runner's environment: its Go folders (GOPATH entries, GOMODCACHE,
  // GOCACHE) are shown read-only; GIT_ASKPASS, SSH_ASKPASS and
  // GIT_SSH_COMMAND name files that are masked; XDG_RUNTIME_DIR and
  // SSH_AUTH_SOCK name what every launch covers (View::RuntimeDir,
  // View::AgentSocket). No launch reads the runner's environment itself.
  std::vector<std::string> Env{};
  // Folders a check run binds read-only besides (its toolchain's root, the
  // module cache): scanned like the rest.
  std::vector<std::string> Extra{};
};
// What was masked and why, counted for the start line.
struct ViewCounts {
  size_t Unread = 0;        // folders the scan could not read whole
  size_t Own = 0;           // the seat's own folders and files
  size_t Repositories = 0;  // git repositories found in a shown folder
  size_t Secrets = 0;       // key, password and credential files named
  size_t Private = 0;       // files and folders the commands' user may read and others may not
  size_t TooDeep = 0;       // folders below the scan's depth
  size_t Entries = 0;       // entries read
  std::chrono::milliseconds Took{0};
};
// What the scan read of a view's folders (their identities and change
// times) and what it masked since: shared by every copy of the view, for
// RefreshView.
struct ScanRecord;
// What every command of a seat sees of the host, as one value: made from
// a seat's settings, handed to each sandbox (Sandbox::View,
// IsolationPlan::View), read by tests as data.
struct View {
  // Folders shown whole, read-only, in the order they are bound: the
  // system's that exist (real directories), the seat's, then the Go
  // folders that passed (real paths).
  std::vector<std::string> System;
  std::vector<std::string> SeatPaths;
  // The key the seat names its folders under (ViewSettings::Key).
  std::string Key = "executor.readOnlyPaths";
  std::vector<std::string> GoFolders;
  // Every folder the scan read: the ones above and the extra ones.
  std::vector<std::string> Scanned;
  std::vector<Masked> Masks;
  // A sanitised copy (Source, written when the view was made) in place of
  // each git configuration file that holds a credential (Dest): the
  // system's, the global one and the seat's checkouts', with every file they
  // include. Every launch that shows Dest binds the copy over it.
  std::vector<Bind> Copies;
  // The copies' folder, removed with the last view that holds it.
  std::shared_ptr<const std::string> CopiesHeld;
  ViewCounts Counts;
  // The runner's environment the view was made from (ViewSettings::Env):
  // what the seat's own git reads its configuration with.
  std::vector<std::string> Env;
  // A Go folder left out, one line each.
  std::vector<std::string> Lines;
  std::shared_ptr<ScanRecord> Record;
  // Which of the record's refreshes the masks above reflect.
  uint64_t Generation = 0;
  // The runner's runtime directory and agent socket, as its settings name
  // them: covered in every launch where the cover of /run does not reach.
  std::string RuntimeDir;
  std::string AgentSocket;
  // The worker's git identity as its git read it when the view was made:
  // what a private home's .gitconfig names unless a sandbox names another.
  std::string GitName;
  std::string GitEmail;
};
// The view for settings: the seat's own list, the seat's paths checked
// (the first refusal fails it, with its text; a folder the seat may not
// list too), the Go folders checked (one that fails is left out, with a
// line), then every shown folder scanned: each git repository in it (a
// .git folder or file, a bare repository) masked as the seat's own
// checkout is, with the key, password and credential files its
// configuration names and the files of it (includes, links) that hold a
// credential; the files the runner's environment names for a password or
// key; each folder the scan may not list or read whole; for commands that
// run as the runner's user, each file and folder that user may read (as
// owner, by group or ACL) and others may not. Fails closed when a bound of
// the scan is passed.
Result<View> MakeView(const base::Context& ctx, const ViewSettings& settings);
// view brought up to date before a command: each folder it read whose
// identity or change time moved since, or that changed in the tick it was
// read in, is read again (and what appeared in it), its finds masked as
// MakeView masks them. Returns view itself when nothing new is masked;
// fails closed as MakeView does.
Result<std::shared_ptr<const View>> RefreshView(const base::Context& ctx, const std::shared_ptr<const View>& view);
// What appears in a view's shown folders while it is used is watched by
// a ViewGuard (view_guard.h).
// The system's folders, scanned once in this process, nothing of a seat's:
// for tests and callers without a seat, which name it. A seat hands every
// command a view of its own.
std::shared_ptr<const View> SystemView();
// Why path may not be shown whole, as key names it ("" when it may): not
// absolute, missing, or by its real path the root, one of the sandbox's
// own folders (/proc, /dev, /tmp, /run, /sys), a folder some part of whose
// real path a user other than root and the runner's may change, or one of
// masks, holding one, or inside one (a folder inside the home aside). The
// text names the key, the path and why: `executor.readOnlyPaths: "/proc"
// would replace the sandbox's own /proc`.
std::string ShownPathProblem(std::string_view key, const std::string& path, const std::vector<Masked>& masks = {});
// Whether view shows path of the host: under one of its folders and not
// masked.
bool InView(const View& view, const std::string& path);
// The start-up lines that say what a command sees of the host and what is
// masked in it, with the counts and the scan's cost.
std::vector<std::string> ViewLines(const View& view);
// The line of the counts and the scan's cost alone (said for each attempt).
std::string ViewCountLine(const View& view);

class CommandTally;  // disk_usage.h

// Where a command is confined.
struct Sandbox {
  // What of the host it shows and masks: the seat's, or SystemView() named
  // by a caller that has no seat. None refuses the command.
  std::shared_ptr<const contain::View> View;
  // Writable; the command's directory is normally inside it.
  std::string Workspace;
  // The private home bound at HOME; empty: <temp>/zelto-home-<16 hex of
  // the workspace>, kept until RemovePrivateHome.
  std::string Home;
  // Bound after the workspace, in this order, as the caller fixed them
  // before any command ran (an attempt's object stores): nothing read from
  // the workspace is bound.
  std::vector<contain::Bind> Binds;
  // Bound writable over GOCACHE; empty: GOCACHE is read-only like GOPATH
  // and GOMODCACHE.
  std::string BuildCache;
  // The identity in the private home's .gitconfig; empty: the worker's own
  // (View::GitName and GitEmail, as its git read them with the view).
  std::string GitName;
  std::string GitEmail;
  // Files and directories covered by empty ones.
  std::vector<std::string> Hidden;
  // A network namespace of its own (loopback only). Without namespaces such
  // a command is refused rather than run with the network.
  bool UnshareNet = false;
  // Lists each command confined in it while it runs, so that what its
  // processes hold is measured (an attempt's disk bound); none: not listed.
  std::shared_ptr<CommandTally> Tally;
};

// Whether commands are confined with namespaces in this process: probed
// once.
bool NamespacesOn();
// The user root's commands run as, when namespaces drop root for them.
std::optional<uid_t> CommandUser();
// A git configuration value in double quotes, so that nothing in it reads
// as syntax.
std::string GitQuote(std::string_view v);

// Removes the private home that sandboxes of workspace share when they
// name none (see Sandbox::Home); for whoever removes the workspace itself.
// A home that is missing, or not this user's directory, is left alone.
void RemovePrivateHome(const std::string& workspace);

// For a root runner whose commands run as kCommandUID: gives the tree at
// path to that user (before the commands that work in it run) and takes it
// back (after the last, before this process's own git reads it). Nothing
// is done when the commands run as this process's user. Links are changed
// themselves, never followed.
Result<> GiveToCommands(const std::string& path);
Result<> TakeFromCommands(const std::string& path);

// The arguments that go after a sandbox prefix's "--" and before the
// command: for a root runner, the step that makes it kCommandUID; empty
// otherwise.
std::vector<std::string> SandboxCommandPrefix();

// For a root runner whose commands run as kCommandUID: the way to what a
// sandbox binds, passable for that user. bubblewrap makes the folders
// above a bind that its mounts lack, root's and closed; and a folder of
// the host's may be closed to the user (a 0700 one of root's). Before
// gives the mounts that go before a bind at dest (folders made open, a
// closed one covered by an empty one); Mounted records each mount made,
// source "" for a tmpfs. Nothing is added when commands run as this user.
class SandboxReach {
 public:
  explicit SandboxReach(const View& view);  // the mounts every launch starts with
  std::vector<Mount> Before(const std::string& dest);
  void Mounted(const std::string& dest, const std::string& source);

 private:
  struct mount {
    std::string dest, source;
  };
  bool on_;
  std::vector<mount> mounts_;
  std::vector<std::string> made_;
};

class ViewGuard;  // view_guard.h

// A file read as a command of the seat reads it (ReadAsCommand).
struct CommandRead {
  std::string Path;      // its real path, as the command found it
  bool Regular = false;  // nothing is read of anything else
  int64_t Size = 0;      // as the read began; nothing is read of a file over the bound
  // What was read (at most one byte past the bound: a file that grew),
  // unless it went to ReadBound::ToFd; Copied counts it either way.
  std::string Content;
  int64_t Copied = 0;
};
struct ReadBound {
  int64_t Bytes = 0;
  std::chrono::nanoseconds Time{0};
  // Where the content goes instead of CommandRead::Content.
  int ToFd = -1;
  // Covered as Sandbox::Hidden.
  std::vector<std::string> Hidden;
  // The watch of the view's shown folders the read runs under (none: the
  // view is only looked at before and after it).
  std::shared_ptr<ViewGuard> Guard = nullptr;
};
// path read in a sandbox of its own that shows what view shows and masks,
// with no network and nothing writable but an empty folder, as the
// commands' user, within bound: what a task names on this machine reaches
// nothing the seat's commands could not read. Fails when namespaces are
// off (the read would be the runner's own), when the commands cannot read
// it ("this seat's commands cannot read <path>: Permission denied"), when
// it takes longer than bound.Time, or when something no command may see
// appeared in a shown folder while it ran (ended, and nothing of it given:
// "the read of <path> is withheld: what no command may see appeared ...").
Result<CommandRead> ReadAsCommand(const base::Context& ctx, std::shared_ptr<const View> view, const std::string& path,
                                  const ReadBound& bound);

// Collected output: at most Cap bytes kept, and whether more came.
struct OutputBuffer {
  explicit OutputBuffer(size_t cap = std::numeric_limits<size_t>::max()) : Cap(cap) {}
  size_t Cap;
  std::string Data;
  bool Truncated = false;
  void Append(std::string_view bytes);
};

// How the command ended; filled by Run once it has started.
struct ProcessState {
  pid_t Pid = 0;
  int ExitCode = -1;  // -1 when a signal ended it
  bool Signaled = false;
  int Signal = 0;
  // Summed over every process of the tree that was waited for.
  std::chrono::microseconds UserTime{0}, SystemTime{0};
  int64_t MaxRSSKiB = 0;  // the largest of them
  bool Success() const { return !Signaled && ExitCode == 0; }
};

// A command that ended unsuccessfully: "exit status 3", "signal: killed".
class ExitError final : public base::ErrorImpl {
 public:
  explicit ExitError(ProcessState state) : State(state) {}
  std::string Message() const override;
  int ExitCode() const { return State.ExitCode; }
  ProcessState State;
};

// "exec: WaitDelay expired before I/O complete": the command ended but
// something kept its output open past WaitDelay.
const Error& ErrWaitDelay();

class ContainedCommand {
 public:
  ContainedCommand();
  ~ContainedCommand();
  ContainedCommand(const ContainedCommand&) = delete;
  ContainedCommand& operator=(const ContainedCommand&) = delete;

  // Its end (cancel or deadline) ends the whole tree.
  base::Context ctx;
  // Argv[0] without a "/" is looked up in this program's PATH.
  std::vector<std::string> Argv;
  // The command's whole environment: nothing of this program's is added.
  std::vector<std::string> Env;
  // Working directory; empty: this program's.
  std::string Dir;
  // Standard output and error each go to a buffer, to a descriptor (which
  // the caller keeps and closes), or, when neither is set, to /dev/null.
  // The same buffer for both gives the combined output in the order written.
  // Standard input is /dev/null.
  OutputBuffer* Stdout = nullptr;
  int StdoutFd = -1;
  OutputBuffer* Stderr = nullptr;
  int StderrFd = -1;
  // Descriptors the command gets as 3, 4, ...; the caller keeps its own.
  std::vector<int> ExtraFds;
  // The finished launch it runs in (Confine makes a command's; a check's
  // and a read's come built), started and retried by Run. None: the
  // program is the runner's own (its git), run as a process tree, or a
  // command Confine could not give namespaces to (Unconfined says why).
  std::optional<contain::Launch> Launched;
  Error Unconfined;
  // Lists it while it runs, so that what its processes hold is measured.
  std::shared_ptr<CommandTally> Tally;
  // Runs under the process-count and address-space bounds (above); a
  // sandboxed command always does.
  bool Bounded = false;
  // Lower bounds than a command's own for a bounded command: the address
  // space of each process and the memory of all together (0: the
  // command's kCommandMaxAddressSpace and memory bound).
  uint64_t MaxAddressSpace = 0;
  uint64_t MaxMemory = 0;
  // After a cancel or the main process's end, the output gets this long to
  // close; zero waits for it without bound. ApplyProcessGroup gives it.
  std::chrono::nanoseconds WaitDelay{0};

  // Starts the command contained, waits for the tree's end and for its
  // output. Success when it exited with status 0; an ExitError when it ended
  // otherwise; the context's error when it was cancelled yet succeeded;
  // ErrWaitDelay when its output outlived WaitDelay; a start error ("chdir
  // <dir>: ...", "fork/exec <path>: ...") or "process containment failed,
  // command not run: %w" when nothing ran. Without namespaces that were asked
  // for, an error is "%w (ran WITHOUT namespace isolation: %v)". A sandbox
  // whose setup failed because a folder or file it masks was removed from
  // the host after its arguments were built is set up once more without
  // it, the buffers given back what they held before (a descriptor keeps
  // bubblewrap's line). Call once.
  base::Result<> Run();

  // How it ended (after Run; Pid 0 when it never started).
  const ProcessState& State() const { return state_; }

  struct job;  // one lock over the control pipe, started and closed

 private:
  friend std::chrono::nanoseconds ApplyProcessGroup(ContainedCommand& cmd);
  std::shared_ptr<job> job_;
  ProcessState state_;
};

// Confines cmd, whose Env and Dir are set, in sandbox: its launch, built
// by the builder every launch comes from with the host prepared for it, in
// cmd.Launched, and the sandbox's tally in cmd.Tally. Without namespaces
// it runs as a bounded process tree and an error of it says so
// (cmd.Unconfined), unless the sandbox asks for a network of its own.
// Fails "process containment failed, command not run: %w".
Result<> Confine(ContainedCommand& cmd, const Sandbox& sandbox);

// Prepares cmd's job and the cancel action its context triggers, and
// returns the wait delay (kWaitDelay) to set as cmd.WaitDelay. A command
// that is run without it is prepared on the spot.
std::chrono::nanoseconds ApplyProcessGroup(ContainedCommand& cmd);

// The command's standard output and error collected together, in the order
// written, up to cap bytes (Truncated says whether more came), with Run's
// error. A command whose output was already set is refused before it
// starts: "exec: Stdout already set", "exec: Stderr already set".
base::WithError<OutputBuffer> RunGrouped(ContainedCommand& cmd, size_t cap = std::numeric_limits<size_t>::max());

}  // namespace zk::contain
