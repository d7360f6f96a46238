#include "tiles/TileIndex.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "platform/NoFollow.h"
#include "tiles/SqliteHandles.h"

namespace {

using sqlite::Connection;
using sqlite::Primary;
using sqlite::Statement;
using sqlite::Use;

const QString kFileName = QStringLiteral("tileindex.db");
constexpr int kSchemaVersion = 1;
// Compared with what the file holds, word for word: SQLite keeps the text.
constexpr const char* kCreateTable =
    "CREATE TABLE tiles(layer TEXT NOT NULL, z INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, "
    "etag TEXT NOT NULL, last_modified TEXT NOT NULL, expires INTEGER NOT NULL, fetched INTEGER NOT NULL, "
    "shown INTEGER NOT NULL, area INTEGER NOT NULL, PRIMARY KEY(layer, z, x, y)) WITHOUT ROWID";

// How long the writer waits inside SQLite for another connection's write
// (another process on the same cache) before the batch is put back and tried
// again later.
constexpr int kWriterBusyMs = 2000;
constexpr auto kOpenWithin = std::chrono::milliseconds(5000);
constexpr auto kBusyRetry = std::chrono::milliseconds(500);
// At the index's end a cache locked for this many tries loses what is queued.
constexpr int kTriesAtTheEnd = 3;
// Readers in WAL mode wait for no writer; only a recovery of the file can
// hold them up.
constexpr int kReaderBusyMs = 500;
// A batch gathers this long after its first change, unless someone waits.
constexpr auto kLinger = std::chrono::milliseconds(100);
constexpr size_t kBatchRows = 2000;
constexpr int kPageRows = 500;
// Pages a connection keeps in memory, in KiB (negative: a size, not a count).
constexpr const char* kCacheSize = "PRAGMA cache_size=-512";
// SQLite's own point for folding the log into the file.
constexpr int kCheckpointFrames = 1000;

bool IsDamage(int rc) { return Primary(rc) == SQLITE_CORRUPT || Primary(rc) == SQLITE_NOTADB; }
bool IsBusy(int rc) { return Primary(rc) == SQLITE_BUSY || Primary(rc) == SQLITE_LOCKED; }

// Why the last call on db failed, as the system said it where it did.
QString ReasonOf(sqlite3* db, int rc) {
  const int error = db ? sqlite3_system_errno(db) : 0;
  if (error != 0) return QString::fromLocal8Bit(std::strerror(error));
  return QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Why the file cannot be opened for writing, as the system says it: SQLite
// falls back to opening it read-only and keeps that attempt's error instead.
QString WhyNotWritable(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  const bool existed = ::access(name.constData(), F_OK) == 0;
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  ::close(fd);
  if (!existed) ::unlink(name.constData());
  return {};
}

void BindText(sqlite3_stmt* statement, int index, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  sqlite3_bind_text(statement, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
}

QString ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}

struct Key {
  QString layer;
  int z = 0;
  int x = 0;
  int y = 0;
  friend bool operator<(const Key& a, const Key& b) {
    return std::tie(a.layer, a.z, a.x, a.y) < std::tie(b.layer, b.z, b.x, b.y);
  }
};

Key KeyOf(const QString& layer, const TileKey& tile) { return {layer, tile.zoom, tile.column, tile.row}; }

// Stored's rule: the new validators, expiry and fetch time; the later shown;
// area once set.
TileRecord Merged(const TileRecord& old, const TileRecord& stored) {
  TileRecord merged = stored;
  merged.shown = std::max(old.shown, stored.shown);
  merged.area = old.area || stored.area;
  return merged;
}

// What the calls queued for one tile do to its row, step by step in this
// order, so that Find over the file and the queue tells what the file will
// hold once the queue is written.
struct Change {
  bool removed = false;              // the row goes
  std::int64_t shownBefore = 0;      // a row left is shown this late at least
  std::optional<TileRecord> stored;  // this is stored over what is left
  std::int64_t shownAfter = 0;       // the row is shown this late at least

  std::optional<TileRecord> Over(std::optional<TileRecord> row) const {
    if (removed) row.reset();
    if (row) row->shown = std::max(row->shown, shownBefore);
    if (stored) row = row ? Merged(*row, *stored) : *stored;
    if (row) row->shown = std::max(row->shown, shownAfter);
    return row;
  }

  void Store(const TileRecord& record) {
    if (stored) {
      stored->shown = std::max(stored->shown, shownAfter);
      shownAfter = 0;
      stored = Merged(*stored, record);
    } else {
      stored = record;
    }
  }
  // A tile without a row stays without: the file alone tells of it.
  void Show(std::int64_t when) {
    std::int64_t& shown = stored ? shownAfter : shownBefore;
    shown = std::max(shown, when);
  }
  void Remove() {
    *this = Change();
    removed = true;
  }

  // later's steps made after these.
  void Append(const Change& later) {
    if (later.removed) {
      *this = later;
      return;
    }
    if (later.shownBefore) Show(later.shownBefore);
    if (later.stored) Store(*later.stored);
    if (later.shownAfter) Show(later.shownAfter);
  }
};

// Changes not yet in the file. The layers removed went before every change kept here.
struct Batch {
  std::set<QString> removedLayers;
  std::map<Key, Change> changes;

  bool Empty() const { return removedLayers.empty() && changes.empty(); }
  size_t Size() const { return removedLayers.size() + changes.size(); }

  std::optional<TileRecord> Over(const Key& key, std::optional<TileRecord> row) const {
    if (removedLayers.count(key.layer)) row.reset();
    if (const auto found = changes.find(key); found != changes.end()) row = found->second.Over(row);
    return row;
  }
  // Whether the row of key no longer depends on what the file holds.
  bool Decides(const Key& key) const {
    if (removedLayers.count(key.layer)) return true;
    const auto found = changes.find(key);
    return found != changes.end() && found->second.removed;
  }

  void RemoveLayer(const QString& layer) {
    auto first = changes.lower_bound(Key{layer, INT_MIN, INT_MIN, INT_MIN});
    auto last = first;
    while (last != changes.end() && last->first.layer == layer) ++last;
    changes.erase(first, last);
    removedLayers.insert(layer);
  }

  // later's changes made after this batch's.
  void Append(const Batch& later) {
    for (const QString& layer : later.removedLayers) RemoveLayer(layer);
    for (const auto& [key, change] : later.changes) changes[key].Append(change);
  }
};

const char* const kSelectColumns =
    "SELECT layer, z, x, y, etag, last_modified, expires, fetched, shown, area FROM tiles ";

TileRecord RecordAt(sqlite3_stmt* statement) {
  TileRecord record;
  record.etag = ColumnText(statement, 4);
  record.lastModified = ColumnText(statement, 5);
  record.expires = sqlite3_column_int64(statement, 6);
  record.fetched = sqlite3_column_int64(statement, 7);
  record.shown = sqlite3_column_int64(statement, 8);
  record.area = sqlite3_column_int64(statement, 9) != 0;
  return record;
}

void BindKey(sqlite3_stmt* statement, const Key& key) {
  BindText(statement, 1, key.layer);
  sqlite3_bind_int(statement, 2, key.z);
  sqlite3_bind_int(statement, 3, key.x);
  sqlite3_bind_int(statement, 4, key.y);
}

// Runs a statement without results, or with rows that are passed over.
int Run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int Prepare(sqlite3* db, const std::string& sql, Statement& statement) {
  sqlite3_stmt* made = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr);
  statement.reset(made);
  return rc;
}

// One text value from a query that returns one row; rc is set on failure.
QString TextOf(sqlite3* db, const char* sql, int& rc) {
  Statement statement;
  rc = Prepare(db, sql, statement);
  if (rc != SQLITE_OK) return {};
  const int step = sqlite3_step(statement.get());
  if (step == SQLITE_ROW) return ColumnText(statement.get(), 0);
  if (step != SQLITE_DONE) rc = step;
  return {};
}

enum class Opened {
  Ready,
  Damaged,
  Busy,  // another connection held the file: try again
  Failed,
};

enum class Schema { Ours, Empty, Other };

// In one statement, so that all is read from one state of the file while
// another process may be making the table.
Schema SchemaOf(sqlite3* db, int& rc) {
  Statement statement;
  rc = Prepare(db,
               "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master), "
               "(SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'tiles')",
               statement);
  if (rc != SQLITE_OK) return Schema::Other;
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) {
    rc = step;
    return Schema::Other;
  }
  const std::int64_t version = sqlite3_column_int64(statement.get(), 0);
  const std::int64_t objects = sqlite3_column_int64(statement.get(), 1);
  const QString table = ColumnText(statement.get(), 2);
  if (version == 0 && objects == 0) return Schema::Empty;
  return version == kSchemaVersion && table == QLatin1String(kCreateTable) ? Schema::Ours : Schema::Other;
}

// Opens the file for writing, makes the table in a new one and judges an old
// one. reason says why on Failed.
Opened OpenWriter(const QString& path, Connection& db, QString& reason) {
  reason.clear();
  sqlite3* opened = nullptr;
  int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &opened,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  db.reset(opened);
  auto fail = [&](int code) {
    // A link put in the index's place since it was looked at: refused, and
    // put aside as any damage.
    if (IsDamage(code) || (db && sqlite3_extended_errcode(db.get()) == SQLITE_CANTOPEN_SYMLINK)) return Opened::Damaged;
    if (Primary(code) == SQLITE_CANTOPEN) reason = WhyNotWritable(path);
    if (reason.isEmpty()) reason = ReasonOf(db.get(), code);
    db.reset();
    return IsBusy(code) ? Opened::Busy : Opened::Failed;
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kWriterBusyMs);
  // Rows are small and found by key: a small page cache does, and the
  // check below reads the whole file through it.
  if ((rc = Run(db.get(), kCacheSize)) != SQLITE_OK) return fail(rc);
  // Read before anything is written, so that a file that is no database,
  // or not ours, goes aside as it was.
  const QString check = TextOf(db.get(), "PRAGMA quick_check", rc);
  if (rc != SQLITE_OK) return fail(rc);
  if (check != u"ok") return Opened::Damaged;
  Schema schema = SchemaOf(db.get(), rc);
  if (rc != SQLITE_OK) return fail(rc);
  if (schema == Schema::Other) return Opened::Damaged;

  const QString mode = TextOf(db.get(), "PRAGMA journal_mode=WAL", rc);
  if (rc != SQLITE_OK) return fail(rc);
  if (mode.compare(u"wal", Qt::CaseInsensitive) != 0) {
    // Such as a file that can be read but not written beside.
    reason = sqlite3_db_readonly(db.get(), "main") == 1 ? QString::fromUtf8(sqlite3_errstr(SQLITE_READONLY))
                                                        : QStringLiteral("journal_mode %1").arg(mode);
    db.reset();
    return Opened::Failed;
  }
  if ((rc = Run(db.get(), "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return fail(rc);
  if (schema == Schema::Empty) {
    // Another process may be making it at the same moment: look again once
    // the write lock is ours.
    if ((rc = Run(db.get(), "BEGIN IMMEDIATE")) != SQLITE_OK) return fail(rc);
    schema = SchemaOf(db.get(), rc);
    if (rc == SQLITE_OK && schema == Schema::Empty) {
      rc = Run(db.get(), kCreateTable);
      if (rc == SQLITE_OK) rc = Run(db.get(), ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      if (rc == SQLITE_OK) schema = Schema::Ours;
    }
    // Made here or by the other: the transaction ends either way.
    if (rc == SQLITE_OK) rc = Run(db.get(), "COMMIT");
    if (!sqlite3_get_autocommit(db.get())) Run(db.get(), "ROLLBACK");
    if (rc != SQLITE_OK) return fail(rc);
  }
  if (schema != Schema::Ours) return Opened::Damaged;
  // A write that is refused must say so here, not at the first batch.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    reason = QString::fromUtf8(sqlite3_errstr(SQLITE_READONLY));
    db.reset();
    return Opened::Failed;
  }
  return Opened::Ready;
}

// The files SQLite keeps beside the index.
constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

// Whether the index and its side files are each absent or a regular file:
// anything else in their place (a link, a folder, a device) is not ours and
// is neither followed nor written. SQLite follows a link at a side file, so
// this is looked at before it opens anything.
bool OnlyPlainFiles(const QString& path) {
  if (platform::KindAt(path) == platform::EntryKind::Other) return false;
  for (const char* side : kSideFiles)
    if (platform::KindAt(path + QLatin1String(side)) == platform::EntryKind::Other) return false;
  return true;
}

// Puts a damaged index and its companions aside; false when it stays. Each
// entry moves or goes as it is: a link is never followed.
bool PutAside(const QString& path) {
  if (!platform::MoveAside(path, path + QStringLiteral(".damaged"))) ::unlink(QFile::encodeName(path).constData());
  // A log left from the old file must not be played into the new one; what
  // is no file of ours goes aside beside it.
  for (const char* side : kSideFiles) {
    const QString sidePath = path + QLatin1String(side);
    switch (platform::KindAt(sidePath)) {
      case platform::EntryKind::Regular:
        ::unlink(QFile::encodeName(sidePath).constData());
        break;
      case platform::EntryKind::Other:
        platform::MoveAside(sidePath, sidePath + QStringLiteral(".damaged"));
        break;
      default:
        break;
    }
  }
  return OnlyPlainFiles(path) && platform::KindAt(path) == platform::EntryKind::Absent;
}

// Opens the file; while another connection is making it, or switching it to
// WAL, SQLite may say it is busy without waiting: then it is tried again.
Opened OpenWriterWhenFree(const QString& path, Connection& db, QString& reason) {
  const auto until = std::chrono::steady_clock::now() + kOpenWithin;
  for (;;) {
    const Opened opened = OpenWriter(path, db, reason);
    if (opened != Opened::Busy) return opened;
    if (std::chrono::steady_clock::now() >= until) return Opened::Failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

struct TileIndex::State {
  QString path;  // set before the index's thread starts, never changed
  std::int64_t madeAt = 0;  // likewise

  // The tiles shown in this run, kept apart from the queue: the size limit
  // holds this lock while it removes a file.
  std::mutex shownMutex;
  std::set<Key> shownThisRun;
  void MarkShown(const Key& key) {
    std::lock_guard lock(shownMutex);
    shownThisRun.insert(key);
  }

  // The reading connection, its statements, and what guards them.
  mutable std::mutex readMutex;
  Connection reader;
  Statement find;
  Statement firstPage;
  Statement nextPage;

  // The writing connection and its statements, used on the index's thread only.
  Connection writer;
  Statement store;
  Statement show;
  Statement remove;
  Statement removeLayer;

  // The queue, and the open's outcome. inFlight is being written; pending
  // came since. Only the index's thread changes inFlight, openOver and usable.
  mutable std::mutex mutex;
  std::condition_variable wake;     // the writer: work, a flush, the end
  std::condition_variable written;  // those in Flush
  mutable std::condition_variable openEnded;  // those waiting for the open
  bool openOver = false;
  bool usable = false;  // known once openOver
  Batch pending;
  Batch inFlight;
  std::set<Key> storedThisRun;    // by Stored: such a row may come before its file
  std::uint64_t queued = 0;       // changes asked for so far
  std::uint64_t done = 0;         // the first this many are in the file (or given up)
  std::uint64_t flushWanted = 0;  // someone waits for the first this many
  bool stopping = false;
  bool warned = false;
  std::atomic<int> walFrames = 0;  // in the log after the last commit
  std::thread thread;

  void OpenThenWrite(const Told& told);
  bool Open(QString& message);
  // Whether the index is usable, once the open has said.
  bool WaitOpen() const;
  bool PrepareStatements();
  void Queue(const std::function<void(Batch&)>& change);
  void RunWriter();
  int Write(const Batch& batch);
  std::optional<TileRecord> Read(const Key& key) const;
  void Flush();
  // Statements first, and the writer last, so that its close folds the log
  // into the file.
  void Close();
};

void TileIndex::State::OpenThenWrite(const Told& told) {
  QString message;
  const bool ready = Open(message);
  // Before the open counts as done: whoever has seen Usable() has been told.
  if (!message.isEmpty() && told) told(message);
  {
    std::lock_guard lock(mutex);
    openOver = true;
    usable = ready;
    if (!ready) {
      // Nothing will write what came before the open failed.
      pending = Batch();
      done = queued;
    }
  }
  openEnded.notify_all();
  if (ready) RunWriter();
}

bool TileIndex::State::WaitOpen() const {
  std::unique_lock lock(mutex);
  openEnded.wait(lock, [&] { return openOver; });
  return usable;
}

bool TileIndex::State::Open(QString& message) {
  QString reason;
  // Something other than a file in the index's place is judged as a damaged
  // index: never opened, put aside.
  Opened opened = OnlyPlainFiles(path) ? OpenWriterWhenFree(path, writer, reason) : Opened::Damaged;
  if (opened == Opened::Damaged) {
    writer.reset();
    message = QStringLiteral("タイルの索引 %1 が壊れていたため、作り直しました").arg(QDir::toNativeSeparators(path));
    if (!PutAside(path)) {
      reason = QStringLiteral("壊れた索引を取り除けません");
      opened = Opened::Failed;
    } else {
      opened = OnlyPlainFiles(path) ? OpenWriterWhenFree(path, writer, reason) : Opened::Damaged;
      if (opened == Opened::Damaged) {
        reason = QStringLiteral("作り直した索引も読めません");
        opened = Opened::Failed;
      }
    }
  }
  if (opened == Opened::Ready) {
    // The commit runs with the queue locked: it must not fold the log then.
    sqlite3_wal_hook(
        writer.get(),
        [](void* frames, sqlite3*, const char*, int count) {
          static_cast<std::atomic<int>*>(frames)->store(count);
          return SQLITE_OK;
        },
        &walFrames);
    sqlite3* made = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &made,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    reader.reset(made);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(reader.get(), kReaderBusyMs);
      if (Run(reader.get(), kCacheSize) == SQLITE_OK && PrepareStatements()) return true;
    }
    reason = ReasonOf(reader.get(), rc);
  }
  message = QStringLiteral("タイルの索引 %1 を作成できません: %2").arg(QDir::toNativeSeparators(path), reason);
  Close();
  return false;
}

void TileIndex::State::Close() {
  find.reset();
  firstPage.reset();
  nextPage.reset();
  reader.reset();
  store.reset();
  show.reset();
  remove.reset();
  removeLayer.reset();
  writer.reset();
}

void TileIndex::State::Flush() {
  std::unique_lock lock(mutex);
  const std::uint64_t target = queued;
  if (done >= target) return;
  flushWanted = std::max(flushWanted, target);
  wake.notify_one();
  written.wait(lock, [&] { return done >= target; });
}

bool TileIndex::State::PrepareStatements() {
  const std::string columns = kSelectColumns;
  const std::string key = "layer = ?1 AND z = ?2 AND x = ?3 AND y = ?4";
  return Prepare(reader.get(), columns + "WHERE " + key, find) == SQLITE_OK &&
         Prepare(reader.get(), columns + "ORDER BY layer, z, x, y LIMIT " + std::to_string(kPageRows), firstPage) ==
             SQLITE_OK &&
         Prepare(reader.get(),
                 columns + "WHERE (layer, z, x, y) > (?1, ?2, ?3, ?4) ORDER BY layer, z, x, y LIMIT " +
                     std::to_string(kPageRows),
                 nextPage) == SQLITE_OK &&
         Prepare(writer.get(),
                 "INSERT INTO tiles(layer, z, x, y, etag, last_modified, expires, fetched, shown, area) "
                 "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(layer, z, x, y) DO UPDATE SET "
                 "etag = excluded.etag, last_modified = excluded.last_modified, expires = excluded.expires, "
                 "fetched = excluded.fetched, shown = max(shown, excluded.shown), area = (area OR excluded.area)",
                 store) == SQLITE_OK &&
         Prepare(writer.get(), "UPDATE tiles SET shown = ?5 WHERE " + key + " AND shown < ?5", show) == SQLITE_OK &&
         Prepare(writer.get(), "DELETE FROM tiles WHERE " + key, remove) == SQLITE_OK &&
         Prepare(writer.get(), "DELETE FROM tiles WHERE layer = ?1", removeLayer) == SQLITE_OK;
}

void TileIndex::State::Queue(const std::function<void(Batch&)>& change) {
  bool wakeWriter = false;
  {
    std::lock_guard lock(mutex);
    // While the open is under way a change is kept: the writer may yet start.
    if (openOver && !usable) return;
    // The writer waits for a first change, then for a full batch.
    wakeWriter = pending.Empty();
    change(pending);
    // A change that came to nothing (Missing of rows stored since) waits for no write.
    if (pending.Empty()) return;
    ++queued;
    wakeWriter = wakeWriter || pending.Size() >= kBatchRows;
  }
  if (wakeWriter) wake.notify_one();
}

std::optional<TileRecord> TileIndex::State::Read(const Key& key) const {
  std::lock_guard lock(readMutex);
  Use use(find.get());
  BindKey(*use, key);
  if (sqlite3_step(*use) != SQLITE_ROW) return std::nullopt;
  return RecordAt(*use);
}

int TileIndex::State::Write(const Batch& batch) {
  sqlite3* db = writer.get();
  int rc = Run(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  auto step = [](sqlite3_stmt* statement) {
    const int stepped = sqlite3_step(statement);
    return stepped == SQLITE_DONE ? SQLITE_OK : stepped;
  };
  auto raiseShown = [&](const Key& key, std::int64_t when) {
    Use use(show.get());
    BindKey(*use, key);
    sqlite3_bind_int64(*use, 5, when);
    return step(*use);
  };
  for (const QString& layer : batch.removedLayers) {
    Use use(removeLayer.get());
    BindText(*use, 1, layer);
    if ((rc = step(*use)) != SQLITE_OK) break;
  }
  for (auto change = batch.changes.begin(); rc == SQLITE_OK && change != batch.changes.end(); ++change) {
    const auto& [key, what] = *change;
    if (what.removed) {
      Use use(remove.get());
      BindKey(*use, key);
      if ((rc = step(*use)) != SQLITE_OK) break;
    }
    if (what.shownBefore != 0 && (rc = raiseShown(key, what.shownBefore)) != SQLITE_OK) break;
    if (what.stored) {
      Use use(store.get());
      BindKey(*use, key);
      BindText(*use, 5, what.stored->etag);
      BindText(*use, 6, what.stored->lastModified);
      sqlite3_bind_int64(*use, 7, what.stored->expires);
      sqlite3_bind_int64(*use, 8, what.stored->fetched);
      sqlite3_bind_int64(*use, 9, what.stored->shown);
      sqlite3_bind_int(*use, 10, what.stored->area ? 1 : 0);
      if ((rc = step(*use)) != SQLITE_OK) break;
    }
    if (what.shownAfter != 0 && (rc = raiseShown(key, what.shownAfter)) != SQLITE_OK) break;
  }
  if (rc != SQLITE_OK) Run(db, "ROLLBACK");
  return rc;
}

void TileIndex::State::RunWriter() {
  std::unique_lock lock(mutex);
  int triesAtTheEnd = 0;
  for (;;) {
    wake.wait(lock, [&] { return stopping || !pending.Empty() || !inFlight.Empty(); });
    if (pending.Empty() && inFlight.Empty()) break;
    // Let a batch gather, unless someone waits for it.
    if (!stopping && flushWanted <= done)
      wake.wait_for(lock, kLinger, [&] { return stopping || flushWanted > done || pending.Size() >= kBatchRows; });
    inFlight.Append(pending);
    pending = Batch();
    const std::uint64_t upTo = queued;
    lock.unlock();
    int rc = Write(inFlight);
    lock.lock();
    // Committed with the queue locked: Find sees the batch either in the
    // file or in the queue, never in both and never in neither.
    if (rc == SQLITE_OK) {
      rc = Run(writer.get(), "COMMIT");
      if (rc != SQLITE_OK && !sqlite3_get_autocommit(writer.get())) Run(writer.get(), "ROLLBACK");
    }
    if (IsBusy(rc) && (!stopping || ++triesAtTheEnd < kTriesAtTheEnd)) {
      // Another process holds the cache's write lock: the batch stays, seen
      // by Find, and goes with the next one.
      const bool wasStopping = stopping;
      wake.wait_for(lock, kBusyRetry, [&] { return stopping != wasStopping; });
      continue;
    }
    if (rc != SQLITE_OK && !warned) {
      // The index only helps: what it loses, the tile files make up for.
      warned = true;
      qWarning("tile index %s: a batch of %zu changes was not written: %s", qUtf8Printable(path), inFlight.Size(),
               sqlite3_errmsg(writer.get()));
    }
    inFlight = Batch();
    done = upTo;
    written.notify_all();
    if (walFrames >= kCheckpointFrames) {
      // Outside the lock, as SQLite would have done it inside the commit.
      lock.unlock();
      sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }
}

TileIndex::TileIndex(const QString& mapRoot, Told told) : m_state(std::make_unique<State>()) {
  // A relative root is taken against the caller's working folder, now.
  m_state->path = QDir::cleanPath(QDir(mapRoot).absoluteFilePath(kFileName));
  m_state->madeAt = QDateTime::currentSecsSinceEpoch();
  m_state->thread = std::thread([state = m_state.get(), told = std::move(told)] { state->OpenThenWrite(told); });
}

TileIndex::~TileIndex() {
  // An end before the open is done finds the writer not yet started: it
  // starts, sees the end and writes what is queued before it stops.
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->wake.notify_one();
  m_state->thread.join();
  m_state->Close();
}

bool TileIndex::Usable() const { return m_state->WaitOpen(); }

bool TileIndex::HasOpened() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->openOver;
}

QString TileIndex::Path() const { return m_state->path; }

std::optional<TileRecord> TileIndex::Find(const QString& layer, const TileKey& tile) const {
  if (!m_state->WaitOpen()) return std::nullopt;
  const Key key = KeyOf(layer, tile);
  // The queue stays locked while the file is read: a batch leaves it only
  // once written, so the two together are always the whole story.
  std::lock_guard lock(m_state->mutex);
  const bool decided = m_state->pending.Decides(key) || m_state->inFlight.Decides(key);
  std::optional<TileRecord> row = decided ? std::nullopt : m_state->Read(key);
  row = m_state->inFlight.Over(key, row);
  return m_state->pending.Over(key, row);
}

void TileIndex::Stored(const QString& layer, const TileKey& tile, const TileRecord& record) {
  if (record.shown >= m_state->madeAt) m_state->MarkShown(KeyOf(layer, tile));
  m_state->Queue([&](Batch& batch) {
    const Key key = KeyOf(layer, tile);
    m_state->storedThisRun.insert(key);
    batch.changes[key].Store(record);
  });
}

void TileIndex::Missing(const std::vector<std::pair<QString, TileKey>>& tiles) {
  if (tiles.empty()) return;
  // One change for the lot, judged with the queue locked: a Stored either
  // came before and keeps its row, or comes after and makes it anew.
  m_state->Queue([&](Batch& batch) {
    for (const auto& [layer, tile] : tiles) {
      const Key key = KeyOf(layer, tile);
      if (!m_state->storedThisRun.count(key)) batch.changes[key].Remove();
    }
  });
}

void TileIndex::Shown(const QString& layer, const TileKey& tile, std::int64_t when) {
  if (when >= m_state->madeAt) m_state->MarkShown(KeyOf(layer, tile));
  m_state->Queue([&](Batch& batch) { batch.changes[KeyOf(layer, tile)].Show(when); });
}

void TileIndex::Removed(const QString& layer, const TileKey& tile) {
  m_state->Queue([&](Batch& batch) { batch.changes[KeyOf(layer, tile)].Remove(); });
}

void TileIndex::Showing(const QString& layer, const TileKey& tile) { m_state->MarkShown(KeyOf(layer, tile)); }

std::int64_t TileIndex::MadeAt() const { return m_state->madeAt; }

bool TileIndex::UnlessShownThisRun(const QString& layer, const TileKey& tile, const std::function<void()>& act) {
  std::lock_guard lock(m_state->shownMutex);
  if (m_state->shownThisRun.count(KeyOf(layer, tile))) return false;
  act();
  return true;
}

void TileIndex::RemovedLayer(const QString& layer) {
  m_state->Queue([&](Batch& batch) { batch.RemoveLayer(layer); });
}

void TileIndex::ForEach(const std::function<bool(const Row&)>& visit) const {
  if (!m_state->WaitOpen()) return;
  m_state->Flush();
  // A page at a time, the connection free between pages: visit may call
  // anything of the index, and the file may change under a long walk.
  std::vector<Row> page;
  std::optional<Key> after;
  for (;;) {
    page.clear();
    {
      std::lock_guard lock(m_state->readMutex);
      Use use(after ? m_state->nextPage.get() : m_state->firstPage.get());
      if (after) BindKey(*use, *after);
      while (sqlite3_step(*use) == SQLITE_ROW) {
        Row row;
        row.layer = ColumnText(*use, 0);
        row.tile = TileKey(sqlite3_column_int(*use, 1), sqlite3_column_int(*use, 2), sqlite3_column_int(*use, 3));
        row.record = RecordAt(*use);
        page.push_back(std::move(row));
      }
    }
    for (const Row& row : page)
      if (!visit(row)) return;
    if (page.size() < static_cast<size_t>(kPageRows)) return;
    const Row& last = page.back();
    after = KeyOf(last.layer, last.tile);
  }
}

void TileIndex::Flush() {
  if (m_state->WaitOpen()) m_state->Flush();
}
