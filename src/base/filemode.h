// A file's type and permission bits as text ("drwxr-xr-x"), and who besides
// its owner they let in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace zk::base {

// The type letters of "dalTLDpSugct?" that apply (a character device is
// "Dc"), then the nine permission letters: "drwxr-xr-x", "prw-r--r--",
// "-rw-------".
std::string FileModeString(mode_t mode);

// Whether a user other than the file's owner may write (read) it, by its
// mode bits, as ssh judges a key file. The group's bits do not count when
// the group is the owner's own: the owner's primary group, named as the
// owner, with no other member, as user-private groups give every file.
bool OthersMayWrite(const struct stat& st);
bool OthersMayRead(const struct stat& st);

// The name of the user uid, or "uid N" when it has none.
std::string UserName(uid_t uid);

}  // namespace zk::base
