#include "store/sqlite.h"
#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/format.h"

namespace zk::store {

namespace {

// Statements are kept prepared per connection: preparing against a schema of
// this size costs more than most of the statements themselves. The texts are
// the program's own fixed SQL, so the cache stays small; the cap only guards
// against a caller that builds texts.
constexpr std::size_t kStmtCacheCap = 1024;

// A statement holds the connection for microseconds, while a thread that
// sleeps on the mutex pays a futex wake-up and a reschedule that often take
// longer than the statement itself; under concurrent requests the connection
// then sits idle between holders. So a waiter first spins briefly, watching
// the owner, before it sleeps. Few threads spin at once, so spinners never
// take every core from the holder.
constexpr auto kSpinLimit = std::chrono::microseconds(50);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void spinFor(std::unique_lock<std::mutex>& lk, const std::atomic<std::thread::id>& owner) {
  if (lk.try_lock()) return;
  static const int maxSpinners = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  static std::atomic<int> spinners{0};
  if (spinners.fetch_add(1, std::memory_order_relaxed) < maxSpinners) {
    const auto until = std::chrono::steady_clock::now() + kSpinLimit;
    for (unsigned i = 1;; ++i) {
      if (owner.load(std::memory_order_relaxed) == std::thread::id{} && lk.try_lock()) break;
      cpuRelax();
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  spinners.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

int64_t Value::Int() const {
  switch (type_) {
    case Type::Int:
      return i_;
    case Type::Real:
      return static_cast<int64_t>(f_);
    case Type::Text:
    case Type::Blob:
      return std::strtoll(s_.c_str(), nullptr, 10);
    case Type::Null:
      break;
  }
  return 0;
}

double Value::Real() const {
  switch (type_) {
    case Type::Int:
      return static_cast<double>(i_);
    case Type::Real:
      return f_;
    case Type::Text:
    case Type::Blob:
      return std::strtod(s_.c_str(), nullptr);
    case Type::Null:
      break;
  }
  return 0;
}

std::string Value::Text() const {
  switch (type_) {
    case Type::Int:
      return std::to_string(i_);
    case Type::Real: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, f_);
      return std::string(buf, r.ptr);
    }
    case Type::Text:
    case Type::Blob:
      return s_;
    case Type::Null:
      break;
  }
  return "";
}

std::string_view Value::TextView() const {
  if (type_ == Type::Text || type_ == Type::Blob) return s_;
  return {};
}

std::string Value::TypeName() const {
  switch (type_) {
    case Type::Int:
      return "int64";
    case Type::Real:
      return "float64";
    case Type::Text:
      return "string";
    case Type::Blob:
      return "[]uint8";
    case Type::Null:
      break;
  }
  return "<nil>";
}

const Value& Row::operator[](size_t i) const {
  if (i >= cols_.size()) throw std::out_of_range("store: column index out of range");
  return cols_[i];
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::optional<double> Row::OptReal(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Real(i);
}

bool SqliteError::IsConstraint() const { return code_ == SQLITE_CONSTRAINT; }

bool SqliteError::IsUniqueViolation() const {
  return extended_code_ == SQLITE_CONSTRAINT_UNIQUE || extended_code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

ZK_FIXED_ERROR(ErrConnBusy, "store: statement sent on the connection while this thread holds it in a transaction")

ZK_FIXED_ERROR(ErrConnClosed, "store: database is closed")

// ---- statement execution on a raw connection ----

namespace {

Error SqlError(sqlite3* conn, int rc) {
  std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  int ext = conn ? sqlite3_extended_errcode(conn) : rc;
  return base::MakeError<SqliteError>(rc & 0xff, ext, std::move(msg));
}

// Text and blob parameters are bound in place unless copy is set: the
// statements of Exec and Query finish before params go away, a cursor's
// may not.
Result<> Bind(sqlite3* conn, sqlite3_stmt* stmt, const Params& params, bool copy = false) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(params.size())) {
    return base::Fail(base::NewError("store: statement expects " + std::to_string(want) + " parameters, got " +
                                     std::to_string(params.size())));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null:
        rc = sqlite3_bind_null(stmt, idx);
        break;
      case Value::Type::Int:
        rc = sqlite3_bind_int64(stmt, idx, v.Int());
        break;
      case Value::Type::Real:
        rc = sqlite3_bind_double(stmt, idx, v.Real());
        break;
      case Value::Type::Text: {
        std::string_view s = v.TextView();
        rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Value::Type::Blob: {
        std::string_view s = v.TextView();
        rc = sqlite3_bind_blob64(stmt, idx, s.data(), s.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) return base::Fail(SqlError(conn, rc));
  }
  return {};
}

Result<sqlite3_stmt*> Prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return base::Fail(SqlError(conn, rc));
  if (!stmt) return base::Fail(base::NewError("store: empty statement"));
  return stmt;
}

Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Value(Blob{std::string(p ? p : "", sqlite3_column_bytes(stmt, i))});
    }
    default:
      return Value();
  }
}

}  // namespace

// ---- Db ----

// Returns a leased statement on every path, so the next user of a cached one
// finds no bindings and no pending step.
struct Db::StmtGuard {
  Db* db;
  Lease lease;
  ~StmtGuard() { db->ReturnLocked(lease); }
};

Db::Lock::Lock(Db* db, std::unique_lock<std::mutex> lk) : db_(db), lk_(std::move(lk)) {
  db_->owner_.store(std::this_thread::get_id());
}

Db::Lock::Lock(Lock&& other) noexcept : db_(other.db_), lk_(std::move(other.lk_)) {}

Db::Lock::~Lock() { Release(); }

void Db::Lock::Release() {
  if (lk_.owns_lock()) {
    db_->owner_.store(std::thread::id{});
    lk_.unlock();
  }
}

Db::Db(std::string path) : path_(std::move(path)) {}

Db::~Db() { (void)Close(); }

Result<Db::Lock> Db::Acquire(bool may_share) {
  if (owner_.load() == std::this_thread::get_id()) {
    // This thread already holds the connection: through its own cursors it
    // may go on; inside a transaction the statement belongs on the Tx.
    if (may_share && cursors_ > 0) return Lock(this, std::unique_lock<std::mutex>());
    return base::Fail(ErrConnBusy());
  }
  std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
  spinFor(lk, owner_);
  if (!lk.owns_lock()) lk.lock();
  if (closed_) return base::Fail(ErrConnClosed());
  return Lock(this, std::move(lk));
}

Result<> Db::EnsureOpen() {
  if (conn_) return {};
  // SQLite's memory statistics take a process-wide mutex on every
  // allocation, a few per statement, and nothing here reads them. The
  // setting only applies before the library's first initialisation.
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* conn = nullptr;
  // Every use of the connection already holds mu_, so SQLite's own
  // per-connection mutex would only be taken again on each step and column
  // read.
  int rc =
      sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqlError(conn, rc);
    sqlite3_close_v2(conn);
    return base::Fail(err);
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_set_authorizer(conn, &Db::Authorize, this);
  conn_ = conn;
  return {};
}

Result<Db::Lease> Db::LeaseLocked(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    if (!it->second.in_use) return Lease{it->second.stmt, &it->second};
    // The cached one is in a live cursor; this use gets its own.
    auto fresh = Prepare(conn_, sql);
    if (!fresh) return base::Fail(fresh.error());
    return Lease{*fresh, nullptr};
  }
  auto prepared = Prepare(conn_, sql);
  if (!prepared) return base::Fail(prepared.error());
  if (stmts_.size() >= kStmtCacheCap) {
    for (auto it = stmts_.begin(); it != stmts_.end();) {
      if (it->second.in_use) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->second.stmt);
      it = stmts_.erase(it);
    }
  }
  auto [it, inserted] = stmts_.emplace(std::string(sql), Cached{*prepared, false});
  return Lease{*prepared, &it->second};
}

void Db::ReturnLocked(const Lease& lease) {
  if (!lease.cached) {
    sqlite3_finalize(lease.stmt);
    return;
  }
  sqlite3_reset(lease.stmt);
  sqlite3_clear_bindings(lease.stmt);
}

void Db::FinalizeCachedLocked() {
  for (auto& [text, c] : stmts_) sqlite3_finalize(c.stmt);
  stmts_.clear();
}

Result<ExecResult> Db::ExecLocked(std::string_view sql, const Params& params) {
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  auto lease = LeaseLocked(sql);
  if (!lease) return base::Fail(lease.error());
  StmtGuard g{this, *lease};
  if (auto r = Bind(conn_, g.lease.stmt, params); !r) return base::Fail(r.error());
  int rc;
  while ((rc = sqlite3_step(g.lease.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(SqlError(conn_, rc));
  return ExecResult{sqlite3_changes64(conn_), sqlite3_last_insert_rowid(conn_)};
}

Result<Rows> Db::QueryLocked(std::string_view sql, const Params& params) {
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  auto lease = LeaseLocked(sql);
  if (!lease) return base::Fail(lease.error());
  StmtGuard g{this, *lease};
  sqlite3_stmt* stmt = g.lease.stmt;
  if (auto r = Bind(conn_, stmt, params); !r) return base::Fail(r.error());
  Rows rows;
  int ncol = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> cols;
    cols.reserve(ncol);
    for (int i = 0; i < ncol; ++i) cols.push_back(ColumnValue(stmt, i));
    rows.emplace_back(std::move(cols));
  }
  if (rc != SQLITE_DONE) return base::Fail(SqlError(conn_, rc));
  return rows;
}

Result<Row> Db::QueryRowLocked(std::string_view sql, const Params& params) {
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  auto lease = LeaseLocked(sql);
  if (!lease) return base::Fail(lease.error());
  StmtGuard g{this, *lease};
  sqlite3_stmt* stmt = g.lease.stmt;
  if (auto r = Bind(conn_, stmt, params); !r) return base::Fail(r.error());
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return base::Fail(base::ErrNoRows());
  if (rc != SQLITE_ROW) return base::Fail(SqlError(conn_, rc));
  int ncol = sqlite3_column_count(stmt);
  std::vector<Value> cols;
  cols.reserve(ncol);
  for (int i = 0; i < ncol; ++i) cols.push_back(ColumnValue(stmt, i));
  return Row(std::move(cols));
}

Result<Cursor> Db::CursorLocked(Tx* tx, std::string_view sql, const Params& params) {
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  auto lease = LeaseLocked(sql);
  if (!lease) return base::Fail(lease.error());
  if (auto r = Bind(conn_, lease->stmt, params, true); !r) {
    ReturnLocked(*lease);
    return base::Fail(r.error());
  }
  // Entries of the map keep their address, and eviction passes over those
  // in use.
  bool* in_use = nullptr;
  if (lease->cached) {
    lease->cached->in_use = true;
    in_use = &lease->cached->in_use;
  }
  return Cursor(this, tx, lease->stmt, in_use);
}

void Db::CursorClosed(const Cursor& c) {
  if (c.in_use_) {
    sqlite3_reset(c.stmt_);
    sqlite3_clear_bindings(c.stmt_);
    *c.in_use_ = false;
  } else {
    sqlite3_finalize(c.stmt_);
  }
  if (c.tx_ == nullptr && --cursors_ == 0) cursor_hold_.reset();
}

// ---- Cursor ----

Cursor::Cursor(Cursor&& other) noexcept : db_(other.db_), tx_(other.tx_), stmt_(other.stmt_), in_use_(other.in_use_) {
  other.stmt_ = nullptr;
  if (stmt_ && tx_) std::replace(tx_->cursors_.begin(), tx_->cursors_.end(), &other, this);
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this == &other) return *this;
  Close();
  db_ = other.db_;
  tx_ = other.tx_;
  stmt_ = other.stmt_;
  in_use_ = other.in_use_;
  other.stmt_ = nullptr;
  if (stmt_ && tx_) std::replace(tx_->cursors_.begin(), tx_->cursors_.end(), &other, this);
  return *this;
}

Cursor::~Cursor() { Close(); }

void Cursor::Close() {
  if (!stmt_) return;
  if (tx_) std::erase(tx_->cursors_, this);
  db_->CursorClosed(*this);
  stmt_ = nullptr;
}

Result<bool> Cursor::Next() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    Close();
    return false;
  }
  Error err = SqlError(db_->conn_, rc);
  Close();
  return base::Fail(err);
}

int Cursor::col(size_t i) const {
  if (!stmt_ || i >= static_cast<size_t>(sqlite3_data_count(stmt_)))
    throw std::out_of_range("store: column index out of range");
  return static_cast<int>(i);
}

size_t Cursor::size() const { return stmt_ ? static_cast<size_t>(sqlite3_data_count(stmt_)) : 0; }

Value::Type Cursor::Type(size_t i) const {
  switch (sqlite3_column_type(stmt_, col(i))) {
    case SQLITE_INTEGER:
      return Value::Type::Int;
    case SQLITE_FLOAT:
      return Value::Type::Real;
    case SQLITE_TEXT:
      return Value::Type::Text;
    case SQLITE_BLOB:
      return Value::Type::Blob;
    default:
      return Value::Type::Null;
  }
}

bool Cursor::IsNull(size_t i) const { return sqlite3_column_type(stmt_, col(i)) == SQLITE_NULL; }

int64_t Cursor::Int(size_t i) const {
  int c = col(i);
  switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, c);
    case SQLITE_NULL:
      return 0;
    default:
      return At(i).Int();
  }
}

double Cursor::Real(size_t i) const {
  int c = col(i);
  switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_FLOAT:
    case SQLITE_INTEGER:
      return sqlite3_column_double(stmt_, c);
    case SQLITE_NULL:
      return 0;
    default:
      return At(i).Real();
  }
}

std::optional<int64_t> Cursor::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::string_view Cursor::TextView(size_t i) const {
  int c = col(i);
  const void* p =
      sqlite3_column_type(stmt_, c) == SQLITE_BLOB ? sqlite3_column_blob(stmt_, c) : sqlite3_column_text(stmt_, c);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}

std::string Cursor::Text(size_t i) const {
  int c = col(i);
  switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return std::string(TextView(i));
    default:
      return At(i).Text();
  }
}

Value Cursor::At(size_t i) const { return ColumnValue(stmt_, col(i)); }

Row Cursor::Current() const {
  std::vector<Value> cols;
  const size_t n = size();
  cols.reserve(n);
  for (size_t i = 0; i < n; ++i) cols.push_back(At(i));
  return Row(std::move(cols));
}

Result<> Db::ScriptLocked(std::string_view sql) {
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Fail(base::MakeError<SqliteError>(rc & 0xff, sqlite3_extended_errcode(conn_), m));
  }
  return {};
}

Result<ExecResult> Db::Exec(std::string_view sql, const Params& params) {
  auto lk = Acquire(true);
  if (!lk) return base::Fail(lk.error());
  return ExecLocked(sql, params);
}

Result<Rows> Db::Query(std::string_view sql, const Params& params) {
  auto lk = Acquire(true);
  if (!lk) return base::Fail(lk.error());
  return QueryLocked(sql, params);
}

Result<Cursor> Db::OpenCursor(std::string_view sql, const Params& params) {
  auto lk = Acquire(true);
  if (!lk) return base::Fail(lk.error());
  auto c = CursorLocked(nullptr, sql, params);
  if (!c) return base::Fail(c.error());
  // The first cursor keeps the connection until the last one closes.
  if (cursors_++ == 0) cursor_hold_ = std::make_unique<Lock>(std::move(*lk));
  return c;
}

Result<Row> Db::QueryRow(std::string_view sql, const Params& params) {
  auto lk = Acquire(true);
  if (!lk) return base::Fail(lk.error());
  return QueryRowLocked(sql, params);
}

Result<int64_t> Db::DataVersion() {
  auto lk = Acquire(true);
  if (!lk) return base::Fail(lk.error());
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  unsigned int version = 0;
  if (int rc = sqlite3_file_control(conn_, "main", SQLITE_FCNTL_DATA_VERSION, &version); rc != SQLITE_OK)
    return base::Fail(SqlError(conn_, rc));
  return static_cast<int64_t>(version);
}

namespace {

// The header is kept twice: a writer fills the second copy, then the first.
// Read in the other order, two equal copies are one settled header; unequal
// ones are a commit being written.
std::optional<std::array<uint32_t, Db::kWalHeaderWords>> readWalHeader(const volatile uint32_t* words) {
  std::array<uint32_t, Db::kWalHeaderWords> first{}, second{};
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = words[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = words[second.size() + i];
  if (first != second) return std::nullopt;
  return first;
}

}  // namespace

Result<Db::ChangeStamp> Db::Changes() {
  // Without the connection: the header is read where every connection
  // writes it, so a request never waits behind another's statement for it.
  header_readers_.fetch_add(1, std::memory_order_seq_cst);
  const volatile uint32_t* header = wal_header_.load(std::memory_order_seq_cst);
  auto shared = header != nullptr ? readWalHeader(header) : std::nullopt;
  header_readers_.fetch_sub(1, std::memory_order_seq_cst);
  if (shared) return ChangeStamp{*shared, -1, -1};

  auto lk = Acquire(true);
  if (!lk) return base::Fail(lk.error());
  if (auto r = EnsureOpen(); !r) return base::Fail(r.error());
  auto dataVersion = [this]() -> Result<int64_t> {
    auto lease = LeaseLocked("PRAGMA data_version");
    if (!lease) return base::Fail(lease.error());
    StmtGuard g{this, *lease};
    const int rc = sqlite3_step(g.lease.stmt);
    if (rc != SQLITE_ROW) return base::Fail(SqlError(conn_, rc));
    return sqlite3_column_int64(g.lease.stmt, 0);
  };
  if (!journal_known_) {
    // A read transaction tells the pager its journal mode.
    if (auto v = dataVersion(); !v) return base::Fail(v.error());
    LearnJournalLocked();
  }
  if (const volatile uint32_t* words = WalHeaderLocked()) {
    if (!wal_left_) wal_header_.store(words, std::memory_order_seq_cst);
    if (auto settled = readWalHeader(words)) return ChangeStamp{*settled, -1, -1};
  }
  auto version = dataVersion();
  if (!version) return base::Fail(version.error());
  return ChangeStamp{{}, *version, sqlite3_total_changes64(conn_)};
}

void Db::LearnJournalLocked() {
  journal_known_ = true;
  auto mode = QueryRowLocked("PRAGMA journal_mode", {});
  if (!mode || mode->Text(0) != "wal") return;
  // With exclusive locking the index lives in the connection's own memory.
  auto locking = QueryRowLocked("PRAGMA locking_mode", {});
  if (!locking || locking->Text(0) != "normal") return;
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(conn_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK) wal_file_ = wal;
}

const volatile uint32_t* Db::WalHeaderLocked() {
  if (wal_file_ == nullptr || wal_left_) return nullptr;
  // The pager hands out its WAL file only while in WAL mode.
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(conn_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) != SQLITE_OK ||
      journal != wal_file_) {
    LeaveWalLocked();
    return nullptr;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr)
    return nullptr;
  // The index's first page, already mapped by the connection's own reads;
  // its page size is fixed by the file format.
  constexpr int kWalIndexPage = 32768;
  void volatile* page = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexPage, 0, &page) != SQLITE_OK || page == nullptr) return nullptr;
  return static_cast<const volatile uint32_t*>(page);
}

void Db::LeaveWalLocked() {
  wal_left_ = true;
  wal_header_.store(nullptr, std::memory_order_seq_cst);
  // A reader that took the header before it was withdrawn is copying a few
  // words; the mapping stays until it is done.
  while (header_readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

int Db::Authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
  // Leaving WAL mode unmaps the index that Changes reads without the
  // connection: it is withdrawn as the statement is prepared, before it can
  // run. Statements are kept prepared, so this holds for good.
  if (action == SQLITE_PRAGMA && arg1 != nullptr && arg2 != nullptr && sqlite3_stricmp(arg1, "journal_mode") == 0 &&
      sqlite3_stricmp(arg2, "wal") != 0)
    static_cast<Db*>(self)->LeaveWalLocked();
  return SQLITE_OK;
}

Result<> Db::ExecScript(std::string_view sql) {
  auto lk = Acquire(false);
  if (!lk) return base::Fail(lk.error());
  return ScriptLocked(sql);
}

Result<std::unique_ptr<Tx>> Db::Begin(bool immediate) {
  auto lk = Acquire(false);
  if (!lk) return base::Fail(lk.error());
  if (auto r = ExecLocked(immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}); !r) return base::Fail(r.error());
  return std::unique_ptr<Tx>(new Tx(this, std::move(*lk)));
}

Result<> Db::Close() {
  if (owner_.load() == std::this_thread::get_id()) return base::Fail(ErrConnBusy());
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  if (!conn_) return {};
  LeaveWalLocked();
  FinalizeCachedLocked();
  int rc = sqlite3_close_v2(conn_);
  conn_ = nullptr;
  wal_file_ = nullptr;
  if (rc != SQLITE_OK) return base::Fail(base::MakeError<SqliteError>(rc, rc, sqlite3_errstr(rc)));
  return {};
}

// ---- Tx ----

Tx::~Tx() { (void)Rollback(); }

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params) {
  if (done_) return base::Fail(base::NewError("store: transaction has already been committed or rolled back"));
  return db_->ExecLocked(sql, params);
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  if (done_) return base::Fail(base::NewError("store: transaction has already been committed or rolled back"));
  return db_->QueryLocked(sql, params);
}

Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  if (done_) return base::Fail(base::NewError("store: transaction has already been committed or rolled back"));
  return db_->QueryRowLocked(sql, params);
}

Result<Cursor> Tx::OpenCursor(std::string_view sql, const Params& params) {
  if (done_) return base::Fail(base::NewError("store: transaction has already been committed or rolled back"));
  auto c = db_->CursorLocked(this, sql, params);
  if (c) cursors_.push_back(&*c);
  return c;
}

void Tx::CloseCursors() {
  while (!cursors_.empty()) cursors_.back()->Close();
}

Result<> Tx::ExecScript(std::string_view sql) {
  if (done_) return base::Fail(base::NewError("store: transaction has already been committed or rolled back"));
  return db_->ScriptLocked(sql);
}

Result<> Tx::Commit() {
  if (done_) return base::Fail(base::NewError("store: transaction has already been committed or rolled back"));
  CloseCursors();
  auto r = db_->ExecLocked("COMMIT", {});
  if (!r) {
    // A failed COMMIT leaves the transaction open; end it so the connection
    // is usable again.
    (void)db_->ExecLocked("ROLLBACK", {});
    done_ = true;
    lock_.Release();
    return base::Fail(r.error());
  }
  done_ = true;
  lock_.Release();
  return {};
}

Result<> Tx::Rollback() {
  if (done_) return {};
  done_ = true;
  CloseCursors();
  auto r = db_->ExecLocked("ROLLBACK", {});
  lock_.Release();
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- reading a row in order ----

std::optional<int64_t> RowReader::OptInt() {
  if (NextIsNull()) {
    Skip();
    return std::nullopt;
  }
  return Int();
}

std::optional<double> RowReader::OptReal() {
  if (NextIsNull()) {
    Skip();
    return std::nullopt;
  }
  return Real();
}

Value RowReader::Next() {
  const size_t i = take();
  if (i == npos) return Value();
  return row_ ? (*row_)[i] : cur_->At(i);
}

Result<> RowReader::Done() const {
  if (read_ == size_) return {};
  return base::Fail(base::Errorf("store: %d columns read of a row of %d", read_, size_));
}

}  // namespace zk::store
