// The cheapest way to the answer of ClaimNext with the head of the queue
// claimable: the head row by the same index seek (the candidate statement,
// stepped once), the same conditional UPDATE and the event INSERT, on a raw
// connection to the same file with every statement prepared once.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/claim/claim_internal.h"

namespace zk::bench {

class ClaimFloor {
 public:
  // cap is the held-claim cap the store applies, bound as ClaimNext binds it.
  ClaimFloor(const std::string& path, int64_t cap) : cap_(cap) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("open");
    sqlite3_exec(db_, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    seek_ = prepare(store::queuedCandidateQuery("").sql.c_str());
    update_ = prepare(store::kClaimUpdateSQL);
    insert_ = prepare("INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)");
  }
  ~ClaimFloor() {
    sqlite3_finalize(seek_);
    sqlite3_finalize(update_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  ClaimFloor(const ClaimFloor&) = delete;
  ClaimFloor& operator=(const ClaimFloor&) = delete;

  // Claims the head for worker; microseconds taken. The head must be want.
  double Once(const char* worker, const std::string& want, int64_t now) {
    auto start = std::chrono::steady_clock::now();
    if (sqlite3_step(seek_) != SQLITE_ROW) fail("seek");
    std::string id(reinterpret_cast<const char*>(sqlite3_column_text(seek_, 0)));
    for (int c = 1; c < sqlite3_column_count(seek_); ++c) (void)sqlite3_column_text(seek_, c);
    sqlite3_reset(seek_);
    const std::string branch = "co/" + std::string(worker) + "/" + id.substr(0, 8);
    sqlite3_bind_text(update_, 1, worker, -1, SQLITE_STATIC);
    sqlite3_bind_text(update_, 2, branch.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(update_, 3, now);
    sqlite3_bind_text(update_, 4, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(update_, 5, cap_);
    sqlite3_bind_text(update_, 6, worker, -1, SQLITE_STATIC);
    sqlite3_bind_int64(update_, 7, cap_);
    if (sqlite3_step(update_) != SQLITE_DONE || sqlite3_changes(db_) != 1) fail("update");
    sqlite3_reset(update_);
    sqlite3_bind_text(insert_, 1, "task.assigned", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, worker, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, now);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert");
    sqlite3_reset(insert_);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (id != want) fail("finding the head");
    return us;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) fail(sql);
    return st;
  }
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "claim floor: %s failed: %s\n", what, db_ ? sqlite3_errmsg(db_) : "");
    std::exit(1);
  }

  int64_t cap_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* seek_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace zk::bench
