// A thin layer over libsqlite3: one connection guarded by a mutex, prepared
// statements with bound parameters only, small result sets read whole,
// cursors that step larger ones a row at a time, and transactions that roll
// back unless committed.
//
// A Querier is either the connection (Db) or an open transaction (Tx). While
// a Tx is open it owns the connection; a statement sent on the Db from the
// thread that holds the Tx is refused with ErrConnBusy instead of waiting
// for ever, and other threads wait until the Tx ends.
//
// A Cursor opened on the Db holds the connection as long as it lives: other
// threads wait, while the thread that opened it may still send statements
// on the Db between its steps (each runs on its own prepared statement), so
// rows can be judged as they arrive. That thread may not begin a
// transaction meanwhile (ErrConnBusy), and must not wait for a lock whose
// holder may be waiting for the connection: close the cursor first. A
// cursor stays on the thread that opened it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace zk::store {

// Heterogeneous lookup so a statement text can be found without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using base::Error;
using base::Result;

// Raw bytes for a BLOB column.
struct Blob {
  std::string Bytes;
};

// One column value or statement parameter.
class Value {
 public:
  enum class Type { Null, Int, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Int), i_(b ? 1 : 0) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I v)
      : type_(Type::Int), i_(static_cast<int64_t>(v)) {}
  Value(double v) : type_(Type::Real), f_(v) {}
  Value(std::string_view s) : type_(Type::Text), s_(s) {}
  Value(const std::string& s) : type_(Type::Text), s_(s) {}
  Value(std::string&& s) : type_(Type::Text), s_(std::move(s)) {}
  Value(const char* s) : type_(Type::Text), s_(s ? s : "") {}
  Value(Blob b) : type_(Type::Blob), s_(std::move(b.Bytes)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  // Numeric reads convert like SQLite does; NULL reads as 0.
  int64_t Int() const;
  double Real() const;
  // Text or blob bytes; NULL reads as "", numbers as their decimal text.
  std::string Text() const;
  // The bytes of a text or blob value without a copy; "" for other types.
  std::string_view TextView() const;
  // The type name of the value ("<nil>", "int64", "float64",
  // "string", "[]uint8"), for scan refusals.
  std::string TypeName() const;

 private:
  Type type_ = Type::Null;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
};

using Params = std::vector<Value>;

// One result row.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}

  size_t size() const { return cols_.size(); }
  const Value& operator[](size_t i) const;
  bool IsNull(size_t i) const { return (*this)[i].IsNull(); }
  int64_t Int(size_t i) const { return (*this)[i].Int(); }
  double Real(size_t i) const { return (*this)[i].Real(); }
  std::string Text(size_t i) const { return (*this)[i].Text(); }
  std::optional<int64_t> OptInt(size_t i) const;
  std::optional<double> OptReal(size_t i) const;

 private:
  std::vector<Value> cols_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

// A failure reported by SQLite, with its result codes. Its text is SQLite's
// message ("duplicate column name: x", "UNIQUE constraint failed: t.c").
class SqliteError : public base::ErrorImpl {
 public:
  SqliteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  bool IsConstraint() const;
  bool IsUniqueViolation() const;

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

// Refusal of a statement sent on the connection by the thread that already
// holds it (an open transaction): it would otherwise wait for ever.
const Error& ErrConnBusy();
// A statement on a closed connection.
const Error& ErrConnClosed();

class Db;
class Tx;

// The rows of one statement, stepped one at a time and read in place. It is
// closed (its statement reset, the connection handed back) by Close, by the
// step that finds no further row, by a failed step, or when it goes away.
// A cursor on a Tx must not outlive it; the Tx's end closes it.
class Cursor {
 public:
  Cursor() = default;
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  ~Cursor();

  // true on a row; false when there is none left.
  Result<bool> Next();
  void Close();
  bool IsOpen() const { return stmt_ != nullptr; }

  // Reads of the current row, converting like Value does. A view stays
  // valid until the next step or the close.
  size_t size() const;
  Value::Type Type(size_t i) const;
  bool IsNull(size_t i) const;
  int64_t Int(size_t i) const;
  double Real(size_t i) const;
  std::optional<int64_t> OptInt(size_t i) const;
  // Text or blob bytes; NULL reads as "", a number as SQLite's text of it.
  std::string_view TextView(size_t i) const;
  // As Row::Text: a number reads as Value::Text writes it.
  std::string Text(size_t i) const;
  // An owned copy of one column, or of the whole row.
  Value At(size_t i) const;
  Row Current() const;

 private:
  friend class Db;
  friend class Tx;
  Cursor(Db* db, Tx* tx, sqlite3_stmt* stmt, bool* in_use) : db_(db), tx_(tx), stmt_(stmt), in_use_(in_use) {}
  int col(size_t i) const;

  Db* db_ = nullptr;
  Tx* tx_ = nullptr;  // set when opened on a transaction
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag; null for a statement of its own
};

// Reads a row's columns in order, so that a scan states the order of its
// SELECT once: t.ID = c.Text(); t.Brief = c.Text(); ...; then c.Done(),
// which fails unless exactly the row's columns were read. It reads a Row, or
// a Cursor's current row in place, alike. Past the last column every read is
// of NULL, and Done fails.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(&row), size_(row.size()) {}
  explicit RowReader(const Cursor& cur) : cur_(&cur), size_(cur.size()) {}

  // The next column's type, without reading it.
  Value::Type Type() const {
    if (read_ >= size_) return Value::Type::Null;
    return row_ ? (*row_)[read_].type() : cur_->Type(read_);
  }
  bool NextIsNull() const { return Type() == Value::Type::Null; }

  // Inline, so that a scan over a cursor costs no more calls than reading
  // the cursor by column number.
  int64_t Int() {
    const size_t i = take();
    if (i == npos) return 0;
    return row_ ? (*row_)[i].Int() : cur_->Int(i);
  }
  double Real() {
    const size_t i = take();
    if (i == npos) return 0;
    return row_ ? (*row_)[i].Real() : cur_->Real(i);
  }
  std::string Text() {
    const size_t i = take();
    if (i == npos) return {};
    return row_ ? (*row_)[i].Text() : cur_->Text(i);
  }
  // Text or blob bytes without a copy; valid until the cursor steps.
  std::string_view TextView() {
    const size_t i = take();
    if (i == npos) return {};
    return row_ ? (*row_)[i].TextView() : cur_->TextView(i);
  }
  std::optional<int64_t> OptInt();
  std::optional<double> OptReal();
  // An owned copy of the next column.
  Value Next();
  void Skip() { ++read_; }

  // Fails, naming both counts, when fewer or more columns were read than
  // the row has.
  Result<> Done() const;
  // value once Done passes.
  template <class T>
  Result<T> Done(T value) const {
    if (auto r = Done(); !r) return base::Fail(r.error());
    return value;
  }

 private:
  // The index to read, or npos past the end.
  size_t take() {
    const size_t i = read_++;
    return i < size_ ? i : npos;
  }
  static constexpr size_t npos = static_cast<size_t>(-1);

  const Row* row_ = nullptr;
  const Cursor* cur_ = nullptr;
  size_t size_ = 0;
  size_t read_ = 0;
};

// Statement target: the connection or an open transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) = 0;
  virtual Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;
  // Binds params and returns a cursor before the first row.
  virtual Result<Cursor> OpenCursor(std::string_view sql, const Params& params = {}) = 0;
  // The first row, without stepping further; base::ErrNoRows() when there
  // is none.
  virtual Result<Row> QueryRow(std::string_view sql, const Params& params = {}) = 0;
};

class Db final : public Querier {
 public:
  // Only records the path; the connection is made by the first statement.
  explicit Db(std::string path);
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<Cursor> OpenCursor(std::string_view sql, const Params& params = {}) override;
  Result<Row> QueryRow(std::string_view sql, const Params& params = {}) override;
  // Runs a fixed multi-statement script (no parameters, no outside text).
  Result<> ExecScript(std::string_view sql);
  // The pager's data version: it moves with every commit to the file, this
  // connection's at once and another's from this connection's next
  // statement on. Unlike PRAGMA data_version it needs no read transaction.
  Result<int64_t> DataVersion();
  // What can be learnt, at this moment, of commits to the file by any
  // connection, this one included: in WAL mode the header of the WAL index
  // that every connection to the file shares, read in shared memory without
  // taking the connection or any file lock (every commit rewrites it, and a
  // reset of the log gives it new salts, so it never returns to an earlier
  // value). Where it cannot be read whole (no WAL, or a commit writing it at
  // that moment), PRAGMA data_version, which opens a read transaction of its
  // own and so never misses another connection's commit, beside this
  // connection's change counter. Two equal stamps mean no row changed in
  // between.
  static constexpr std::size_t kWalHeaderWords = 12;
  struct ChangeStamp {
    std::array<uint32_t, kWalHeaderWords> Shared{};  // all zero when data_version stood in
    int64_t Others = -1;                             // data_version, or -1 beside a header
    int64_t Own = -1;                                // the change counter, or -1 beside a header
    bool operator==(const ChangeStamp&) const = default;
  };
  Result<ChangeStamp> Changes();

  // BEGIN IMMEDIATE (or BEGIN when immediate is false); the returned Tx
  // holds the connection until it commits or is destroyed.
  Result<std::unique_ptr<Tx>> Begin(bool immediate = true);

  Result<> Close();
  const std::string& path() const { return path_; }

 private:
  friend class Tx;
  friend class Cursor;
  class Lock;
  // A statement from the cache, or a fresh one while the cached one is in a
  // live cursor.
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;  // held by a live cursor
  };
  struct Lease {
    sqlite3_stmt* stmt = nullptr;
    Cached* cached = nullptr;  // the cache entry; none for a fresh statement
  };
  struct StmtGuard;
  // may_share: the calling thread may run beside its own live cursors.
  Result<Lock> Acquire(bool may_share);
  Result<> EnsureOpen();  // caller holds the lock
  Result<ExecResult> ExecLocked(std::string_view sql, const Params& params);
  Result<Rows> QueryLocked(std::string_view sql, const Params& params);
  Result<Row> QueryRowLocked(std::string_view sql, const Params& params);
  Result<Cursor> CursorLocked(Tx* tx, std::string_view sql, const Params& params);
  Result<> ScriptLocked(std::string_view sql);
  Result<Lease> LeaseLocked(std::string_view sql);
  void ReturnLocked(const Lease& lease);
  void CursorClosed(const Cursor& c);
  void FinalizeCachedLocked();
  void LearnJournalLocked();
  // The mapped WAL index while the connection is in WAL mode, else null.
  const volatile uint32_t* WalHeaderLocked();
  // Withdraws the header from readers without the connection, for good.
  void LeaveWalLocked();
  static int Authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*);

  std::string path_;
  sqlite3* conn_ = nullptr;
  bool closed_ = false;
  // The WAL file while the connection is in WAL mode, taken once the mode is
  // known; null before and outside WAL mode.
  bool journal_known_ = false;
  sqlite3_file* wal_file_ = nullptr;
  // Set once the connection may have left WAL mode (or closed): the index
  // is then never read again.
  bool wal_left_ = false;
  // Waiters watch owner_: it gets a cache line of its own, so that their
  // reading never slows the holder's writes to the fields beside it.
  static constexpr std::size_t kCacheLine = 64;
  alignas(kCacheLine) std::mutex mu_;  // what Lock holds: guards conn_, closed_ and stmts_
  alignas(kCacheLine) std::atomic<std::thread::id> owner_{};
  alignas(kCacheLine) std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> stmts_;
  // Live cursors opened on the Db, and the hold on the connection they
  // share; touched only by the thread that holds the connection.
  int cursors_ = 0;
  std::unique_ptr<Lock> cursor_hold_;
  // The WAL index header for Changes to read without the connection:
  // published under mu_, withdrawn under mu_ before anything can unmap it,
  // and the withdrawal waits out the readers counted here.
  alignas(kCacheLine) std::atomic<const volatile uint32_t*> wal_header_{nullptr};
  std::atomic<int> header_readers_{0};
};

class Db::Lock {
 public:
  Lock(Db* db, std::unique_lock<std::mutex> lk);
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&&) = delete;
  ~Lock();
  // Hands the connection back before the Lock itself goes away.
  void Release();

 private:
  Db* db_;
  std::unique_lock<std::mutex> lk_;
};

class Tx final : public Querier {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<Cursor> OpenCursor(std::string_view sql, const Params& params = {}) override;
  Result<Row> QueryRow(std::string_view sql, const Params& params = {}) override;
  Result<> ExecScript(std::string_view sql);
  Result<> Commit();
  // Rolls back; a no-op after Commit or an earlier Rollback.
  Result<> Rollback();

 private:
  friend class Db;
  friend class Cursor;
  Tx(Db* db, Db::Lock lock) : db_(db), lock_(std::move(lock)) {}
  // Resets the statements of cursors left open before the Tx ends.
  void CloseCursors();
  Db* db_;
  Db::Lock lock_;
  bool done_ = false;
  std::vector<Cursor*> cursors_;
};

}  // namespace zk::store
