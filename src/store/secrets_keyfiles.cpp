// Who may touch the files kept beside the database: the folder, the key
// file and the tip file beside it, judged on what was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"
#include "base/filemode.h"
#include "base/format.h"
#include "store/secrets_internal.h"
#include "store/store.h"

namespace zk::store {

using base::Sprintf;

namespace {

// Everything a text names about a file: its owner and mode.
std::string ownerAndMode(const struct stat& st) {
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // a st_mode of 0100640 prints as 0640 and a folder with 041777 as 1777.
  return Sprintf("owner %s, mode %04o", base::UserName(st.st_uid), st.st_mode & 07777);
}

std::string us() { return base::UserName(::geteuid()); }

// Compares with the effective uid, the same one us() names, so the user in a message is the one
// the test was made against.
bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid(); }

}  // namespace

// The checks run in order and the first that applies supplies the text. LoadStoreKey calls this
// before it opens or creates the key file, so a refused folder gets no new key.
std::string DataFolderRefusal(const std::string& dir) {
  struct stat st {};
  // stat follows a symbolic link, so a linked folder is judged by its target's owner and mode.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";  // said when the database is opened
  // Root's ownership passes here only; a root-owned folder must still pass the mode checks below.
  if (!ownedByUs(st) && st.st_uid != 0) {
    return Sprintf(
        "the data folder %s (%s) belongs to another user than %s, who runs the coordinator, and that user may replace "
        "the database, the key file and the audit tip in it; nothing was started: run `chown %s %s` and `chmod 700 "
        "%s`, then start again",
        dir, ownerAndMode(st), us(), us(), dir, dir);
  }
  // Must come before the plain write check: a folder with mode 1777 meets both, and the chmod 700
  // advised there would be wrong for a folder that others share.
  if ((st.st_mode & S_ISVTX) && base::OthersMayWrite(st)) {
    return Sprintf(
        "the data folder %s (%s) is shared: any user may create files in it and so claim the names the coordinator "
        "keeps beside its database (the key file, the audit tip, the database's journal); nothing was started: give "
        "the database a folder of its own, made with `mkdir -m 700 <folder>`, and start again with --db in it",
        dir, ownerAndMode(st));
  }
  if (base::OthersMayWrite(st)) {
    return Sprintf(
        "the data folder %s (%s) may be written by other users, who could replace the database, the key file and the "
        "audit tip in it; nothing was started: run `chmod 700 %s`, then start again",
        dir, ownerAndMode(st), dir);
  }
  return "";
}

// Expects the st that readKeyFile filled from the open descriptor, so the verdict covers the very
// bytes that were read. Unlike the folder check, this makes no exception for root: a root-owned
// key file is refused when the coordinator runs as another user.
std::string keyFileDistrust(const std::string& path, const struct stat& st) {
  if (!ownedByUs(st)) {
    return Sprintf(
        "the key file %s (%s) belongs to another user than %s, who runs the coordinator: that user made or replaced "
        "it, so neither the secrets nor the audit chain sealed with it can be trusted; nothing was started: if the "
        "file is the coordinator's own, run `chown %s %s` and `chmod 600 %s`, then start again",
        path, ownerAndMode(st), us(), us(), path, path);
  }
  if (base::OthersMayWrite(st)) {
    return Sprintf(
        "the key file %s (%s) may be written by other users, who could replace the key; nothing was started: run "
        "`chmod 600 %s`, then start again",
        path, ownerAndMode(st), path);
  }
  // A file with mode 0644 passes the write check and stops here.
  if (base::OthersMayRead(st)) {
    return Sprintf(
        "the key file %s (%s) may be read by other users, who could open the secrets sealed with it and seal the audit "
        "chain anew; nothing was started: run `chmod 600 %s`, then start again, and set the secrets again should "
        "another user have read it",
        path, ownerAndMode(st), path);
  }
  return "";
}

std::string tipFileDistrust(const std::string& path, const struct stat& st, const std::string& key_path) {
  // Built first because both refusals end with it. It quotes the constant that keyFileAsksReanchor
  // searches for, so the advice and the detection cannot drift apart.
  const std::string afresh = Sprintf(
      "if not, delete it, add the line \"%s\" at the end of %s and restart, which anchors the chain afresh at its "
      "newest row as it stands",
      kReanchorLine, key_path);
  if (!ownedByUs(st)) {
    return Sprintf(
        "the chain's tip kept beside the key cannot be trusted: %s (%s) belongs to another user than %s, who runs the "
        "coordinator, so that user may have made or replaced it; rows cut from the end cannot be told from a whole "
        "chain until an operator acts: if the file is the coordinator's own, run `chown %s %s` and `chmod 600 %s` "
        "and restart; %s",
        path, ownerAndMode(st), us(), us(), path, path, afresh);
  }
  // There is no read check after this one, so mode 0644 is accepted for the tip file though the
  // key file would be refused.
  if (base::OthersMayWrite(st)) {
    return Sprintf(
        "the chain's tip kept beside the key cannot be trusted: %s (%s) may be written by other users, who could have "
        "put an earlier tip in it; rows cut from the end cannot be told from a whole chain until an operator acts: if "
        "the file is as the coordinator wrote it, run `chmod 600 %s` and restart; %s",
        path, ownerAndMode(st), path, afresh);
  }
  return "";
}

Result<keyFileBytes> readKeyFile(const std::string& path) {
  // No O_NONBLOCK: a key fed through a pipe is read once its writer comes.
  // A link is followed (a secrets mount keeps its files behind links): what
  // is judged is the file opened, and only who may write the folder could
  // have placed the link.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The errno has to reach the caller: LoadStoreKey creates a key only when this error matches
  // ErrNotExist, and any other failure stops the load.
  if (fd.Get() < 0) return base::Fail(base::MakePathError("open", path, errno));
  keyFileBytes out;
  // Asks the descriptor, not the path, so a file swapped in after the open cannot lend its owner
  // and mode to these bytes.
  if (::fstat(fd.Get(), &out.st) != 0) return base::Fail(base::MakePathError("stat", path, errno));
  auto data = base::ReadUpTo(fd.Get(), kKeyFileReadLimit, path);
  if (!data) return base::Fail(data.error());
  out.data = std::move(*data);
  // Nothing is judged here: readKey checks for the 32 key bytes, and LoadStoreKey passes st to
  // keyFileDistrust before it uses data.
  return out;
}

}  // namespace zk::store
