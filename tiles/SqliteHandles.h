#pragma once

#include <sqlite3.h>

#include <QString>
#include <memory>

// SQLite's connections and statements as owned handles, shared by the
// tile index and the MBTiles writer and reader.
namespace sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement when its use ends, so that no read transaction stays
// open between calls: another connection or program may want to write.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : m_statement(statement) {}
  ~Use() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return m_statement; }

 private:
  sqlite3_stmt* m_statement;
};

// A result code without its extended part.
constexpr int Primary(int rc) { return rc & 0xff; }

// The system's words for an errno value.
QString SystemReason(int error);

}  // namespace sqlite
