// The tile index beside the tree: what it keeps, what it is told of a
// damaged or unmakeable file, and other connections to the same file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tiles/TileIndex.h"

namespace {

using Record = TileRecord;

std::ostream& operator<<(std::ostream& out, const TileRecord& r) {
  return out << "{etag " << r.etag.toStdString() << ", lastModified " << r.lastModified.toStdString() << ", expires "
             << r.expires << ", fetched " << r.fetched << ", shown " << r.shown << ", area " << r.area << "}";
}

// Rows compared as text, so that a failure shows them whole.
std::string Text(const std::optional<TileRecord>& record) {
  if (!record) return "no row";
  std::ostringstream out;
  out << *record;
  return out.str();
}

int RowCount(const TileIndex& index) {
  int rows = 0;
  index.ForEach([&](const TileIndex::Row&) {
    ++rows;
    return true;
  });
  return rows;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Every file under root with its bytes; the index's own files too or not.
std::map<QString, QByteArray> Files(const QString& root, bool indexToo) {
  std::map<QString, QByteArray> files;
  QDir dir(root);
  const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QString& name : names)
    if (indexToo || !name.startsWith(QLatin1String("tileindex.db"))) files[name] = ReadAll(dir.filePath(name));
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
    for (const auto& [name, bytes] : Files(dir.filePath(sub), indexToo)) files[sub + "/" + name] = bytes;
  return files;
}
std::map<QString, QByteArray> TreeBeside(const QString& root) { return Files(root, false); }

class Index : public ::testing::Test {
 protected:
  QString Root() const { return m_dir.path(); }
  QString IndexFile() const { return m_dir.filePath(QStringLiteral("tileindex.db")); }

  std::unique_ptr<TileIndex> Open(const QString& root = QString()) {
    return std::make_unique<TileIndex>(root.isEmpty() ? Root() : root, [this](const QString& m) { told << m; });
  }

  QTemporaryDir m_dir;
  QStringList told;
};

// --- what is kept comes back ---

struct Kept {
  QString layer;
  TileKey tile;
  Record record;
};

// Texts a careless index would paste into its SQL, and the ends of every number.
const std::vector<Kept> kKept = {
    {"std", {12, 3636, 1612}, {"\"33a64df551\"", "Sun, 06 Nov 1994 08:49:37 GMT", 1700003600, 1700000000, 0, false}},
    {"std", {12, 3636, 1613}, {"W/\"weak\"", "", 0, 1700000000, 1700000500, true}},
    {"Jpg", {12, 3636, 1612}, {"", "", 1, 2, 3, false}},  // the same tile in another layer
    {"o'brien\"; DROP TABLE tiles; --", {0, 0, 0}, {"'); DELETE FROM tiles; --", "'", 5, 6, 7, true}},
    {QStringLiteral("地図"),
     {INT_MIN, INT_MAX, -1},
     {QStringLiteral("é\"ü"), "x", LLONG_MIN, LLONG_MAX, LLONG_MAX, false}},
    {"", {18, 0, 262143}, {QString(3000, u'e'), "", -1, 0, 0, false}},
};

enum class Moment { Queued, Flushed, Reopened };

TEST_F(Index, KeepsEveryRowFromTheQueueToTheFileAndBack) {
  for (Moment moment : {Moment::Queued, Moment::Flushed, Moment::Reopened}) {
    SCOPED_TRACE(static_cast<int>(moment));
    QFile::remove(IndexFile());
    auto index = Open();
    ASSERT_TRUE(index->Usable());
    EXPECT_EQ(index->Path(), IndexFile());
    for (const Kept& k : kKept) index->Stored(k.layer, k.tile, k.record);
    if (moment == Moment::Flushed) index->Flush();
    // Without a Flush: the end of the index writes what is queued.
    if (moment == Moment::Reopened) {
      index.reset();
      index = Open();
    }
    for (const Kept& k : kKept) {
      const std::optional<Record> found = index->Find(k.layer, k.tile);
      ASSERT_TRUE(found.has_value()) << k.layer.toStdString() << " " << k.tile.Text().toStdString();
      EXPECT_EQ(Text(found), Text(k.record)) << k.layer.toStdString() << " " << k.tile.Text().toStdString();
    }
    EXPECT_FALSE(index->Find("std", {12, 3636, 1614}));
    EXPECT_FALSE(index->Find("Std", {12, 3636, 1612})) << "layers are told apart by case";
    EXPECT_EQ(RowCount(*index), static_cast<int>(kKept.size()));
  }
  EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
}

// --- the rules of the calls, queued or written ---

struct Call {
  enum Kind { Store, Show, Remove, RemoveLayer } kind;
  QString layer;
  Record record = {};     // Store
  std::int64_t when = 0;  // Show
};

Call Store(Record record, QString layer = "std") { return {Call::Store, layer, record}; }
Call Show(std::int64_t when) { return {Call::Show, "std", {}, when}; }
Call Remove() { return {Call::Remove, "std"}; }
Call RemoveLayer(QString layer) { return {Call::RemoveLayer, layer}; }

struct Rule {
  const char* what;
  std::vector<Call> calls;  // all on the tile std 12/3636/1612, or its layer
  std::optional<Record> row;
};

void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.what; }

const Record kA{"\"a\"", "Sun, 06 Nov 1994 08:49:37 GMT", 1000, 100, 50, true};
const Record kB{"\"b\"", "", 2000, 200, 0, false};
const Record kC{"\"c\"", "Mon, 07 Nov 1994 08:49:37 GMT", 3000, 300, 70, false};

const Rule kRules[] = {
    {"a store replaces the validators, expiry and fetch time",
     {Store(kA), Store(kB)},
     Record{"\"b\"", "", 2000, 200, 50, true}},
    {"area stays once set", {Store(kA), Store(kB), Store(kC)}, Record{"\"c\"", kC.lastModified, 3000, 300, 70, true}},
    {"a later store's shown wins", {Store(kB), Store(kC)}, Record{"\"c\"", kC.lastModified, 3000, 300, 70, false}},
    {"an earlier store's shown stays", {Store(kC), Store(kB)}, Record{"\"b\"", "", 2000, 200, 70, false}},
    {"Shown keeps the later time", {Store(kB), Show(500), Show(400)}, Record{"\"b\"", "", 2000, 200, 500, false}},
    {"Shown earlier than the row's changes nothing", {Store(kC), Show(10)}, kC},
    {"a store after Shown keeps the shown time",
     {Store(kB), Show(500), Store(kC)},
     Record{"\"c\"", kC.lastModified, 3000, 300, 500, false}},
    {"Shown makes no row", {Show(500)}, std::nullopt},
    {"Shown before the first store is lost with no row to keep it", {Show(500), Store(kB)}, kB},
    {"Removed", {Store(kA), Remove()}, std::nullopt},
    {"Removed, then Shown: no row", {Store(kA), Remove(), Show(900)}, std::nullopt},
    {"a store after Removed starts anew: no area, no old shown", {Store(kA), Remove(), Store(kB)}, kB},
    {"RemovedLayer", {Store(kA), RemoveLayer("std")}, std::nullopt},
    {"RemovedLayer of another layer", {Store(kA), RemoveLayer("pale")}, kA},
    {"a store after RemovedLayer", {Store(kA), RemoveLayer("std"), Store(kB)}, kB},
    {"RemovedLayer after Shown", {Store(kA), Show(900), RemoveLayer("std"), Show(950)}, std::nullopt},
};

// The same calls queued all at once, written one by one, or with the index
// made anew after each, leave the same row; and the row is also what a walk
// of the file finds.
enum class Pace { AllQueued, FlushedEach, ReopenedEach };

class IndexRules : public Index, public ::testing::WithParamInterface<Rule> {};

TEST_P(IndexRules, HoldQueuedWrittenAndReopened) {
  const TileKey tile{12, 3636, 1612};
  for (Pace pace : {Pace::AllQueued, Pace::FlushedEach, Pace::ReopenedEach}) {
    SCOPED_TRACE(static_cast<int>(pace));
    QFile::remove(IndexFile());
    auto index = Open();
    ASSERT_TRUE(index->Usable());
    // A row of a tile beside it that no call touches but RemovedLayer.
    index->Stored("std", {12, 0, 0}, kC);
    index->Flush();
    for (const Call& call : GetParam().calls) {
      switch (call.kind) {
        case Call::Store:
          index->Stored(call.layer, tile, call.record);
          break;
        case Call::Show:
          index->Shown(call.layer, tile, call.when);
          break;
        case Call::Remove:
          index->Removed(call.layer, tile);
          break;
        case Call::RemoveLayer:
          index->RemovedLayer(call.layer);
          break;
      }
      if (pace == Pace::FlushedEach) index->Flush();
      if (pace == Pace::ReopenedEach) {
        index.reset();
        index = Open();
      }
    }
    const std::optional<Record> found = index->Find("std", tile);
    EXPECT_EQ(Text(found), Text(GetParam().row));

    std::optional<Record> walked;
    bool besideKept = false;
    index->ForEach([&](const TileIndex::Row& row) {
      if (row.layer == "std" && row.tile == tile) walked = row.record;
      if (row.layer == "std" && row.tile == TileKey(12, 0, 0)) besideKept = true;
      return true;
    });
    EXPECT_EQ(Text(walked), Text(GetParam().row));
    bool layerGone = false;
    for (const Call& call : GetParam().calls)
      layerGone = layerGone || (call.kind == Call::RemoveLayer && call.layer == "std");
    EXPECT_EQ(besideKept, !layerGone);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, IndexRules, ::testing::ValuesIn(kRules));

TEST_F(Index, ForEachVisitsEveryRowOnceStopsWhenToldAndLetsTheVisitChangeTheIndex) {
  auto index = Open();
  constexpr int kRows = 1234;  // more than one page of the walk
  for (int i = 0; i < kRows; ++i) index->Stored(i % 2 ? "std" : "pale", {14, i, -i}, {"", "", i, i, i, i % 3 == 0});
  std::map<std::pair<QString, int>, int> seen;
  index->ForEach([&](const TileIndex::Row& row) {
    ++seen[{row.layer, row.tile.column}];
    EXPECT_EQ(row.tile.row, -row.tile.column);
    EXPECT_EQ(row.record.fetched, row.tile.column);
    EXPECT_EQ(row.record.area, row.tile.column % 3 == 0);
    return true;
  });
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key.first.toStdString() << " " << key.second;

  int visited = 0;
  index->ForEach([&](const TileIndex::Row&) { return ++visited < 10; });
  EXPECT_EQ(visited, 10);

  // As the size limit does: remove what is not an area tile while walking.
  index->ForEach([&](const TileIndex::Row& row) {
    if (!row.record.area) index->Removed(row.layer, row.tile);
    EXPECT_TRUE(index->Find(row.layer, row.tile).has_value() == row.record.area);
    return true;
  });
  index.reset();
  index = Open();
  index->ForEach([&](const TileIndex::Row& row) {
    EXPECT_TRUE(row.record.area);
    return true;
  });
  EXPECT_EQ(RowCount(*index), (kRows + 2) / 3);
}

// --- a damaged index ---

struct Damage {
  const char* what;
  // Spoils the index file at path; may leave an older index aside.
  void (*spoil)(const QString& path);
  bool told;  // a missing index is no damage: the first start has none either
};

void PrintTo(const Damage& d, std::ostream* out) { *out << d.what; }

void Truncate(const QString& path, qint64 size) {
  QFile file(path);
  ASSERT_TRUE(file.resize(size)) << file.errorString().toStdString();
}

QByteArray Garbage(int size) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  return bytes;
}

// A database of SQLite, but not ours.
void OtherDatabase(const QString& path, const char* sql) {
  QFile::remove(path);
  QProcess sqlite;
  sqlite.start(QStringLiteral("sqlite3"), {path, QString::fromLatin1(sql)});
  ASSERT_TRUE(sqlite.waitForFinished(20000));
  ASSERT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
}

const Damage kDamages[] = {
    {"deleted", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }, false},
    {"truncated to 100 bytes", [](const QString& path) { Truncate(path, 100); }, true},
    {"truncated to a page and a half", [](const QString& path) { Truncate(path, 6144); }, true},
    {"overwritten with garbage", [](const QString& path) { WriteAll(path, Garbage(20000)); }, true},
    {"garbage, with an older index aside",
     [](const QString& path) {
       WriteAll(path + ".damaged", "an older damaged index");
       WriteAll(path, Garbage(5000));
     },
     true},
    {"a page of the table overwritten",
     [](const QString& path) {
       QFile file(path);
       ASSERT_TRUE(file.open(QIODevice::ReadWrite));
       ASSERT_GT(file.size(), 3 * 4096);
       file.seek(2 * 4096 + 8);
       file.write(Garbage(3000));
     },
     true},
    {"another program's database", [](const QString& path) { OtherDatabase(path, "CREATE TABLE notes(x);"); }, true},
    {"a schema of another version",
     [](const QString& path) {
       OtherDatabase(path, "CREATE TABLE tiles(layer TEXT, z INTEGER); PRAGMA user_version=2;");
     },
     true},
};

class DamagedIndex : public Index, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedIndex, IsMadeAnewToldOnceAndTheTreeLeftAlone) {
  if ((QString(GetParam().what).contains("database") || QString(GetParam().what).contains("schema")) &&
      QStandardPaths::findExecutable("sqlite3").isEmpty())
    GTEST_SKIP() << "the sqlite3 program is not installed";
  // Tiles and a file of the user's beside the index.
  WriteAll(Root() + "/std/12/3636/1612.png", "\x89PNG not really a tile");
  WriteAll(Root() + "/README.txt", "my notes");
  {
    auto index = Open();
    for (int i = 0; i < 500; ++i) index->Stored("std", {12, 3636, i}, kA);
  }
  const std::map<QString, QByteArray> tree = TreeBeside(Root());
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_FALSE(QFileInfo::exists(IndexFile() + "-wal")) << "the end of the index folds its log into the file";
  GetParam().spoil(IndexFile());
  const QByteArray spoiled = ReadAll(IndexFile());

  auto index = Open();
  ASSERT_TRUE(index->Usable());
  if (GetParam().told) {
    ASSERT_EQ(told.size(), 1) << told.join("; ").toStdString();
    EXPECT_EQ(told[0], QStringLiteral("タイルの索引 %1 が壊れていたため、作り直しました").arg(IndexFile()));
    EXPECT_EQ(ReadAll(IndexFile() + ".damaged"), spoiled) << "the damaged file is kept aside, replacing an older one";
  } else {
    EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
  }
  // A new index: empty, and it keeps what it is given.
  EXPECT_FALSE(index->Find("std", {12, 3636, 1}));
  index->Stored("std", {12, 3636, 1}, kB);
  index.reset();
  index = Open();
  EXPECT_EQ(Text(index->Find("std", {12, 3636, 1})), Text(kB));
  EXPECT_EQ(RowCount(*index), 1);
  EXPECT_EQ(told.size(), GetParam().told ? 1 : 0) << "the new index is no news: " << told.join("; ").toStdString();
  EXPECT_EQ(TreeBeside(Root()), tree);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedIndex, ::testing::ValuesIn(kDamages));

// --- something other than a file in the index's place ---

// What lies at a path, not following it: its type, and a link's target.
std::string EntryAt(const QString& path) {
  struct stat info {};
  const QByteArray native = QFile::encodeName(path);
  if (::lstat(native.constData(), &info) != 0) return "absent";
  if (S_ISLNK(info.st_mode)) {
    char target[4096] = {};
    const ssize_t length = ::readlink(native.constData(), target, sizeof target - 1);
    return "link to " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
  }
  if (S_ISDIR(info.st_mode)) return "folder";
  if (S_ISFIFO(info.st_mode)) return "fifo";
  return S_ISREG(info.st_mode) ? "file" : "other";
}

struct Planted {
  const char* what;
  const char* place;  // beside the cache root's index: "" is the index itself
  // Puts something at path; outside is a folder of the test's own, out of the cache.
  void (*plant)(const QString& path, const QString& outside);
};

void PrintTo(const Planted& p, std::ostream* out) { *out << "tileindex.db" << p.place << ": " << p.what; }

void LinkTo(const QString& target, const QString& path) {
  QFile::remove(path);
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0)
      << std::strerror(errno);
}

void PlantFileLink(const QString& path, const QString& outside) { LinkTo(outside + "/outside.db", path); }
void PlantMissingLink(const QString& path, const QString& outside) { LinkTo(outside + "/made-through.db", path); }
void PlantFolderLink(const QString& path, const QString& outside) { LinkTo(outside + "/folder", path); }
void PlantZeroLink(const QString& path, const QString&) { LinkTo("/dev/zero", path); }
void PlantFolder(const QString& path, const QString&) {
  QFile::remove(path);
  WriteAll(path + "/inside.txt", "a folder where the index belongs");
}
void PlantFifo(const QString& path, const QString&) {
  QFile::remove(path);
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << std::strerror(errno);
}

// Each thing in each of the four places. The file outside is a whole index
// of ours: an open that followed the link would find it good and write it.
const Planted kPlanted[] = {
    {"a link to a file outside", "", PlantFileLink},
    {"a link to nothing outside", "", PlantMissingLink},  // an open with create would make it
    {"a link to a folder outside", "", PlantFolderLink},
    {"a link to /dev/zero", "", PlantZeroLink},
    {"a folder", "", PlantFolder},
    {"a FIFO", "", PlantFifo},
    {"a link to a file outside", "-wal", PlantFileLink},
    {"a link to nothing outside", "-wal", PlantMissingLink},
    {"a link to a folder outside", "-wal", PlantFolderLink},
    {"a link to /dev/zero", "-wal", PlantZeroLink},
    {"a folder", "-wal", PlantFolder},
    {"a link to a file outside", "-shm", PlantFileLink},
    {"a link to nothing outside", "-shm", PlantMissingLink},
    {"a link to /dev/zero", "-shm", PlantZeroLink},
    {"a FIFO", "-shm", PlantFifo},
    {"a link to a file outside", "-journal", PlantFileLink},
    {"a link to a folder outside", "-journal", PlantFolderLink},
};

class PlantedIndex : public Index, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedIndex, IsPutAsideNeverFollowedAndANewIndexMade) {
  QTemporaryDir outside;
  {
    auto index = Open();
    for (int i = 0; i < 50; ++i) index->Stored("std", {12, 3636, i}, kA);
  }
  ASSERT_TRUE(QFile::copy(IndexFile(), outside.filePath("outside.db")));
  WriteAll(outside.filePath("folder/note.txt"), "the user's own");
  WriteAll(Root() + "/std/12/3636/1612.png", "\x89PNG not really a tile");
  const std::map<QString, QByteArray> outsideBefore = Files(outside.path(), true);
  const std::map<QString, QByteArray> tree = TreeBeside(Root());

  const QString place = IndexFile() + GetParam().place;
  GetParam().plant(place, outside.path());
  const std::string planted = EntryAt(place);

  auto index = Open();
  ASSERT_TRUE(index->Usable()) << told.join("; ").toStdString();
  ASSERT_EQ(told.size(), 1) << told.join("; ").toStdString();
  EXPECT_EQ(told[0], QStringLiteral("タイルの索引 %1 が壊れていたため、作り直しました").arg(IndexFile()));
  EXPECT_EQ(EntryAt(place + ".damaged"), planted) << "moved aside as it was";
  // A new index of plain files, empty, that keeps what it is given.
  EXPECT_FALSE(index->Find("std", {12, 3636, 1}));
  index->Stored("std", {12, 3636, 1}, kB);
  index->Flush();
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    const std::string entry = EntryAt(IndexFile() + side);
    EXPECT_TRUE(entry == "file" || entry == "absent") << side << ": " << entry;
  }
  index.reset();
  index = Open();
  EXPECT_EQ(Text(index->Find("std", {12, 3636, 1})), Text(kB));
  EXPECT_EQ(RowCount(*index), 1);
  index.reset();
  EXPECT_EQ(told.size(), 1) << "the new index is no news: " << told.join("; ").toStdString();
  EXPECT_EQ(Files(outside.path(), true), outsideBefore) << "nothing outside the cache was written or made";
  EXPECT_EQ(TreeBeside(Root()).count("std/12/3636/1612.png"), 1u);
  EXPECT_EQ(TreeBeside(Root()).at("std/12/3636/1612.png"), tree.at("std/12/3636/1612.png"));
}

INSTANTIATE_TEST_SUITE_P(Places, PlantedIndex, ::testing::ValuesIn(kPlanted));

// --- an index that cannot be made ---

// A folder nothing can be written into, also for root, who passes every
// permission check: a small file system of its own, mounted read-only.
class ReadOnlyFolder {
 public:
  // fill runs while the folder can still be written.
  ReadOnlyFolder(const QString& path, const std::function<void()>& fill) : m_path(QFile::encodeName(path)) {
    QDir().mkpath(path);
    if (geteuid() != 0) {
      fill();
      m_ready = QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
      m_chmodded = m_ready;
      if (!m_ready) m_error = "chmod failed";
      return;
    }
    if (::mount("tmpfs", m_path.constData(), "tmpfs", 0, "size=64k") != 0) {
      m_error = std::string("mount failed: ") + std::strerror(errno);
      return;
    }
    m_mounted = true;
    fill();
    if (::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      m_error = std::string("remount read-only failed: ") + std::strerror(errno);
      return;
    }
    m_ready = true;
  }
  ~ReadOnlyFolder() {
    if (m_mounted) ::umount2(m_path.constData(), MNT_DETACH);
    if (m_chmodded)
      QFile::setPermissions(QFile::decodeName(m_path), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }

 private:
  QByteArray m_path;
  bool m_mounted = false;
  bool m_chmodded = false;
  bool m_ready = false;
  std::string m_error;
};

struct Unmakeable {
  const char* what;
  const char* root;    // under the test's folder
  const char* reason;  // the system's words, at the message's end
  bool readOnly = false;
  bool withIndex = false;  // a read-only root that has an index of its own
};

void PrintTo(const Unmakeable& u, std::ostream* out) { *out << u.what; }

const Unmakeable kUnmakeable[] = {
    {"a root that is not there", "missing/Maps", "No such file or directory"},
    {"a root that is a file", "file/Maps", "Not a directory"},
    {"a read-only root", "readonly", nullptr, true},
    {"a read-only root with an index in it", "readonly", nullptr, true, true},
};

class UnmakeableIndex : public Index, public ::testing::WithParamInterface<Unmakeable> {};

TEST_P(UnmakeableIndex, IsNotUsableToldOnceAndHarmless) {
  const QString root = m_dir.filePath(GetParam().root);
  WriteAll(m_dir.filePath("file"), "a file where a folder belongs");
  std::optional<ReadOnlyFolder> readOnly;
  if (GetParam().readOnly) {
    readOnly.emplace(root, [&] {
      if (!GetParam().withIndex) return;
      TileIndex made(root, {});
      made.Stored("std", {12, 1, 2}, kA);
    });
    if (!readOnly->Ready()) GTEST_SKIP() << "no read-only folder here: " << readOnly->Error();
  }
  const std::map<QString, QByteArray> before = Files(root, true);
  ASSERT_EQ(before.count("tileindex.db"), GetParam().withIndex ? 1u : 0u);

  auto index = Open(root);
  EXPECT_FALSE(index->Usable());
  ASSERT_EQ(told.size(), 1) << told.join("; ").toStdString();
  const QString start = QStringLiteral("タイルの索引 %1 を作成できません: ").arg(index->Path());
  EXPECT_TRUE(told[0].startsWith(start)) << told[0].toStdString();
  EXPECT_GT(told[0].size(), start.size()) << "the message says why";
  if (GetParam().reason) {
    EXPECT_TRUE(told[0].endsWith(GetParam().reason)) << told[0].toStdString();
  }
  EXPECT_EQ(index->Path(), QDir::cleanPath(root + "/tileindex.db"));

  // Every call is harmless, and none tells again.
  index->Stored("std", {12, 1, 2}, kA);
  index->Shown("std", {12, 1, 2}, 5);
  EXPECT_FALSE(index->Find("std", {12, 1, 2}));
  index->Removed("std", {12, 1, 2});
  index->RemovedLayer("std");
  index->Flush();
  EXPECT_EQ(RowCount(*index), 0);
  index.reset();
  EXPECT_EQ(told.size(), 1);
  EXPECT_EQ(Files(root, true), before) << "the root is as it was";
}

INSTANTIATE_TEST_SUITE_P(Roots, UnmakeableIndex, ::testing::ValuesIn(kUnmakeable));

// --- other connections to the same file ---

QString Sqlite3() { return QStandardPaths::findExecutable(QStringLiteral("sqlite3")); }

// Another program on the same cache: the sqlite3 program, holding the
// index's write lock from Take to LetGo.
class OtherWriter {
 public:
  OtherWriter() = default;
  ~OtherWriter() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished(20000);
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  // Returns once sql, which takes the lock, has run without an error.
  bool Take(const QString& path, const QByteArray& sql) {
    // -bail: a statement that fails ends it before it says it holds the lock.
    m_process.start(Sqlite3(), {QStringLiteral("-bail"), path});
    if (!m_process.waitForStarted(20000)) return false;
    m_process.write(sql + " SELECT 'locked';\n");
    QByteArray said;
    while (!said.contains("locked") && m_process.waitForReadyRead(20000)) said += m_process.readAllStandardOutput();
    return said.contains("locked");
  }
  // Ends the transaction with sql and quits; the lock goes while the caller
  // goes on.
  void LetGo(const QByteArray& sql) {
    m_process.write(sql + "\n.quit\n");
    m_process.waitForBytesWritten(20000);
    m_process.closeWriteChannel();
  }
  bool Ended() {
    return m_process.waitForFinished(20000) && m_process.exitStatus() == QProcess::NormalExit &&
           m_process.exitCode() == 0;
  }
  std::string Errors() { return m_process.readAllStandardError().toStdString(); }

 private:
  QProcess m_process;
};

TEST_F(Index, TheSqlite3ProgramReadsTheRowsWhileTheIndexIsOpen) {
  if (Sqlite3().isEmpty()) GTEST_SKIP() << "the sqlite3 program is not installed";
  auto index = Open();
  for (const Kept& k : kKept) index->Stored(k.layer, k.tile, k.record);
  index->Flush();
  QProcess sqlite;
  sqlite.start(Sqlite3(), {IndexFile(), "SELECT count(*), sum(area), max(fetched) FROM tiles; PRAGMA journal_mode;"});
  ASSERT_TRUE(sqlite.waitForFinished(20000));
  EXPECT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed(),
            QStringLiteral("%1|2|%2\nwal").arg(kKept.size()).arg(LLONG_MAX));
}

// Another process holds the write lock longer than the index waits for it:
// the batch is kept, Find sees it, the callers go on, and once the lock is
// let go the batch is written.
TEST_F(Index, ABatchThatMeetsAnotherWritersLockIsWrittenLater) {
  if (Sqlite3().isEmpty()) GTEST_SKIP() << "the sqlite3 program is not installed";
  auto index = Open();
  index->Stored("std", {12, 0, 0}, kC);
  index->Flush();

  OtherWriter other;
  ASSERT_TRUE(
      other.Take(IndexFile(), "BEGIN IMMEDIATE; INSERT INTO tiles VALUES('other', 1, 2, 3, '', '', 0, 0, 0, 0);"))
      << other.Errors();

  for (int i = 1; i <= 100; ++i) index->Stored("std", {12, 0, i}, kB);
  index->Shown("std", {12, 0, 0}, 999);
  std::atomic<bool> flushed = false;
  std::thread flusher([&] {
    index->Flush();
    flushed = true;
  });
  // Past the index's own wait for the lock (two seconds), so that its
  // write has met SQLITE_BUSY at least once.
  QElapsedTimer held;
  held.start();
  while (held.elapsed() < 3000 && !flushed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed) << "Flush returned while the file was locked: the batch was dropped";
  EXPECT_EQ(Text(index->Find("std", {12, 0, 50})), Text(kB)) << "the kept batch is seen";
  EXPECT_EQ(index->Find("std", {12, 0, 0})->shown, 999);

  other.LetGo("COMMIT;");
  ASSERT_TRUE(other.Ended()) << other.Errors();
  flusher.join();
  EXPECT_TRUE(flushed);

  index.reset();
  index = Open();
  EXPECT_EQ(RowCount(*index), 102) << "ours and the other writer's";
  EXPECT_EQ(Text(index->Find("std", {12, 0, 100})), Text(kB));
  EXPECT_EQ(index->Find("std", {12, 0, 0})->shown, 999);
  EXPECT_TRUE(index->Find("other", {1, 2, 3}).has_value());
  EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
}

TEST_F(Index, TwoIndexesOnOneRootWritingAtOnceLoseNothing) {
  constexpr int kEach = 3000;
  auto write = [&](int which) {
    auto index = Open();
    for (int i = 0; i < kEach; ++i) {
      // Tiles of its own, and tiles both show.
      index->Stored("std", {13, which, i}, {QString::number(i), "", i, which, 0, which == 1});
      index->Stored("pale", {13, 0, i}, {"", "", 0, 0, 0, false});
      index->Shown("pale", {13, 0, i}, which * 10000 + i);
      if (i % 500 == 0) index->Flush();
    }
  };
  {
    std::thread first(write, 1);
    std::thread second(write, 2);
    first.join();
    second.join();
  }
  auto index = Open();
  std::map<int, int> ownRows;
  int shared = 0;
  index->ForEach([&](const TileIndex::Row& row) {
    if (row.layer == "std") {
      ++ownRows[row.tile.column];
      EXPECT_EQ(row.record.etag, QString::number(row.tile.row));
      EXPECT_EQ(row.record.fetched, row.tile.column);
      EXPECT_EQ(row.record.area, row.tile.column == 1);
    } else {
      ++shared;
      EXPECT_EQ(row.record.shown, 20000 + row.tile.row) << "the later shown time, whoever wrote last";
    }
    return true;
  });
  EXPECT_EQ(ownRows[1], kEach);
  EXPECT_EQ(ownRows[2], kEach);
  EXPECT_EQ(shared, kEach);
  EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
}

// --- the open, off the caller's thread ---

// Another program holds the file so that the open must wait for it: on the
// index's own thread.
struct Holding {
  const char* what;
  QByteArray sql;  // takes the lock
  bool made;       // an index with a row of its own is there before
};

void PrintTo(const Holding& h, std::ostream* out) { *out << h.what; }

const Holding kHoldings[] = {
    // Another start of the program, making the index at the same moment.
    {"making it in WAL mode: making the table waits", "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;", false},
    {"making it, not yet in WAL mode: the switch to WAL waits", "BEGIN IMMEDIATE;", false},
    // Even reading it waits.
    {"holding the made index whole", "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM tiles;", true},
};

// What comes once the lock goes: calls that wait for the open, or the end
// of the index, which waits for it too.
enum class Then { Used, Ended };

class WaitingOpen : public Index, public ::testing::WithParamInterface<Holding> {};

TEST_P(WaitingOpen, LeavesTheConstructorAtOnceAndKeepsWhatIsStoredMeanwhile) {
  if (Sqlite3().isEmpty()) GTEST_SKIP() << "the sqlite3 program is not installed";
  for (Then then : {Then::Used, Then::Ended}) {
    SCOPED_TRACE(static_cast<int>(then));
    for (const char* companion : {"", "-wal", "-shm"}) QFile::remove(IndexFile() + companion);
    const TileKey before{1, 1, 1};
    if (GetParam().made) Open()->Stored("before", before, kA);
    const int rows = static_cast<int>(kKept.size()) - 1 + (GetParam().made ? 1 : 0);
    OtherWriter other;
    ASSERT_TRUE(other.Take(IndexFile(), GetParam().sql)) << other.Errors();

    std::atomic<int> toldTimes = 0;
    auto index = std::make_unique<TileIndex>(Root(), [&](const QString&) { ++toldTimes; });
    // Back with the lock still held. An open on this thread could only
    // have come back by giving up, and said so.
    EXPECT_EQ(toldTimes, 0);
    EXPECT_EQ(index->Path(), IndexFile());
    for (const Kept& k : kKept) index->Stored(k.layer, k.tile, k.record);
    index->Removed(kKept[0].layer, kKept[0].tile);
    other.LetGo("ROLLBACK;");

    if (then == Then::Used) {
      // Find waits for the open, then sees what was queued before it.
      EXPECT_FALSE(index->Find(kKept[0].layer, kKept[0].tile));
      EXPECT_EQ(Text(index->Find(kKept[1].layer, kKept[1].tile)), Text(kKept[1].record));
      EXPECT_TRUE(index->Usable());
      EXPECT_EQ(RowCount(*index), rows);
    }
    index.reset();
    ASSERT_TRUE(other.Ended()) << other.Errors();
    EXPECT_EQ(toldTimes, 0) << "a wait is no news";

    index = Open();
    ASSERT_TRUE(index->Usable());
    EXPECT_FALSE(index->Find(kKept[0].layer, kKept[0].tile));
    for (size_t i = 1; i < kKept.size(); ++i)
      EXPECT_EQ(Text(index->Find(kKept[i].layer, kKept[i].tile)), Text(kKept[i].record)) << i;
    if (GetParam().made) {
      EXPECT_EQ(Text(index->Find("before", before)), Text(kA)) << "the holder's change was rolled back";
    }
    EXPECT_EQ(RowCount(*index), rows);
  }
  EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Holders, WaitingOpen, ::testing::ValuesIn(kHoldings));

}  // namespace

// Rows met without their files go, unless stored in this index's life: such
// a row may be written before its file arrives. A Missing that comes to
// nothing leaves no write to wait for.
namespace {

TEST_F(Index, MissingDropsOnlyRowsNotStoredThisRun) {
  const TileKey earlier{12, 3636, 1612};
  const TileKey storedNow{12, 3636, 1613};
  {
    auto index = Open();
    ASSERT_TRUE(index->Usable());
    index->Stored("std", earlier, {"\"e\"", "", 1, 2, 0, true});
  }
  auto index = Open();
  ASSERT_TRUE(index->Usable());
  index->Stored("std", storedNow, {"", "", 0, 0, 0, true});
  index->Flush();
  index->Missing({{"std", storedNow}});  // comes to nothing
  index->Flush();                       // and returns
  EXPECT_TRUE(index->Find("std", storedNow).has_value()) << "stored in this run";
  index->Missing({{"std", earlier}, {"std", storedNow}});
  EXPECT_FALSE(index->Find("std", earlier).has_value()) << "from an earlier run, seen as queued";
  index.reset();
  index = Open();
  EXPECT_FALSE(index->Find("std", earlier).has_value()) << "and gone from the file";
  EXPECT_TRUE(index->Find("std", storedNow).has_value());
}

}  // namespace
