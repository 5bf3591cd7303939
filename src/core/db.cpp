#include "core/db.h"

#include <fmt/core.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"

namespace tovelin {
namespace {

constexpr std::string_view kTarget = "tovelin_lib::db";

// SQLite keeps the code and text of the latest failure on the connection, so this has to run right
// after the failing call, before another call on the same handle replaces them. A null handle is
// reported as out of memory, because SQLite leaves no handle to ask when it cannot allocate one.
AppError sqlite_failure(sqlite3* db, std::string_view step) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return database_error_from_sqlite({code, fmt::format("{}: {}", step, message)});
}

// Used when there is no connection to ask: sqlite3_errstr gives the general text for the code,
// without the detail sqlite3_errmsg would add.
AppError sqlite_failure_code(int code, std::string_view step) {
  return database_error_from_sqlite({code, fmt::format("{}: {}", step, sqlite3_errstr(code))});
}

// Decides whether anything follows the first statement; tail is where SQLite stopped compiling.
// Semicolons count as blanks, so "SELECT 1;; " passes, while "SELECT 1; SELECT 2" is refused at
// the second S. A comment after the semicolon is refused as well, since '-' and '/' are not in the
// set.
bool only_blanks_left(const char* tail, const char* end) {
  for (const char* p = tail; p != nullptr && p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// Strict check: besides malformed sequences it refuses overlong forms, surrogates and code points
// above U+10FFFF. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0. The size test on the next line
    // keeps the inner loop from reading past the end of a cut-off sequence.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the lead byte; the loop then adds six bits per continuation byte.
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // A code point that would fit a shorter sequence is refused: C0 AF decodes to 0x2F, which is
    // below the 0x80 minimum for two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The default branch stands for SQLITE_NULL, the one storage class not listed.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Version 3.40 has no SQLITE_OPEN_EXRESCODE; extended codes are switched on after the open.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Runs at each start, hence IF NOT EXISTS. The name column holds Migration::name, the key by which
// run_migrations recognises applied work.
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " name TEXT PRIMARY KEY,"
    " applied_at TEXT NOT NULL DEFAULT (datetime('now')))";

// Deleting a session removes its chunks, and deleting a chunk removes its queue row, through the
// two cascades; SQLite honours them because open_connection turns foreign_keys on. Once a file has
// recorded this migration the text is not run on it again, so a later schema change needs a new
// migration rather than an edit here.
constexpr std::string_view kMigration0001 = R"sql(
CREATE TABLE local_recording_sessions (
  id TEXT PRIMARY KEY,
  server_meeting_id TEXT,
  state TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  entity_id TEXT,
  started_monotonic_ns INTEGER NOT NULL,
  started_wall_time TEXT NOT NULL,
  ended_wall_time TEXT,
  encryption_key_id TEXT NOT NULL DEFAULT 'dpapi-v1',
  recovered INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE local_audio_chunks (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES local_recording_sessions(id) ON DELETE CASCADE,
  channel TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  path TEXT NOT NULL,
  start_monotonic_ns INTEGER NOT NULL,
  sample_count INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'closed',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (session_id, channel, sequence)
);
CREATE INDEX idx_chunks_session ON local_audio_chunks (session_id, channel, sequence);
CREATE TABLE upload_queue (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL REFERENCES local_audio_chunks(id) ON DELETE CASCADE,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT (datetime('now')),
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT,
  signed_url_expires_at TEXT,
  server_upload_id TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (chunk_id)
);
CREATE INDEX idx_queue_ready ON upload_queue (status, next_attempt_at);
CREATE TABLE local_meeting_cache (
  meeting_id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  entity_name TEXT,
  status TEXT NOT NULL,
  started_at TEXT,
  duration_seconds INTEGER NOT NULL DEFAULT 0,
  cached_summary TEXT,
  audio_available INTEGER NOT NULL DEFAULT 0,
  local_session_id TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE app_settings (
  key TEXT PRIMARY KEY,
  value TEXT,
  encrypted_value BLOB,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The INSERT ... SELECT gives sessions that already exist their sync row; the first trigger does
// the same for sessions inserted later. The second trigger fires on the change into 'finalized',
// so writing 'finalized' over 'finalized' does not put the row back to pending. It relies on the
// sync row being there already, since it updates and does not insert.
constexpr std::string_view kMigration0002 = R"sql(
CREATE TABLE local_session_sync (
  session_id TEXT PRIMARY KEY REFERENCES local_recording_sessions(id) ON DELETE CASCADE,
  registration_attempt_count INTEGER NOT NULL DEFAULT 0,
  registration_next_at TEXT NOT NULL DEFAULT (datetime('now')),
  registration_last_error TEXT,
  finalization_status TEXT NOT NULL DEFAULT 'waiting',
  finalization_attempt_count INTEGER NOT NULL DEFAULT 0,
  finalization_next_at TEXT NOT NULL DEFAULT (datetime('now')),
  finalization_last_error TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO local_session_sync (session_id, finalization_status)
  SELECT id, CASE WHEN state = 'finalized' THEN 'pending' ELSE 'waiting' END
  FROM local_recording_sessions;
CREATE TRIGGER local_session_sync_after_insert
AFTER INSERT ON local_recording_sessions
BEGIN
  INSERT OR IGNORE INTO local_session_sync (session_id) VALUES (NEW.id);
END;
CREATE TRIGGER local_session_sync_after_finalize
AFTER UPDATE OF state ON local_recording_sessions
WHEN NEW.state = 'finalized' AND OLD.state IS NOT 'finalized'
BEGIN
  UPDATE local_session_sync
     SET finalization_status = 'pending',
         finalization_next_at = datetime('now'),
         finalization_last_error = NULL,
         updated_at = datetime('now')
   WHERE session_id = NEW.id;
END;
CREATE INDEX idx_session_registration_ready ON local_session_sync (registration_next_at);
CREATE INDEX idx_session_finalization_ready
  ON local_session_sync (finalization_status, finalization_next_at);
)sql";

// Two keys guard against duplicates: one tombstone per meeting, and no idempotency key shared by
// two meetings.
constexpr std::string_view kMigration0003 = R"sql(
CREATE TABLE discard_tombstones (
  meeting_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_discard_tombstones_retry ON discard_tombstones (next_retry_at);
)sql";

// The user each recording and each discard was made by: the sync loop of a signed-in user sends
// only that user's own.
constexpr std::string_view kMigration0004 = R"sql(
ALTER TABLE local_recording_sessions ADD COLUMN maker_user_id TEXT;
ALTER TABLE discard_tombstones ADD COLUMN maker_user_id TEXT;
)sql";

// Array order is the order of application, and later entries alter tables made by earlier ones.
// Add new entries at the end. A renamed entry would look unapplied to an existing file and run
// again, where a plain CREATE TABLE fails because the table exists.
constexpr Migration kMigrations[] = {
    {"0001_initial", kMigration0001},
    {"0002_durable_server_sync", kMigration0002},
    {"0003_discard_tombstones", kMigration0003},
    {"0004_recording_makers", kMigration0004},
};

AppError closed_error() {
  return database_error_from_sqlite(
      {SQLITE_MISUSE, "database closed: the store could not be opened again after a wipe"});
}

}  // namespace

// Carries on the message alone; the numeric code ends here, so callers of the store cannot branch
// on it.
AppError database_error_from_sqlite(SqliteError error) {
  return AppError::database(std::move(error.message));
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// A column outside the row gives false, not an error, so false does not prove that a value is
// there.
bool Row::is_null(int column) const {
  return column >= 0 && column < column_count() && sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// Builds texts such as "read column 1 `title`: expected text, found null". The column index must
// already have passed check_column; "?" covers the case where SQLite has no name to give.
AppError Row::column_error(int column, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return database_error_from_sqlite(
      {SQLITE_MISMATCH,
       fmt::format("read column {} `{}`: {}", column, name != nullptr ? name : "?", what)});
}

// SQLite leaves reads with an out-of-range index undefined, so the readers come through here
// before they touch the cell, directly or by way of text() or integer().
Status Row::check_column(int column) const {
  if (column < 0 || column >= column_count()) {
    return fail(database_error_from_sqlite(
        {SQLITE_RANGE, fmt::format("read column {}: no such column (the row has {})", column,
                                   column_count())}));
  }
  return {};
}

// The type is read first because sqlite3_column_text converts other classes to text and would hide
// the mismatch: an integer 5 would come back as "5".
Result<std::string> Row::text(int column) const {
  if (auto ok = check_column(column); !ok) return fail(std::move(ok.error()));
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return fail(column_error(column, fmt::format("expected text, found {}", storage_class_name(type))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so it is the byte length of that text. Using it instead of
  // the terminator keeps NUL characters inside the value.
  int size = sqlite3_column_bytes(stmt_, column);
  // The cell is known to be text here, so a null pointer means SQLite failed to produce it, not
  // that the value is NULL.
  if (data == nullptr) return fail(sqlite_failure(db_, "read column"));
  return std::string(data, static_cast<std::size_t>(size));
}

// Only NULL becomes none; a cell of another class still fails, through text().
Result<std::optional<std::string>> Row::optional_text(int column) const {
  if (auto ok = check_column(column); !ok) return fail(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto v = text(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// Does not let SQLite convert: the text "12" and the real 12.0 are errors here.
Result<std::int64_t> Row::integer(int column) const {
  if (auto ok = check_column(column); !ok) return fail(std::move(ok.error()));
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return fail(
        column_error(column, fmt::format("expected integer, found {}", storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Row::optional_integer(int column) const {
  if (auto ok = check_column(column); !ok) return fail(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = integer(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::uint32_t> Row::u32(int column) const {
  auto v = integer(column);
  if (!v) return fail(std::move(v.error()));
  // Compared as 64-bit values before the cast, which would otherwise turn 4294967296 into 0 and -1
  // into 4294967295.
  if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(column_error(column, fmt::format("integer {} out of range for u32", *v)));
  }
  return static_cast<std::uint32_t>(*v);
}

// 0 is false, while 1, 2 and -1 are true; 2147483648 is an error because it lies just past the
// signed 32-bit range.
Result<bool> Row::flag(int column) const {
  auto v = integer(column);
  if (!v) return fail(std::move(v.error()));
  if (*v < INT32_MIN || *v > INT32_MAX) {
    return fail(column_error(column, fmt::format("integer {} out of range for i32", *v)));
  }
  return *v != 0;
}

// The leniency covers unparsable text alone: NULL or a cell of another class still fails in
// text().
Result<Uuid> Row::uuid(int column) const {
  auto v = text(column);
  if (!v) return fail(std::move(v.error()));
  return Uuid::parse_or_nil(*v);
}

Result<std::optional<Uuid>> Row::optional_uuid(int column) const {
  auto v = optional_text(column);
  if (!v) return fail(std::move(v.error()));
  // Two layers: v is the Result and *v the optional inside it, so this is the NULL case and **v
  // below is the text.
  if (!*v) return std::optional<Uuid>();
  return std::optional<Uuid>(Uuid::parse_or_nil(**v));
}

Result<std::vector<std::uint8_t>> Row::blob(int column) const {
  if (auto ok = check_column(column); !ok) return fail(std::move(ok.error()));
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) {
    return fail(column_error(column, fmt::format("expected blob, found {}", storage_class_name(type))));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // Tested before the pointer, because SQLite returns a null pointer for a zero-length blob and
  // that must not be taken for a failure.
  if (size == 0) return std::vector<std::uint8_t>();
  if (data == nullptr) return fail(sqlite_failure(db_, "read column"));
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::optional<std::vector<std::uint8_t>>> Row::optional_blob(int column) const {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (auto ok = check_column(column); !ok) return fail(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return Out();
  auto v = blob(column);
  if (!v) return fail(std::move(v.error()));
  return Out(std::move(*v));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // Leaves the moved-from object with nothing to finalize; otherwise both destructors would
  // finalize the same statement.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLite reports the highest parameter number, not the number of places: "a = ?1 OR b = ?1" takes
// one value, and a lone ?3 takes three.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Stops at the first value that cannot be bound. The count is checked up front because SQLite
// treats an unbound parameter as NULL, and a forgotten value would silently change the statement's
// meaning.
Status Statement::bind(std::span<const SqlParam> params) {
  int expected = parameter_count();
  if (static_cast<std::size_t>(expected) != params.size()) {
    return fail(database_error_from_sqlite(
        {SQLITE_RANGE, fmt::format("bind: the statement takes {} parameters, {} given", expected,
                                   params.size())}));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1.
    int index = static_cast<int>(i) + 1;
    const auto& value = params[i].value_;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* d = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The values usually sit in a
      // temporary list that may be gone by the time the statement steps.
      rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<SqlParam::Blob>(&value)) {
      // A null data pointer would bind NULL rather than an empty blob.
      rc = b->bytes.empty()
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    } else if (const auto* o = std::get_if<SqlParam::OutOfRange>(&value)) {
      // The SqlParam constructor has no way to report an error, so it stores the oversized number
      // and the refusal happens here. 9223372036854775808 is the smallest value that ends up on
      // this path.
      return fail(database_error_from_sqlite(
          {SQLITE_RANGE,
           fmt::format("bind ?{}: integer {} out of range for i64", index, o->value)}));
    }
    if (rc != SQLITE_OK) return fail(sqlite_failure(db_, fmt::format("bind ?{}", index)));
  }
  return {};
}

// After a failure the caller gives up the statement, and its destructor finalizes it.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_failure(db_, "step"));
}

// ---- Conn ----

Result<Statement> Conn::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(closed_error());
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly, since a string_view need not end in NUL.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    if (raw != nullptr) sqlite3_finalize(raw);
    return fail(sqlite_failure(db_, "prepare"));
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (raw == nullptr) {
    return fail(database_error_from_sqlite({SQLITE_MISUSE, "prepare: no statement given"}));
  }
  // Takes ownership before the tail is checked, so the refusal below also finalizes the statement.
  Statement stmt(db_, raw);
  if (!only_blanks_left(tail, sql.data() + sql.size())) {
    return fail(database_error_from_sqlite(
        {SQLITE_MISUSE, "prepare: more than one statement given"}));
  }
  return stmt;
}

// Shared first half of execute, query and query_one. Nothing has been stepped when it fails, so a
// bad value leaves the data untouched.
Result<Statement> Conn::prepare_bound(std::string_view sql, Params params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind(params); !bound) return fail(std::move(bound.error()));
  return stmt;
}

// Stops at the first failing statement and does not undo the earlier ones; a caller that needs all
// or nothing wraps the call in transaction(), as run_migrations does.
Status Conn::execute_batch(std::string_view sql) {
  if (db_ == nullptr) return fail(closed_error());
  // sqlite3_exec reads up to a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer; SQLite may leave the message null, and then
    // the text for the code is used.
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(database_error_from_sqlite({rc, "execute: " + detail}));
  }
  return {};
}

Result<std::int64_t> Conn::execute(std::string_view sql, Params params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  // Steps to the end and drops the rows, if there are any, so that the statement is finished
  // before its changes are counted.
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
  }
  // Counts rows the statement changed directly, not those changed by triggers or cascades:
  // deleting one session with three chunks gives 1. The number means something after INSERT,
  // UPDATE or DELETE; other statements leave SQLite's previous count in place.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

namespace {
// Shared by the whole process and atomic, since different Db objects may open connections on
// different threads.
std::atomic<std::uint64_t> connection_openings{0};
}  // namespace

Conn::Conn(sqlite3* db) { opened(db); }

// A new connection starts its change count at 0 again, so the fresh opening number is what keeps
// its stamps apart from those of the connection before it. Numbers are unique but not consecutive:
// open_connection's temporary Conn takes one, then the Db's own Conn takes the next.
void Conn::opened(sqlite3* db) {
  db_ = db;
  opening_ = ++connection_openings;
}

// Uses the running total, which unlike sqlite3_changes64 includes rows changed by triggers and
// cascades.
Conn::WriteStamp Conn::write_stamp() const {
  return {opening_, db_ != nullptr ? sqlite3_total_changes64(db_) : 0};
}

// 0 stands for both no connection and no row inserted on this connection yet.
std::int64_t Conn::last_insert_rowid() const {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

// Without a connection the answer is true, which lets rollback() do nothing on a closed store.
bool Conn::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

// The result of ROLLBACK is dropped because transaction() returns the failure that led here.
void Conn::rollback() {
  // Some failures (a full disk, an interrupt) end the transaction by themselves; a ROLLBACK then
  // has nothing to do.
  if (!autocommit()) (void)execute_batch("ROLLBACK");
}

Status pragma_update_text(Conn& conn, std::string_view name, std::string_view value) {
  // Pragma names and values are program constants; the value is still quoted as a literal.
  std::string quoted;
  for (char c : value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return conn.execute_batch(fmt::format("PRAGMA {} = '{}'", name, quoted));
}

Status pragma_busy_timeout(Conn& conn) {
  return conn.execute_batch(fmt::format("PRAGMA busy_timeout = {}", kBusyTimeout.count()));
}

// ---- Db ----

Result<sqlite3*> Db::open_connection(const std::filesystem::path& file) {
  const std::string& path = file.native();
  // c_str() would end at the first NUL and name a different file, and SQLite expects file names in
  // UTF-8.
  if (path.find('\0') != std::string::npos || !valid_utf8(path)) {
    return fail(database_error_from_sqlite(
        {SQLITE_CANTOPEN, "open: the path is not valid UTF-8 text without NUL characters"}));
  }
  // The store holds meeting titles and notes: a new file is the user's alone, and SQLite gives
  // its -wal and -shm files the mode of the database file.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  // When the create above fails, for example because the file already exists, nothing is reported
  // there; SQLite's own open decides whether the path can be used.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. It holds the precise message, so the error is
    // built first and the handle closed after.
    AppError error = raw != nullptr ? sqlite_failure(raw, "open") : sqlite_failure_code(rc, "open");
    sqlite3_close_v2(raw);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  // A Conn does not own its handle, so raw is closed by hand when set-up fails and passed to the
  // caller when it succeeds.
  Conn c(raw);
  Status set_up = [&]() -> Status {
    if (auto s = pragma_update_text(c, "journal_mode", "WAL"); !s) return s;
    if (auto s = pragma_update_text(c, "synchronous", "NORMAL"); !s) return s;
    if (auto s = pragma_update_text(c, "foreign_keys", "ON"); !s) return s;
    return pragma_busy_timeout(c);
  }();
  if (!set_up) {
    sqlite3_close_v2(raw);
    return fail(std::move(set_up.error()));
  }
  return raw;
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& file) {
  auto raw = open_connection(file);
  if (!raw) return fail(std::move(raw.error()));
  // Uses new because the constructor is private and out of reach of make_shared. From here on the
  // Db closes the connection.
  return std::shared_ptr<Db>(new Db(*raw, file));
}

// The order matters: the connection is closed before while_closed runs, and the Db lock is held
// throughout, so other threads wait instead of seeing the store half swapped.
Status Db::reopen_in_place(const std::function<Status()>& while_closed,
                           const std::function<Status(Conn&)>& set_up) {
  enter();
  std::lock_guard lock(mutex_);
  // Declared after the lock and so destroyed before it: the owner id is cleared while the lock is
  // still held and cannot wipe out the next holder's id.
  Owner owner(owner_);
  // Statements never outlive a callback, so nothing keeps the old connection alive here.
  if (conn_.db_ != nullptr) sqlite3_close_v2(conn_.db_);
  conn_.db_ = nullptr;
  Status outcome = while_closed ? while_closed() : Status{};
  auto raw = open_connection(file_);
  // The earliest failure wins. If while_closed failed and the open fails too, the caller gets the
  // while_closed error; if while_closed succeeded, the open error.
  if (!raw) return outcome ? fail(std::move(raw.error())) : outcome;
  conn_.opened(*raw);
  // Also runs after a failed while_closed, since the reopened file needs its schema in either
  // case.
  if (set_up) {
    if (auto ready = set_up(conn_); !ready) {
      sqlite3_close_v2(conn_.db_);
      conn_.db_ = nullptr;
      // If while_closed had failed as well, control falls through and that earlier failure is
      // returned instead.
      if (outcome) return ready;
    }
  }
  return outcome;
}

Db::~Db() {
  if (conn_.db_ != nullptr) sqlite3_close_v2(conn_.db_);
}

// Does nothing without a connection, so with_patience can set and restore the timeout on a closed
// store, where the statements themselves report the error.
void Db::set_busy_timeout(std::chrono::milliseconds busy) {
  if (conn_.db_ != nullptr) sqlite3_busy_timeout(conn_.db_, static_cast<int>(busy.count()));
}

// with_patience returns this when the lock wait runs out. No SQLite call was made, so the text is
// fixed here.
AppError Db::busy_error() {
  return database_error_from_sqlite(
      {SQLITE_BUSY, "busy: the store is in use by another statement of this program"});
}

// Runs before the lock is taken, since waiting on a lock this thread holds would not end. Reading
// the owner unlocked is enough: it equals this thread's id only if this thread stored it, and the
// default id matches no running thread.
void Db::enter() const {
  if (owner_.load() == std::this_thread::get_id()) {
    std::fputs("Db::with called again on a thread that already holds the Db lock\n", stderr);
    std::abort();
  }
}

std::span<const Migration> schema_migrations() { return kMigrations; }

// Stops at the first failure, with earlier migrations kept: if the third fails, the first two stay
// recorded and the next start resumes at the third.
Status run_migrations(Conn& conn) {
  if (auto created = conn.execute_batch(kCreateMigrationsTable); !created) return created;
  for (const Migration& migration : kMigrations) {
    auto applied = conn.query_one("SELECT name FROM schema_migrations WHERE name = ?1",
                                  {migration.name}, [](const Row& row) { return row.text(0); });
    // A failed lookup ends the run; an empty optional, by contrast, means the migration has not
    // been applied.
    if (!applied) return fail(std::move(applied.error()));
    if (*applied) continue;
    // The batch and its bookkeeping row commit together: a start that dies part-way leaves the
    // file as it was, and the next start applies the migration from the beginning.
    Status outcome = conn.transaction([&](Conn& c) -> Status {
      // SQLite rolls back schema changes along with data, which is what lets a failed batch
      // vanish. Migration text must not contain its own BEGIN or COMMIT, as it already runs inside
      // a transaction.
      if (auto batch = c.execute_batch(migration.sql); !batch) return batch;
      auto recorded = c.execute("INSERT INTO schema_migrations (name) VALUES (?1)", {migration.name});
      if (!recorded) return fail(std::move(recorded.error()));
      return {};
    });
    if (!outcome) return outcome;
    // Logged after the commit, so the event stands for a migration that is really in the file.
    log::info(kTarget, "migration_applied", {{"migration", migration.name}});
  }
  return {};
}

std::array<std::filesystem::path, 3> database_files(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "tovelin.sqlite";
  // SQLite forms the companion names by appending to the full file name, so the suffixes are added
  // to the string and do not replace the extension.
  return {file, std::filesystem::path(file.native() + "-wal"),
          std::filesystem::path(file.native() + "-shm")};
}

// A sound file answers with a single row, "ok"; otherwise the rows describe problems, and the
// first one goes into the error.
Status check_database_file(Conn& conn) {
  auto problems = conn.query("PRAGMA quick_check", {}, [](const Row& row) { return row.text(0); });
  std::string first;
  // Damage can also make the check itself fail, so a failed query gets the same refusal, with its
  // own text as the detail.
  if (!problems) {
    first = problems.error().text();
  } else if (problems->size() != 1 || problems->front() != "ok") {
    first = problems->empty() ? std::string("no answer") : problems->front();
  } else {
    return {};
  }
  return fail(database_error_from_sqlite(
      {SQLITE_CORRUPT, "quick check: the database file is damaged and is not used: " + first}));
}

// Whichever step fails, the local handle goes out of scope on return and its destructor closes the
// connection.
Result<std::shared_ptr<Db>> open_database(const std::filesystem::path& data_dir) {
  auto db = Db::open(database_files(data_dir)[0]);
  if (!db) return db;
  // Writing on into a damaged file would lose what is written (a damaged page can take every new
  // chunk row with it): start-up stops instead.
  if (Status checked = (*db)->with([](Conn& c) { return check_database_file(c); }); !checked) {
    return fail(std::move(checked.error()));
  }
  // The whole run happens under one hold of the Db lock, after the damage check has passed.
  Status migrated = (*db)->with([](Conn& c) { return run_migrations(c); });
  if (!migrated) return fail(std::move(migrated.error()));
  return db;
}

}  // namespace tovelin
