// One process per database: an exclusive lock on "<db>.lock" beside the
// database file, held for as long as the process works on it, so that a
// second coordinator started on the same file stops before it writes
// anything instead of running a second reactor over the same rows.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace zk::store {

using base::Error;
using base::Result;

// "another coordinator holds it"; the error of Acquire when the lock is
// taken names the database and, when the lock file tells it, the holder's pid.
const Error& ErrDatabaseHeld();

// "<db>.lock".
std::string LockPathFor(const std::string& db_path);

class DatabaseLock {
 public:
  // Takes the lock without waiting and writes this process's pid into the
  // lock file (mode 0600, created when missing). The descriptor is
  // close-on-exec, so a program this process starts never inherits the lock.
  // Refusals: "database <db>: another coordinator holds it (pid <n>)", the
  // pid left out when the lock file does not give one; "lock database <db>:
  // <cause>" when the lock file cannot be opened or locked.
  static Result<std::unique_ptr<DatabaseLock>> Acquire(const std::string& db_path);

  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Gives the lock up now (also done when the value goes away).
  void Release();

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zk::store
