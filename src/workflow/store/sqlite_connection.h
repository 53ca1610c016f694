// A thin owner of one SQLite connection and its prepared statements, turning
// SQLite's result codes into `Error` values. Statements take bound parameters
// only; SQL text comes from constants of the store. One thread uses a
// connection at a time (it is opened without SQLite's own mutex).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::workflow::store {

// The text SQLite's Rust-style callers know for a query that found nothing.
inline constexpr std::string_view kNoRows = "Query returned no rows";

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, as in SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // True while a row is available; false when done.
  Result<bool> step();
  // Steps to the end; gives the number of rows changed.
  Result<int> run();
  Result<void> execute();
  // Makes the statement ready to be bound and stepped again.
  Result<void> reset();

  std::string column_text(int index) const;
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  bool column_is_null(int index) const;
  bool column_is_integer(int index) const;
  std::optional<std::string> bind_error() const { return bind_error_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::optional<std::string> bind_error_;
};

class Connection {
 public:
  enum class Mode { read_write_create, read_only };
  static Result<Connection> open(const std::filesystem::path& path, Mode mode, int busy_timeout_ms);
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> execute(std::string_view sql);  // one or more statements, no parameters
  Result<Statement> prepare(std::string_view sql);
  // The first column of the first row as an integer; `kNoRows` without a row.
  Result<std::int64_t> query_int(std::string_view sql);
  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  // "ROLLBACK" when a transaction is open; its failure is ignored.
  void rollback_quietly();
  sqlite3* handle() const { return db_; }
  Error last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A transaction opened with "BEGIN IMMEDIATE" (or a plain deferred BEGIN) and
// rolled back unless committed.
class Transaction {
 public:
  enum class Kind { immediate, deferred };
  static Result<Transaction> begin(Connection& connection, Kind kind = Kind::immediate);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace quorvel::workflow::store
