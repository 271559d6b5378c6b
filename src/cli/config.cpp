/*
 * Resolves the configuration directory, reads config.json from it, lays environment variables over
 * the result and writes the file back whole. Reading runs through readConfigFile and
 * decodeConfigFile; LoadConfig turns failures into a Source code, which ConfigProblem later puts
 * into words. Both savers hand their keys to writeConfigKeys, which merges them with what the file
 * already holds. keepReplacedConfig and checkConfigWritable belong before such a write, while
 * there is still something to copy or to refuse. The update pin takes a path of its own, where a
 * file that does not parse is an error.
 */
#include "cli/config.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/client.h"
#include "cli/config_internal.h"
#include "cli/routes_accounts.h"
#include "mail/configdir.h"
#include "wire/tokens.h"

namespace zk::cli {

namespace {

// Whether this process has shown the discovery warning.
std::atomic<bool> discoveryWarned{false};

// What config.json holds, unless it cannot be read: nullopt then.
std::optional<std::string> readConfigFile(const std::string& path) {
  // The cause of a failure is dropped here, so callers cannot tell a missing file from an
  // unreadable one. keepReplacedConfig needs that difference and calls base::ReadFile itself.
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return *text;
}

// The file a write must replace: config.json itself, or what its link
// points at (so that a seat linking its config elsewhere keeps the link).
std::string writeTarget(const std::string& path) {
  // The overloads taking an error_code do not throw on filesystem errors. For a missing file
  // is_symlink answers false, so path comes back as it is and the write creates it.
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  // The write renames a new file over its target, and a rename over a link would replace the link.
  // An error in resolving it falls back to path.
  auto target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

}  // namespace

// getenv gives null for an unset variable, from which no std::string may be built. Unset and
// set-to-empty look the same to callers from here on.
std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Decoding starts from a default configFile, so an absent key leaves its string empty, and the
// readers below take empty as not set.
base::Result<configFile> decodeConfigFile(std::string_view text) {
  configFile f;
  if (auto r = base::json::Unmarshal(text, f, base::json::ReadOptions::Lenient()); !r) return base::Fail(r.error());
  return f;
}

// Three layers, the later over the earlier: Config's own defaults, config.json, the environment.
// With token "a" in the file and ZELTO_TOKEN=b the result is "b", and TokenFrom names the
// variable. A file problem does not end the load, so the variables still apply when Source says
// unparsable.
Config LoadConfig(std::ostream& err) {
  Config c;
  mail::ConfigDirResolution where = mail::ResolveConfigDir();
  c.Source = where.Source;
  c.Dir = where.Dir;
  c.RoleDirs = where.RoleDirs;
  // With several candidate directories no file is opened, so no seat's token or worker can slip
  // into the result.
  if (c.Source != mail::kConfigSourceAmbiguous && !c.Dir.empty()) {
    auto text = readConfigFile(base::JoinPath({c.Dir, "config.json"}));
    if (!text) {
      // A directory chosen by the Env or Override source may lack a file, as before a first
      // registration, and stays usable. For the other sources the code becomes Default, which
      // ConfigProblem reports.
      if (c.Source != mail::kConfigSourceEnv && c.Source != mail::kConfigSourceOverride)
        c.Source = mail::kConfigSourceDefault;
    } else if (auto f = decodeConfigFile(*text); !f) {
      // No field is taken from a file that fails to decode, not even one that stood before the
      // error: {"coordinator":5,"token":"t"} leaves Token empty.
      c.Source = mail::kConfigSourceUnparsable;
    } else {
      const std::string path = base::JoinPath({c.Dir, "config.json"});
      // An empty coordinator counts as absent, so the default address and CoordinatorDefaulted
      // stay; Project is treated the same way below. Token and the worker fields need no such test
      // because their default is empty already.
      if (!f->Coordinator.empty()) {
        c.Coordinator = f->Coordinator;
        c.CoordinatorDefaulted = false;
        c.CoordinatorFrom = path;
      }
      c.Token = f->Token;
      if (!c.Token.empty()) c.TokenFrom = path;
      c.Worker = f->Worker;
      c.WorkerName = f->WorkerName;
      if (!f->Project.empty()) c.Project = f->Project;
      c.CoordinatorUid = ParseUid(f->CoordinatorUid);
    }
  }
  // Set by each call of the lambda below, so it must be read before the next call.
  std::string from;
  // The first name wins only when it holds something: ZELTO_TOKEN="" with QUARVEL_TOKEN=legacy
  // gives "legacy", and from says QUARVEL_TOKEN. When both are empty, from still names the second,
  // but the callers then do not read it.
  auto first = [&from](const char* now, const char* legacy) {
    std::string v = processEnv(now);
    from = v.empty() ? legacy : now;
    return v.empty() ? processEnv(legacy) : v;
  };
  if (std::string v = first("ZELTO_COORDINATOR", "QUARVEL_COORDINATOR"); !v.empty()) {
    c.Coordinator = v;
    c.CoordinatorDefaulted = false;
    c.CoordinatorFrom = from;
  }
  if (std::string v = first("ZELTO_TOKEN", "QUARVEL_TOKEN"); !v.empty()) {
    c.Token = v;
    c.TokenFrom = from;
  }
  // Only the id is replaced; WorkerName remains what the file said.
  if (std::string v = first("ZELTO_WORKER", "QUARVEL_WORKER"); !v.empty()) c.Worker = v;
  // A variable that is set displaces the file's uid even when it does not parse: "998" in the file
  // and "zelto" here leave the uid unset, not 998.
  if (std::string v = processEnv("ZELTO_COORDINATOR_UID"); !v.empty()) c.CoordinatorUid = ParseUid(v);
  // This comes last because the steps above may have changed Source from discovered to default or
  // unparsable, and then the warning would be wrong.
  c.warnIfDiscovered(err);
  return c;
}

void resetDiscoveryWarningForTest() { discoveryWarned = false; }

void Config::warnIfDiscovered(std::ostream& err) const {
  if (Source != mail::kConfigSourceDiscovered) return;
  // exchange sets the flag and returns its old value in one step, so of several threads just one
  // goes on to write. The Source test stands before it so that loads from other sources do not use
  // up the single showing.
  if (discoveryWarned.exchange(true)) return;
  err << base::Sprintf(
      "⚠ ZELTO_CONFIG_DIR is unset; using the only per-role config dir on this host: %s\n"
      "  Set it explicitly to make this deterministic: export ZELTO_CONFIG_DIR=%s\n",
      Dir, Dir);
}

// Source alone decides. The codes that fall to the default label give an empty Error, which tests
// false, so callers can write `if (Error problem = ConfigProblem())`.
base::Error Config::ConfigProblem() const {
  switch (Source) {
    case mail::kConfigSourceDefault:
      return base::Errorf(
          "no ZeltoKorva configuration found — ZELTO_CONFIG_DIR is unset and there is no %s\n"
          "  Falling back to %s, which is almost certainly not your coordinator.\n"
          "  ⛔ Do NOT run `zelto session register`: this seat may already have a session, and\n"
          "     registering again mints a SECOND identity — two worker rows and your mail split\n"
          "     between them.\n"
          "  ✅ Set the variable to this seat's own config dir, e.g.\n"
          "       export ZELTO_CONFIG_DIR=~/.zelto-<role>",
          base::JoinPath({Dir, "config.json"}), Coordinator);
    case mail::kConfigSourceUnparsable:
      return base::Errorf(
          "the configuration at %s exists but could not be parsed\n"
          "  ⛔ Do NOT run `zelto session register` — that would write a NEW identity over a\n"
          "     config that may still name a valid one. Repair or inspect the file first.",
          base::JoinPath({Dir, "config.json"}));
    case mail::kConfigSourceAmbiguous:
      return base::Errorf(
          "ZELTO_CONFIG_DIR is unset and this host has %d per-role config dirs, so I will not guess:\n"
          "    %s\n"
          "  ⛔ Picking one silently is exactly how a seat ends up on another seat's identity.\n"
          "  ✅ export ZELTO_CONFIG_DIR=<the one for this seat>",
          RoleDirs.size(), base::JoinStrings(RoleDirs, "\n    "));
    default:
      return {};
  }
}

base::Error Config::MissingSessionError() const {
  // The problem goes first because its text warns against `zelto session register` for a missing
  // or unparsable file, which is the very command the message below recommends.
  if (base::Error problem = ConfigProblem()) return problem;
  return base::Errorf("no session registered in %s; run `zelto session register` first",
                      base::JoinPath({Dir, "config.json"}));
}

namespace {

// Writes config.json with the owned keys first, in their order, keeping
// every other key the file holds; an owned key without a value is dropped.
base::Result<> writeConfigKeys(const std::vector<std::pair<std::string_view, std::optional<std::string>>>& owned) {
  // This fails when the directory is ambiguous, so a save is refused there rather than landing in
  // one of the seats' directories.
  auto dir = mail::ConfigDir();
  if (!dir) return base::Fail(dir.error());
  if (auto r = base::MkdirAll(*dir, 0700); !r) return base::Fail(base::Errorf("create config dir: %w", r.error()));
  // Resolved once and used for reading the old keys, for the mode and for the write, so all three
  // concern the same file.
  const std::string path = writeTarget(base::JoinPath({*dir, "config.json"}));

  // Keys this write does not own (a seat's updatePin above all) are carried
  // over: the session-start hook saves the configuration at every start.
  auto owns = [&](std::string_view key) {
    // Case is ignored here because the decoder ignores it too. An old "Token" left beside the new
    // "token" would give the file two keys that both decode into the same field.
    return std::any_of(owned.begin(), owned.end(), [&](const auto& o) { return base::EqualFold(o.first, key); });
  };
  std::vector<base::json::Member> kept;
  // A file that is missing, does not parse or is not an object contributes no keys, and the write
  // goes ahead with the owned ones alone.
  if (auto old = readConfigFile(path)) {
    if (auto v = base::json::Parse(*old); v && v->Kind == base::json::Kind::Object) {
      for (auto& m : v->Members) {
        if (!owns(m.Key)) kept.push_back(std::move(m));
      }
    }
  }
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : owned) {
    // The key is left out, and since owns() matches it all the same, its old value is not carried
    // over either. An empty string is different: it is written as "".
    if (!value) continue;
    w.Key(key);
    w.String(*value);
  }
  // Carried keys follow in the order the old file had them. {"Token":"old","updatePin":1520}
  // becomes the owned keys and then updatePin, still a number.
  for (const auto& m : kept) {
    w.Key(m.Key);
    w.WriteValue(m.Value);
  }
  w.EndObject();
  // Encoding errors surface here, while the old file is still untouched.
  auto encoded = w.Take();
  if (!encoded) return base::Fail(base::Errorf("marshal config: %w", encoded.error()));

  // A new file holds a token: owner only. An existing one keeps its mode.
  mode_t mode = 0600;
  // The mask drops the file type bits and keeps the rest: 0100640 becomes 0640. When stat fails,
  // as for a new file, the 0600 above stands.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Whole or not at all: a full disk must not leave the seat without its
  // identity and token.
  if (auto r = base::WriteFileAtomic(path, *encoded, mode); !r) {
    return base::Fail(base::Errorf("write config: %w", r.error()));
  }
  return {};
}

}  // namespace

namespace {

// A configuration file is read whole or not at all; first-run's is a few
// hundred bytes.
constexpr size_t kFirstRunConfigCap = 64 * 1024;
// Longer than any address a person types.
constexpr size_t kAddressCap = 2048;

// Whether fd is this user's, of the kind wanted, and writable by no one
// else.
bool ownedHere(int fd, mode_t kind) {
  // fstat looks at what is already open rather than at a name, so what is judged is what gets
  // read, even if the name is changed in between. Mode 0755 passes, and 0775 fails on the group's
  // write bit.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string firstRunAdminCoordinator() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  // Home itself may be a link, so it is opened without O_NOFOLLOW; the strict checks begin with
  // the directories below it.
  base::UniqueFd dir(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return "";
  for (const char* step : {"zelto-first-run", "admin"}) {
    // Opened relative to the directory just checked, so exchanging a part of the path already
    // passed has no effect on the walk.
    base::UniqueFd sub(::openat(dir.Get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.Get() < 0 || !ownedHere(sub.Get(), S_IFDIR)) return "";
    // openat needs the parent open, so dir is replaced only after sub has been opened and checked.
    dir = std::move(sub);
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; ownedHere then
  // turns it away as not a regular file.
  base::UniqueFd file(::openat(dir.Get(), "config.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0 || !ownedHere(file.Get(), S_IFREG)) return "";
  // One byte beyond the cap is asked for, so that 65536 bytes, which pass, can be told from 65537,
  // which are refused rather than cut short.
  auto text = base::ReadUpTo(file.Get(), kFirstRunConfigCap + 1, "config.json");
  if (!text || text->size() > kFirstRunConfigCap) return "";
  auto f = decodeConfigFile(*text);
  if (!f || f->Coordinator.size() > kAddressCap) return "";
  // The lower-case copy serves the scheme test alone; the address is returned as the file spells
  // it.
  const std::string lower = base::ToLower(f->Coordinator);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return "";
  // The loop variable is unsigned because bytes from 0x80 up could be negative as plain char and
  // would then be caught by the wrong half of the test. Blanks, control characters, DEL and
  // non-ASCII bytes are refused, which leaves printable ASCII.
  for (unsigned char c : f->Coordinator) {
    if (c <= ' ' || c >= 0x7f) return "";
  }
  return f->Coordinator;
}

// Takes the same first steps as writeConfigKeys, with the same error texts, so a problem shows
// before anything depends on the write. The directory it makes stays behind.
base::Result<> checkConfigWritable() {
  auto dir = mail::ConfigDir();
  if (!dir) return base::Fail(dir.error());
  if (auto r = base::MkdirAll(*dir, 0700); !r) return base::Fail(base::Errorf("create config dir: %w", r.error()));
  const std::string path = writeTarget(base::JoinPath({*dir, "config.json"}));
  // A name that does not exist makes lstat fail and so passes, since the write would create it. A
  // directory or a device under that name is refused.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("write config: %s is not a regular file", path));
  }
  // The write makes a file beside its target and renames it over: one
  // made and removed here shows that it can.
  std::string probe = base::JoinPath({std::filesystem::path(path).parent_path().string(), ".config.json.probe-XXXXXX"});
  // mkostemp writes the chosen name over the X's in probe, which is why it gets the mutable buffer
  // and why the unlink below finds the right file.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("write config: %w", base::MakePathError("create", probe, errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

base::Result<> SaveCLIConfigFull(const std::string& coordinator, const std::string& token, const std::string& worker,
                                 const std::string& worker_name, const std::string& project) {
  // Empty arguments are written as "", so this call can clear an old value. joinToken, joinTokenId
  // and coordinatorUid are not owned here and are carried over from the file.
  return writeConfigKeys({{"coordinator", coordinator},
                          {"project", project},
                          {"token", token},
                          {"worker", worker},
                          {"workerName", worker_name}});
}

base::Result<> saveInitConfig(const std::string& coordinator, const std::string& token, const std::string& worker,
                              const std::string& worker_name, const std::string& project, const initKeys& keys) {
  // Only joinTokenId and coordinatorUid pass through this. They are still owned when empty, so a
  // later init without a uid removes the one an earlier init saved. joinToken is written even when
  // empty.
  auto unlessEmpty = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); };
  return writeConfigKeys({{"coordinator", coordinator},
                          {"project", project},
                          {"token", token},
                          {"worker", worker},
                          {"workerName", worker_name},
                          {"joinToken", keys.JoinToken},
                          {"joinTokenId", unlessEmpty(keys.JoinTokenID)},
                          {"coordinatorUid", unlessEmpty(keys.CoordinatorUid)}});
}

std::optional<uid_t> ParseUid(std::string_view text) {
  auto n = base::Atoi(text);
  // Printing the number back and comparing refuses other spellings of it: "0998" reads as 998,
  // whose text differs. The largest value accepted is 4294967294, because 4294967295 is uid_t's
  // -1, which system calls such as chown take as "leave unchanged".
  if (!n || *n < 0 || *n > int64_t{UINT32_MAX} - 1 || std::to_string(*n) != text) return std::nullopt;
  return static_cast<uid_t>(*n);
}

// A directory that cannot be chosen, a missing file and one that does not parse all give the same
// empty struct.
configFile savedConfigFile() {
  auto dir = mail::ConfigDir();
  if (!dir) return {};
  auto text = readConfigFile(base::JoinPath({*dir, "config.json"}));
  if (!text) return {};
  auto f = decodeConfigFile(*text);
  return f ? *f : configFile{};
}

namespace {

// The result points into url and must not outlive it.
std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// data under the first of path.previous-1, -2, ... that does not exist:
// written whole to a temporary file, then linked to the name, which fails
// rather than replace a file already there.
base::Result<std::string> writeUnderFreeName(const std::string& dir, const std::string& path, std::string_view data) {
  // Made in the same directory as the final name, because link cannot cross filesystems.
  std::string tmp = base::JoinPath({dir, ".config.json.kept-XXXXXX"});
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::MakePathError("create", tmp, errno));
  // From here on errors are collected instead of returned, so the descriptor is closed and the
  // temporary name removed on every way out.
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::MakePathError("chmod", tmp, errno);
  for (size_t done = 0; !err && done < data.size();) {
    // write may take fewer bytes than offered, so the loop resumes at done. An interrupted call is
    // repeated, and a result of 0 becomes EIO, since the loop would otherwise never end.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = base::MakePathError("write", tmp, n < 0 ? errno : EIO);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Synced before it gets its lasting name, so that name is not given to data the disk has
  // refused.
  if (!err && ::fsync(fd) != 0) err = base::MakePathError("sync", tmp, errno);
  // Closed even after an error, whose message is kept over that of the close.
  if (::close(fd) != 0 && !err) err = base::MakePathError("close", tmp, errno);
  std::string kept;
  // With previous-1 and previous-2 present, n = 1 and 2 fail with EEXIST, n = 3 succeeds and the
  // filled kept ends the loop. Two runs at once cannot get the same name, because link itself
  // decides whether it is free.
  for (int n = 1; !err && n <= kKeptConfigs && kept.empty(); ++n) {
    const std::string name = path + ".previous-" + std::to_string(n);
    if (::link(tmp.c_str(), name.c_str()) == 0) {
      kept = name;
    } else if (errno != EEXIST) {
      err = base::MakePathError("link", name, errno);
    }
  }
  ::unlink(tmp.c_str());
  if (err) return base::Fail(err);
  // Reached without an error only when each name up to kKeptConfigs was taken.
  if (kept.empty()) {
    return base::Fail(base::Errorf("%s already keeps %d earlier configurations; remove the ones no longer needed", dir,
                                   kKeptConfigs));
  }
  return kept;
}

}  // namespace

base::Result<std::string> keepReplacedConfig(const std::string& coordinator, const std::string& token) {
  auto dir = mail::ConfigDir();
  if (!dir) return base::Fail(dir.error());
  const std::string path = base::JoinPath({*dir, "config.json"});
  auto text = base::ReadFile(path);
  if (!text) {
    // No file means nothing to lose. Any other read failure is an error, because the caller would
    // go on to replace content that was not copied.
    if (base::Is(text.error(), base::ErrNotExist())) return std::string();
    return base::Fail(base::Errorf("read %s to keep it: %w", path, text.error()));
  }
  if (base::TrimSpace(*text).empty()) return std::string();
  auto saved = decodeConfigFile(*text);
  std::string what = "it does not parse";
  if (saved) {
    // What init drops, by its own rule: a token it replaces, and with
    // another coordinator the session and join token kept for this one.
    // Settings of other keys (an update pin) stay in the file.
    const bool same_coordinator = !saved->Coordinator.empty() &&
                                  withoutTrailingSlashes(saved->Coordinator) == withoutTrailingSlashes(coordinator);
    // An empty saved token is not a loss: "" against "t" keeps nothing, "old" against "t" keeps a
    // copy.
    const bool token_lost = !saved->Token.empty() && saved->Token != token;
    // With no coordinator saved, same_coordinator is false, so a file holding just a worker is
    // kept as a session on the default address. {"updatePin":1520} has none of the three values
    // and is not.
    const bool session_lost =
        !same_coordinator && (!saved->Coordinator.empty() || !saved->Worker.empty() || !saved->JoinToken.empty());
    if (!token_lost && !session_lost) return std::string();
    // The text says that a token was there but does not show it. A file without a coordinator is
    // described by the default address, the one LoadConfig would have used.
    what = "coordinator " + (saved->Coordinator.empty() ? std::string(kDefaultCoordinator) : saved->Coordinator);
    if (!saved->Token.empty()) what += ", with its token";
  }
  // The text goes in as read, not re-encoded, so a file that does not parse is kept byte for byte.
  auto kept = writeUnderFreeName(*dir, path, *text);
  if (!kept) return base::Fail(base::Errorf("keep %s before replacing it: %w", path, kept.error()));
  return base::Sprintf("the configuration this replaces (%s) is kept in %s", what, *kept);
}

base::Error missingSessionError(const base::Context& ctx, const Client& c, const Config& cfg) {
  if (base::Error problem = cfg.ConfigProblem()) return problem;
  auto standing = GetSession(c, ctx);
  // The special advice needs a role that is known and below runner. If the question fails or the
  // answer names no role, the general message is given.
  if (!standing || standing->Role.empty() || wire::RoleAtLeast(standing->Role, "runner")) {
    return cfg.MissingSessionError();
  }
  return base::Errorf(
      "no session registered in %s, and this token (role %s) cannot register one: that takes a runner's token. An "
      "administrator mints a session token for your worker: zelto token create --role runner --session --name <your "
      "account name>; zelto init --coordinator %s --token - keeps it, then zelto session register --name <your "
      "account name> registers the worker",
      base::JoinPath({cfg.Dir, "config.json"}), standing->Role, cfg.Coordinator);
}

base::Result<std::string> genToken() {
  unsigned char b[16];
  // Anything but 1 means the buffer holds no usable random bytes.
  if (RAND_bytes(b, sizeof b) != 1) {
    return base::Fail(base::Errorf("generate token: %w", base::NewError("secure random source failed")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives two digits, high half first: 0xa7 becomes "a7". Being unsigned, c >> 4 stays
  // within 0 to 15 and can index kHex.
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

base::Result<int64_t> parsePinValue(std::string_view label, std::string_view text) {
  auto n = base::Atoi(text);
  // As in ParseUid, the number must print back to the same text, so "+5" and "01520" are refused.
  if (!n || *n < 0 || std::to_string(*n) != text) {
    return base::Fail(
        base::Errorf("%s %s is not a build number: give a decimal build such as 1520, or 0 for no pin", label, text));
  }
  return *n;
}

base::Result<updatePin> loadUpdatePin(const envLookup& env) {
  // A variable that is set settles the matter: a bad value is an error and does not fall back to
  // the file's pin.
  if (std::string v = env("ZELTO_UPDATE_PIN"); !v.empty()) {
    auto pin = parsePinValue("ZELTO_UPDATE_PIN", v);
    if (!pin) return base::Fail(pin.error());
    return updatePin{*pin, "ZELTO_UPDATE_PIN"};
  }
  mail::ConfigDirResolution where = mail::ResolveConfigDir();
  if (where.Source == mail::kConfigSourceAmbiguous || where.Dir.empty()) return updatePin{};
  const std::string path = base::JoinPath({where.Dir, "config.json"});
  auto text = readConfigFile(path);
  if (!text) return updatePin{};
  auto f = decodeConfigFile(*text);
  // LoadConfig only records this case, but here it must fail: answering 0 would mean "no pin"
  // while the file may well hold one.
  if (!f) return base::Fail(base::Errorf("%s does not parse, so its updatePin is unknown: %v", path, f.error()));
  // This is the value's JSON text as written, not a decoded one. A quoted "1520" still has its
  // quotes and 1520.0 its fraction, so parsePinValue refuses both.
  const std::string& raw = f->UpdatePin.Text;
  if (raw.empty() || raw == "null") return updatePin{};
  const std::string label = "updatePin in " + path;
  auto pin = parsePinValue(label, raw);
  if (!pin) return base::Fail(pin.error());
  return updatePin{*pin, label};
}

std::string cliUpdatePin(const envLookup& env) {
  auto pin = loadUpdatePin(env);
  if (!pin) return "";
  return std::to_string(pin->Pin);
}

std::string withoutCredentials(std::string_view url) {
  auto u = base::ParseURL(url);
  // Text that does not parse, or that has no user part, is returned unchanged rather than rebuilt
  // from its pieces.
  if (!u || !u->User) return std::string(url);
  u->User.reset();
  return u->String();
}

std::string cliUpdateSource(const base::Result<wire::CoordinatorUpdate>& answer) {
  // A not-found answer counts as a coordinator that names no channel; any other failure leaves the
  // source unknown.
  if (!answer) return base::Is(answer.error(), ErrNotFound()) ? "coordinator" : "";
  std::string channel = base::TrimSpace(answer->UpdateURL);
  if (channel.empty()) return "coordinator";
  std::string_view u = answer->UpdateURL;
  while (u.ends_with('/')) u.remove_suffix(1);
  return withoutCredentials(std::string(u) + "/cli");
}

}  // namespace zk::cli
