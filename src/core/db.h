// The SQLite store: one connection, one lock, and a small statement API.
//
// Opening. open_database(data_dir) opens (or creates) <data_dir>/tovelin.sqlite, sets the pragmas
// (journal_mode WAL, synchronous NORMAL, foreign_keys ON, busy_timeout 5000) and applies the
// missing schema migrations (0001_initial, 0002_durable_server_sync, 0003_discard_tombstones,
// 0004_recording_makers) in
// order. Each migration's statements and its schema_migrations row commit together or not at all,
// so a start that dies part-way leaves the file as it was and the next start applies the migration
// again. Every applied migration logs the INFO event migration_applied (target tovelin_lib::db,
// field migration). Any failure is database_failure and leaves no handle.
//
// Sharing. The handle is a std::shared_ptr<Db>. A Db owns the one connection, which was opened
// without SQLite's own mutex: every use goes through Db::with, which holds the Db lock while the
// callback runs on the caller's thread:
//
//     Result<std::optional<std::string>> v = db.with([&](Conn& c) {
//       return c.query_one("SELECT value FROM app_settings WHERE key = ?1", {key},
//                          [](const Row& row) { return row.text(0); });
//     });
//
// Rules for callbacks:
//   - Keep them short: one statement, or one transaction. Never do file I/O, sleep, wait on
//     another lock or call back into Db::with (that is caught and aborts the process: it would
//     deadlock). Lock order: a caller holding a recorder lock takes the Db lock after it.
//   - Conn, Statement and Row are only valid inside the callback; never let one escape it.
//   - Errors come back as database_failure whose text is "<step>: <SQLite's message>" (read while
//     the lock is still held, so it always belongs to this statement). Store functions return
//     errors and never log them; whoever handles the error logs it once.
//
// Statements. SQL uses numbered parameters ?1, ?2, ... Each call to execute/query/query_one
// prepares the statement, checks that exactly as many values are given as the statement has
// parameters (otherwise database_failure before anything runs), steps it, reads its rows and
// finalizes it before returning. There is no statement cache. Text given to prepare must hold one
// statement; trailing statements are refused rather than silently skipped. Values (SqlParam) are
// null, integers, doubles, texts, UUIDs (bound as canonical lower-case text), optionals (none is
// NULL) and blobs; an unsigned value above the signed 64-bit range is refused, never wrapped.
//
// Reading columns (Row). Each reader checks the cell: a NULL or a cell of another storage class
// where a value is required is database_failure, never a silent 0 or empty text; integers read
// into u32 must fit. Identifier columns are the exception the store relies on: text that does not
// parse as a UUID reads as the nil UUID. RowReader collects the first failure of a series of reads
// so a row mapper stays readable:
//
//     Result<Thing> map_thing(const Row& row) {
//       RowReader r(row);
//       Thing t{.id = r.uuid(0), .name = r.text(1), .count = r.u32(2)};
//       return r.finish(std::move(t));   // the first failed read, or the record
//     }
//
// Reopening in place. Db::reopen_in_place swaps the connection inside the same Db object, so
// every holder of the shared handle (commands, the recorder, its chunk writer) goes on using it.
// Only the wipe of the local data does this, to delete the database files while no connection
// has them open. After a reopen that could not open the file the Db has no connection: every
// statement is database_failure "database closed" until a later reopen succeeds.
//
// Transactions. Conn::transaction(body) runs BEGIN DEFERRED, the body, then COMMIT; when the body
// or the commit fails it rolls back explicitly and returns that failure.
//
// Short waits. Db::with waits as long as it takes for the Db lock, and SQLite waits up to the busy
// timeout (5 s) for another connection's lock while the Db lock is held. Callers that must stay
// responsive use Db::with_patience instead: it waits at most `lock` for the Db lock and lets
// SQLite wait at most `busy` for another connection's lock; past either the call is
// database_failure (a "busy: ..." text for the Db lock, SQLite's own for the other) and the caller
// tries again later. The connection's busy timeout is back at 5 s when the call returns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/ids.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovelin {

// An error of the SQLite access layer: its result code and its text, already prefixed with the
// failed step ("step: UNIQUE constraint failed: ...").
struct SqliteError {
  int code = 0;
  std::string message;
};

// database_failure carrying the SQLite error's text.
AppError database_error_from_sqlite(SqliteError error);

// One bound value.
class SqlParam {
 public:
  SqlParam(std::nullptr_t) {}
  SqlParam(std::nullopt_t) {}
  template <class I>
    requires std::is_integral_v<I>
  SqlParam(I v) {
    if constexpr (std::is_same_v<I, bool>) {
      value_ = static_cast<std::int64_t>(v ? 1 : 0);
    } else if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (v > static_cast<std::uint64_t>(INT64_MAX)) {
        value_ = OutOfRange{static_cast<std::uint64_t>(v)};
      } else {
        value_ = static_cast<std::int64_t>(v);
      }
    } else {
      value_ = static_cast<std::int64_t>(v);
    }
  }
  SqlParam(double v) : value_(v) {}
  SqlParam(std::string v) : value_(std::move(v)) {}
  SqlParam(std::string_view v) : value_(std::string(v)) {}
  SqlParam(const char* v) : value_(std::string(v)) {}
  SqlParam(const Uuid& v) : value_(v.to_string()) {}
  template <class T>
  SqlParam(const std::optional<T>& v) {
    if (v) *this = SqlParam(*v);
  }
  static SqlParam blob(std::span<const std::uint8_t> bytes) {
    SqlParam p(nullptr);
    p.value_ = Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    return p;
  }

 private:
  friend class Statement;
  struct Blob {
    std::vector<std::uint8_t> bytes;
  };
  struct OutOfRange {
    std::uint64_t value;
  };
  std::variant<std::monostate, std::int64_t, double, std::string, Blob, OutOfRange> value_;
};

using Params = std::initializer_list<SqlParam>;

// The current result row of a statement. Valid until the statement steps again or goes away.
class Row {
 public:
  int column_count() const;
  bool is_null(int column) const;

  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // An integer in 0..4294967295.
  Result<std::uint32_t> u32(int column) const;
  // An integer in the signed 32-bit range; any value other than 0 is true.
  Result<bool> flag(int column) const;
  // Text through Uuid::parse_or_nil: text that does not parse is the nil UUID.
  Result<Uuid> uuid(int column) const;
  // NULL is none; text as uuid().
  Result<std::optional<Uuid>> optional_uuid(int column) const;
  Result<std::vector<std::uint8_t>> blob(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> optional_blob(int column) const;

 private:
  friend class Statement;
  Row(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  AppError column_error(int column, std::string_view what) const;
  Status check_column(int column) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Collects the first failure of a series of Row reads; failed reads give a default value that
// finish() never lets out.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  std::string text(int c) { return take(row_.text(c)); }
  std::optional<std::string> optional_text(int c) { return take(row_.optional_text(c)); }
  std::int64_t integer(int c) { return take(row_.integer(c)); }
  std::uint32_t u32(int c) { return take(row_.u32(c)); }
  bool flag(int c) { return take(row_.flag(c)); }
  Uuid uuid(int c) { return take(row_.uuid(c)); }
  std::optional<Uuid> optional_uuid(int c) { return take(row_.optional_uuid(c)); }

  bool ok() const { return !error_.has_value(); }
  template <class T>
  Result<T> finish(T value) {
    if (error_) return fail(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r.error());
    return T{};
  }
  const Row& row_;
  std::optional<AppError> error_;
};

// A prepared statement, finalized when it goes away.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Binds every parameter; the count must equal parameter_count().
  Status bind(std::span<const SqlParam> params);
  Status bind(Params params) { return bind(std::span<const SqlParam>(params.begin(), params.size())); }
  // Runs to the next row: true when a row is ready in row(), false when the statement is done.
  Result<bool> step();
  Row row() const { return Row(db_, stmt_); }

 private:
  friend class Conn;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The connection as seen inside Db::with.
class Conn {
 public:
  Result<Statement> prepare(std::string_view sql);
  // Runs several statements without parameters, in order (migrations, schema set-up).
  Status execute_batch(std::string_view sql);
  // Runs one statement to its end and returns the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, Params params = {});

  // Every row through map (Result<T>(const Row&)); the first failing row fails the whole call.
  template <class Map>
  auto query(std::string_view sql, Params params, Map&& map)
      -> Result<std::vector<typename std::invoke_result_t<Map&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const Row&>::value_type;
    auto stmt = prepare_bound(sql, params);
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<T> out;
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return out;
      auto item = map(stmt->row());
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
  }

  // The first row through map, or none when the statement gives no row.
  template <class Map>
  auto query_one(std::string_view sql, Params params, Map&& map)
      -> Result<std::optional<typename std::invoke_result_t<Map&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const Row&>::value_type;
    auto stmt = prepare_bound(sql, params);
    if (!stmt) return fail(std::move(stmt.error()));
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<T>();
    auto item = map(stmt->row());
    if (!item) return fail(std::move(item.error()));
    return std::optional<T>(std::move(*item));
  }

  // BEGIN DEFERRED; body (Status(Conn&)); COMMIT. Rolls back explicitly when the body or the
  // commit fails and returns that failure.
  template <class Body>
  Status transaction(Body&& body) {
    if (auto begun = execute_batch("BEGIN DEFERRED"); !begun) return begun;
    Status outcome = body(*this);
    if (!outcome) {
      rollback();
      return outcome;
    }
    if (auto committed = execute_batch("COMMIT"); !committed) {
      rollback();
      return committed;
    }
    return {};
  }

  std::int64_t last_insert_rowid() const;
  // Whether no transaction is open.
  bool autocommit() const;

  // Where the connection's writes stand: which opening of a connection this is (unique in the
  // process) and how many rows it has inserted, updated or deleted since. Two equal stamps mean
  // no row was written in between; schema changes are not counted.
  struct WriteStamp {
    std::uint64_t opening = 0;
    std::int64_t changes = 0;
    bool operator==(const WriteStamp&) const = default;
  };
  WriteStamp write_stamp() const;

 private:
  friend class Db;
  explicit Conn(sqlite3* db);
  Result<Statement> prepare_bound(std::string_view sql, Params params);
  void rollback();
  void opened(sqlite3* db);
  sqlite3* db_;
  std::uint64_t opening_ = 0;
};

// Sets a pragma to a text value (a program constant), as its own statement.
Status pragma_update_text(Conn& conn, std::string_view name, std::string_view value);
// How long a statement waits for another connection's lock (the connection's busy timeout).
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// busy_timeout = 5000.
Status pragma_busy_timeout(Conn& conn);

// The most a Db::with_patience call waits: for the Db lock, then for another connection's lock.
struct Patience {
  std::chrono::milliseconds lock;
  std::chrono::milliseconds busy;
};

class Db {
 public:
  // Opens or creates the file and sets the pragmas; no migrations (open_database runs those).
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Under the Db lock: closes the connection, runs while_closed() (it may remove the database
  // files; this is the one place where file work runs under the lock, since no statement may run
  // on a file that is going away), then opens the same path afresh with the pragmas and runs
  // set_up(Conn&) (the migrations) on it. Returns the first failure of the three steps; a failure
  // of while_closed() does not stop the fresh open, so the program keeps a usable store. When the
  // open or set_up fails the Db is left without a connection.
  Status reopen_in_place(const std::function<Status()>& while_closed,
                         const std::function<Status(Conn&)>& set_up);
  const std::filesystem::path& file() const { return file_; }

  // Runs f(Conn&) under the Db lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    enter();
    std::lock_guard lock(mutex_);
    Owner owner(owner_);
    return std::forward<F>(f)(conn_);
  }

  // As with(), waiting no longer than `patience` says (see the top of this file). f returns a
  // Result or a Status; when the Db lock is not had in time f does not run and the call is
  // database_failure "busy: ...".
  template <class F>
  auto with_patience(Patience patience, F&& f) -> std::invoke_result_t<F&, Conn&> {
    enter();
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(patience.lock)) return fail(busy_error());
    Owner owner(owner_);
    BusyWait wait(*this, patience.busy);
    return f(conn_);
  }

 private:
  Db(sqlite3* db, std::filesystem::path file) : conn_(db), file_(std::move(file)) {}
  // Opens the file and sets the pragmas on the connection (no lock, no Db yet).
  static Result<sqlite3*> open_connection(const std::filesystem::path& file);
  struct Owner {
    explicit Owner(std::atomic<std::thread::id>& slot) : slot_(slot) {
      slot_.store(std::this_thread::get_id());
    }
    ~Owner() { slot_.store(std::thread::id()); }
    std::atomic<std::thread::id>& slot_;
  };
  // The connection's busy timeout set to `busy` for as long as it lives, then back to
  // kBusyTimeout. Only under the Db lock.
  struct BusyWait {
    BusyWait(Db& db, std::chrono::milliseconds busy) : db_(db) { db_.set_busy_timeout(busy); }
    ~BusyWait() { db_.set_busy_timeout(kBusyTimeout); }
    Db& db_;
  };
  void set_busy_timeout(std::chrono::milliseconds busy);
  static AppError busy_error();
  // Aborts when this thread already holds the lock.
  void enter() const;

  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  Conn conn_;
  const std::filesystem::path file_;
};

struct Migration {
  std::string_view name;
  std::string_view sql;
};
// The schema migrations in the order they apply.
std::span<const Migration> schema_migrations();

// Creates schema_migrations when missing and applies every migration not yet recorded there.
Status run_migrations(Conn& conn);

// The database file and its two companions, in this order: tovelin.sqlite, tovelin.sqlite-wal,
// tovelin.sqlite-shm.
std::array<std::filesystem::path, 3> database_files(const std::filesystem::path& data_dir);

// SQLite's quick check of the whole file: database_failure "quick check: the database file is
// damaged and is not used: <first problem>" unless it answers ok.
Status check_database_file(Conn& conn);

// <data_dir>/tovelin.sqlite, opened (a new file is created with mode 0600 first), checked with
// check_database_file, set up and migrated.
Result<std::shared_ptr<Db>> open_database(const std::filesystem::path& data_dir);

}  // namespace tovelin
