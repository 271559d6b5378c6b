// What a sandbox is given, as data: every mount in the order bubblewrap
// makes it, with what it is for. A command's, a check run's and a
// sandboxed read's are built by one builder (buildLaunch) from the seat's
// View and differ only in what they are given (a command its worktree and
// home, a check its writable scratch, a read an empty folder); each is
// started, tallied and turned into bubblewrap's arguments in one place
// (contain.cpp), and a mask whose target vanished before bubblewrap
// mounted over it is left out of the data for one more start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zk::contain {

struct Mount {
  enum class Kind {
    Bind,          // --bind Source Dest (writable)
    ReadOnlyBind,  // --ro-bind Source Dest
    Tmpfs,         // --tmpfs Dest (Size, Perms when set)
    Dir,           // --dir Dest (Perms when set)
    Symlink,       // --symlink Source Dest
    Dev,           // --dev Dest
    Proc,          // --proc Dest
    RemountReadOnly,
  };
  // What it is for; the masks and copies are the view's, the same in every
  // launch of it.
  enum class Role {
    System,   // the root's system folders, /dev, /proc, /tmp
    Runtime,  // /run and the runtime directories covered
    Shown,    // a folder the seat names, a Go folder, a check's toolchain
    Mask,     // what the view masks (and the way to what is given inside)
    Copy,     // a sanitised copy over a git configuration holding a credential, and the system's
    Given,    // what the caller gives: worktree, home, binds, scratch
    Hidden,   // what the caller covers
    Reach,    // the way to a mount made passable for the commands' user
  };
  Kind What = Kind::ReadOnlyBind;
  Role For = Role::Given;
  std::string Source;  // a host path (Bind, ReadOnlyBind) or a link's target
  std::string Dest;
  int Perms = -1;     // -1: bubblewrap's own
  uint64_t Size = 0;  // 0: unbounded

  bool operator==(const Mount&) const = default;
};

// What a launch runs: a seat's command (the run tool's, a verification,
// a hand-back step), a check, or a read of a file as the commands read it.
enum class LaunchKind { Command, Check, Read };

struct Launch {
  LaunchKind For = LaunchKind::Command;
  // Namespaces and capabilities (and the network's namespace).
  std::vector<std::string> Flags;
  std::vector<Mount> Mounts;
  std::string Dir;  // the working directory inside; "" leaves bubblewrap's
  // What runs the command inside, after the root drop: a check's
  // isolation stub.
  std::vector<std::string> Inner;
  // The host paths the masks cover, each there when the launch was built:
  // bubblewrap needs it there to mount over it.
  std::vector<std::string> Masks;
  // The folder of the sanitised copies of the system's git configuration
  // made for this launch, removed with the last copy of it.
  std::shared_ptr<const std::string> CopiesHeld;

  // The launch without the mask at path (its cover and the ways made in
  // it), for a start after it vanished from the host.
  Launch Without(const std::string& path) const;
};

}  // namespace zk::contain
