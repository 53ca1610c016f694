/*
 * Wraps SQLite handles so that their owners release them and failures come back as `Error` values.
 * A connection prepares statements; binds are chained and keep their first failure, which the next
 * step reports instead of running the SQL. A move leaves the source with a null handle, which the
 * destructors skip. A transaction only borrows its connection by pointer, so the connection must
 * outlive it and must not be moved meanwhile.
 */
#include "workflow/store/sqlite_connection.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::workflow::store {
namespace {

Error sqlite_error(sqlite3* db, int code) {
  // These two codes are not failures, so SQLite's message for the connection would say nothing
  // useful; they become the no-row text.
  if (code == SQLITE_DONE || code == SQLITE_ROW) return Error::message(std::string(kNoRows));
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::message(text != nullptr ? text : sqlite3_errstr(code));
}

}  // namespace

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

// `db_` is borrowed and may be copied; only `statement_` is finalized, so clearing it in the
// source is enough to prevent a double finalize.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(other.statement_), bind_error_(std::move(other.bind_error_)) {
  other.statement_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may die right after the call. The
  // explicit length means no terminator is needed. A view with a null data pointer is bound as
  // NULL, not as empty text.
  const int code = sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
  // The message is copied now because later calls on the connection replace it, and only the first
  // failure is kept.
  if (code != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int code = sqlite3_bind_null(statement_, index);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, code));
}

Result<int> Statement::run() {
  while (QV_TRY(step())) {
  }
  // SQLite counts the rows of the connection's latest INSERT, UPDATE or DELETE, so after a SELECT
  // this number belongs to some earlier statement.
  return sqlite3_changes(db_);
}

Result<void> Statement::execute() {
  QV_TRY_VOID(run());
  return ok();
}

Result<void> Statement::reset() {
  // `sqlite3_reset` repeats the error of the last step, which `step` has already reported, so its
  // code is ignored. It also leaves the bindings in place, hence the separate clear, after which
  // unbound parameters read as NULL.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bind_error_.reset();
  return ok();
}

std::string Statement::column_text(int index) const {
  // The text must be fetched before its size, since fetching may convert the value and change its
  // byte count. NULL gives an empty string; `column_is_null` tells the two apart.
  const auto* text = sqlite3_column_text(statement_, index);
  const int size = sqlite3_column_bytes(statement_, index);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(statement_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(statement_, index);
}

bool Statement::column_is_integer(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_INTEGER;
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

Result<Connection> Connection::open(const std::filesystem::path& path, Mode mode,
                                    int busy_timeout_ms) {
  // No SQLITE_OPEN_URI: a data folder named "file:..." must stay a plain path.
  const int flags = (mode == Mode::read_only ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, so ownership is taken before the
  // check and the failure path closes it too.
  Connection connection(db);
  if (code != SQLITE_OK) return fail(sqlite_error(db, code));
  sqlite3_extended_result_codes(db, 0);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return fail(connection.last_error());
  return connection;
}

Connection::~Connection() {
  // The v2 close tolerates statements that are still alive: SQLite frees the connection once the
  // last of them is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Error Connection::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

Result<void> Connection::execute(std::string_view sql) {
  // `sqlite3_exec` wants a terminated string, which a view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int code =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) return fail(sqlite_error(db_, code));
  return Statement(db_, statement);
}

Result<std::int64_t> Connection::query_int(std::string_view sql) {
  auto statement = QV_TRY(prepare(sql));
  if (!QV_TRY(statement.step())) return fail(std::string(kNoRows));
  return statement.column_int(0);
}

void Connection::rollback_quietly() {
  // SQLite ends a transaction by itself after some errors, and a ROLLBACK without one would fail.
  if (in_transaction()) (void)execute("ROLLBACK");
}

Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  // IMMEDIATE takes the write lock here, so a busy database shows up at the start and not at the
  // first write, after work has been done.
  QV_TRY_VOID(connection.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) connection_->rollback_quietly();
}

Result<void> Transaction::commit() {
  // Clearing the pointer first disarms the destructor, so `commit` may be called only once. A
  // COMMIT refused as busy leaves the transaction open, which is why the failure path rolls back
  // itself.
  Connection* connection = std::exchange(connection_, nullptr);
  auto committed = connection->execute("COMMIT");
  if (!committed) connection->rollback_quietly();
  return committed;
}

}  // namespace quorvel::workflow::store
