// The cache tree as a whole: its survey, a layer cleared, old tiles cleared,
// the size limit kept, each with the tile index beside the tree; what a user
// put there and links out of the tree stay; a stop leaves tiles and rows
// together.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <map>
#include <linux/fs.h>
#include <optional>
#include <tuple>
#include <ostream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "tiles/CacheContents.h"
#include "tiles/TileIndex.h"
#include "tiles/TileStore.h"

namespace {

// Builds small cache trees of real files in a temporary folder, runs the survey, the clearings,
// the size limit and the upkeep over them, and compares the totals they return with what is left
// on disk and in the index. The CacheTree fixture holds the root, the layer table and the index;
// Tile writes a file and Row an index row, separately, so that a case can have one without the
// other. Stops come through the progress callback, which can return false, change the index midway
// or end the process. The kill test runs this same executable again as a child, and closes its own
// index before the child opens it.
constexpr int kStd = 0;
// These constants are positions in the table MakeLayerTable returns and have to follow its order.
// Several tests also spell the folders out as "std" and "pale", so a table laid out otherwise
// would make those paths miss the layers.
constexpr int kPale = 1;
constexpr int kPhoto = 4;
constexpr std::int64_t kDay = 86400;
// A fixed "now", so that no case depends on the clock: 2026-01-01.
constexpr std::int64_t kNow = 1767225600;

// The content is a run of 'x' and no picture, so a tile here is told by its name, size and time
// alone. A failed ASSERT leaves only this helper; the test that called it goes on.
void WriteFile(const QString& path, qint64 bytes, std::int64_t modified) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path())) << path.toStdString();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(QByteArray(bytes, 'x'));
  file.close();
  // Set after the close, because a later write would move the modification time back to the
  // clock's.
  const utimbuf times{static_cast<time_t>(modified), static_cast<time_t>(modified)};
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

// A tree in a temporary folder with the index beside it.
class CacheTree : public ::testing::Test {
 protected:
  CacheTree() : layers(MakeLayerTable(ServerSettings{})) {}

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The root is one level below the temporary folder, so that the "outside" folder can lie next
    // to it: removed with the test, yet no part of the tree.
    root = dir.path() + QStringLiteral("/Maps");
    ASSERT_TRUE(QDir().mkpath(root));
    // What the index reports is collected in told; tests that expect no trouble check at their end
    // that it stayed empty.
    index.emplace(root, [this](const QString& message) { told << message; });
    ASSERT_TRUE(index->Usable());
  }

  QString Folder(int layer) const { return FolderOf(layers[static_cast<size_t>(layer)]); }
  QString PathOf(int layer, const TileKey& tile) const {
    return TilePath(root, layers[static_cast<size_t>(layer)], tile);
  }
  // exists() follows links, so this suits plain tiles only; tests that plant links ask isSymLink()
  // on the path itself.
  bool Has(int layer, const TileKey& tile) const { return QFileInfo::exists(PathOf(layer, tile)); }
  bool HasRow(int layer, const TileKey& tile) const { return index->Find(Folder(layer), tile).has_value(); }

  void Tile(int layer, const TileKey& tile, qint64 bytes, std::int64_t modified) {
    WriteFile(PathOf(layer, tile), bytes, modified);
  }
  // A fetched time of 0 stands for unknown and a shown time of 0 for never shown. Nothing here
  // requires the tile's file to exist, which is how tests make a row without one.
  void Row(int layer, const TileKey& tile, std::int64_t fetched, std::int64_t shown = 0, bool area = false) {
    TileRecord record;
    record.fetched = fetched;
    record.shown = shown;
    record.area = area;
    index->Stored(Folder(layer), tile, record);
  }

  // Outside the tree: a folder of tiles and a file, that links from inside point at.
  QString Outside(const QString& name) const { return dir.path() + QStringLiteral("/outside/") + name; }
  void Link(const QString& target, const QString& at) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(at).path()));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
  }

  // Declared first and so destroyed last: the index is closed before the folder with its files is
  // removed.
  QTemporaryDir dir;
  LayerTable layers;
  QString root;
  std::optional<TileIndex> index;
  QStringList told;
};

CacheGoOn Always() {
  return [](const CacheProgress&) { return true; };
}

TEST_F(CacheTree, SurveyCountsTilesBytesAndTheOldestOfEachLayer) {
  Tile(kStd, {12, 3639, 1612}, 1500, kNow - 10 * kDay);
  Tile(kStd, {12, 3639, 1613}, 2500, kNow - 30 * kDay);
  Tile(kStd, {13, 7278, 3224}, 1000, kNow - 5 * kDay);
  // The index's fetched time wins over the file's: this one was fetched 40 days ago.
  Row(kStd, {13, 7278, 3224}, kNow - 40 * kDay);
  // A row whose fetched time is unknown leaves the file's time.
  Tile(kPhoto, {14, 14556, 6451}, 4000, kNow - 2 * kDay);
  // If the 0 were taken as a date, this layer's oldest would come out as 0, the same value an
  // empty layer gives.
  Row(kPhoto, {14, 14556, 6451}, 0, kNow);
  // Not tiles: none is counted.
  WriteFile(root + QStringLiteral("/std/README.txt"), 100, kNow - 900 * kDay);
  // This and its neighbours are 900 days old and 100 bytes long, so counting one by mistake would
  // show in the oldest time and the bytes as well as in the number of tiles.
  WriteFile(root + QStringLiteral("/std/12/3639/007.png"), 100, kNow - 900 * kDay);    // not a plain number
  WriteFile(root + QStringLiteral("/std/12/3639/1614.jpg"), 100, kNow - 900 * kDay);   // another layer's kind
  // At zoom 12 the columns run from 0 to 4095 (2 to the 12th, less one), so 4096 is the first one
  // past the edge.
  WriteFile(root + QStringLiteral("/std/12/4096/1.png"), 100, kNow - 900 * kDay);      // outside the world
  WriteFile(root + QStringLiteral("/std/12/3639/.1615.png.tileviewer-1-abc"), 100, kNow - 900 * kDay);
  WriteFile(Outside(QStringLiteral("12/3639/1616.png")), 100, kNow - 900 * kDay);
  Link(Outside(QStringLiteral("12/3639/1616.png")), root + QStringLiteral("/std/12/3639/1616.png"));
  // Followed, this link would lead to 12/3639/1616.png and give the pale layer one tile of 100
  // bytes; the layer is expected to stay at zero.
  Link(Outside(QStringLiteral("12")), root + QStringLiteral("/pale/12"));
  // The rows are written out first, so that the index files do not grow between the survey's
  // measuring them and the sizes read below.
  index->Flush();

  const CacheContents contents = SurveyCache(root, layers, &*index, Always());

  ASSERT_TRUE(contents.complete);
  struct Expected {
    int layer;
    std::int64_t tiles, bytes, oldest;
  };
  // For the first layer the bytes are 1500 + 2500 + 1000 = 5000. Its oldest is the earliest of 10
  // and 30 days by file time and 40 days by the row, although the file of that last tile is only 5
  // days old.
  const Expected expected[] = {
      {kStd, 3, 5000, kNow - 40 * kDay},
      {kPale, 0, 0, 0},  // only a link to tiles outside the tree
      {kPhoto, 1, 4000, kNow - 2 * kDay},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(Folder(e.layer).toStdString());
    const LayerContents& layer = contents.layers[static_cast<size_t>(e.layer)];
    EXPECT_EQ(layer.tiles, e.tiles);
    EXPECT_EQ(layer.bytes, e.bytes);
    EXPECT_EQ(layer.oldest, e.oldest);
  }
  EXPECT_EQ(contents.layers[ElevationLayerIndex].tiles, 0);
  // A "-wal" file that does not exist has size 0 in QFileInfo, so the sum holds with or without
  // one.
  EXPECT_EQ(contents.indexBytes, QFileInfo(index->Path()).size() + QFileInfo(index->Path() + "-wal").size());
  EXPECT_GT(contents.indexBytes, 0);

  // Without an index the files' times are all there is.
  const CacheContents alone = SurveyCache(root, layers, nullptr, Always());
  // Without the row, the tile it dated 40 days back counts as 5 days old, and the file of 30 days
  // ago becomes the oldest.
  EXPECT_EQ(alone.layers[kStd].oldest, kNow - 30 * kDay);
  EXPECT_EQ(alone.indexBytes, 0);
  EXPECT_TRUE(told.isEmpty());
}

TEST_F(CacheTree, ClearingALayerLeavesOtherLayersAndWhatIsNotItsTiles) {
  Tile(kStd, {12, 3639, 1612}, 1500, kNow);
  Tile(kStd, {12, 3639, 1613}, 1500, kNow);
  Tile(kStd, {12, 3640, 1612}, 1500, kNow);
  Tile(kStd, {13, 7278, 3224}, 1500, kNow);
  Row(kStd, {12, 3639, 1612}, kNow);
  Row(kStd, {5, 28, 12}, kNow);  // a row whose file had gone already
  Tile(kPale, {12, 3639, 1612}, 1500, kNow);
  Row(kPale, {12, 3639, 1612}, kNow);
  WriteFile(root + QStringLiteral("/std/README.txt"), 10, kNow);
  WriteFile(root + QStringLiteral("/std/13/7278/notes.txt"), 10, kNow);
  WriteFile(Outside(QStringLiteral("14/1/1.png")), 10, kNow);
  WriteFile(Outside(QStringLiteral("2.png")), 10, kNow);
  Link(Outside(QStringLiteral("14")), root + QStringLiteral("/std/14"));
  // The name 2.png is a valid tile name in this column, so only its being a link keeps it. Once
  // the tile 1612 beside it has gone, the column's folder has to stay for its sake.
  Link(Outside(QStringLiteral("2.png")), root + QStringLiteral("/std/12/3640/2.png"));

  const CacheChange change = ClearCachedLayer(root, layers[kStd], &*index, Always());

  EXPECT_TRUE(change.complete);
  // The row for {5, 28, 12} has no file and adds nothing to the count, yet it has to go too:
  // clearing a layer takes its rows as well as the files it finds.
  EXPECT_EQ(change.removedTiles, 4);
  EXPECT_EQ(change.removedBytes, 4 * 1500);
  EXPECT_EQ(change.failures, 0);
  EXPECT_FALSE(Has(kStd, {12, 3639, 1612}));
  EXPECT_FALSE(Has(kStd, {13, 7278, 3224}));
  EXPECT_FALSE(HasRow(kStd, {12, 3639, 1612}));
  EXPECT_FALSE(HasRow(kStd, {5, 28, 12}));
  // Emptied directories go; one that holds a user's file stays with it.
  EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/std/12/3639")));
  EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/std/13/7278/notes.txt")));
  EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/std/README.txt")));
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("/std/14")).isSymLink());
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("/std/12/3640/2.png")).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(Outside(QStringLiteral("14/1/1.png"))));
  EXPECT_TRUE(QFileInfo::exists(Outside(QStringLiteral("2.png"))));
  EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/std")));
  EXPECT_TRUE(Has(kPale, {12, 3639, 1612}));
  EXPECT_TRUE(HasRow(kPale, {12, 3639, 1612}));
}

// --- what is no plain file of the tree ---

// Every file under a folder with its bytes, and every folder.
std::map<QString, QByteArray> Everything(const QString& folder) {
  std::map<QString, QByteArray> found;
  // Subdirectories without FollowSymlinks lists a link but does not descend into it. Hidden and
  // System bring in dot files and entries that are neither file nor folder, so that a stray new
  // one would show in the comparison.
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    // Folders get a fixed word, so that one appearing or vanishing changes the map. Files are read
    // whole, so this must be given a folder without FIFOs or endless devices: opening a FIFO would
    // wait for a writer, and /dev/zero has no end.
    found[path] = it.fileInfo().isDir() ? QByteArray("folder") : file.open(QIODevice::ReadOnly) ? file.readAll() : "?";
  }
  return found;
}

struct PlantedEntry {
  const char* what;
  const char* at;      // below the root
  const char* target;  // a link's target below the outside folder, or absolute; null: a FIFO
};

// GoogleTest finds this overload by the argument's namespace and prints its text for the parameter
// of a failed case, in place of the struct's raw bytes.
void PrintTo(const PlantedEntry& p, std::ostream* out) { *out << p.at << ": " << p.what; }

// WithParamInterface is used rather than TestWithParam because CacheTree already derives from
// Test; TestWithParam would bring in a second Test base.
class PlantedInTree : public CacheTree, public ::testing::WithParamInterface<PlantedEntry> {};

// The survey, the size limit and both clearings count and remove only plain
// files: a link, whatever it points at, and a FIFO stay where they are, and
// nothing outside is counted or removed. Each runs over one plain tile of
// 1500 bytes beside the entry.
TEST_P(PlantedInTree, IsNeitherCountedNorRemovedThroughAndStays) {
  const PlantedEntry& p = GetParam();
  // The files outside are 3000 bytes each and far older than the plain tile, so following a link
  // would change the counted bytes, and by age these would be the first to go.
  WriteFile(Outside(QStringLiteral("1613.png")), 3000, kNow - 900 * kDay);
  WriteFile(Outside(QStringLiteral("column/1612.png")), 3000, kNow - 900 * kDay);
  WriteFile(Outside(QStringLiteral("zoom/3639/1612.png")), 3000, kNow - 900 * kDay);
  const QString at = root + u'/' + QString::fromLatin1(p.at);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(at).path()));
  if (!p.target) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
  } else {
    const QString target = QString::fromLatin1(p.target);
    Link(target.startsWith(u'/') ? target : Outside(target), at);
  }
  // Four of the planted entries stand at this tile's path. The old row makes such an entry look
  // like a long-fetched tile, so it must be its kind on disk that keeps it.
  Row(kStd, {12, 3639, 1613}, kNow - 900 * kDay);
  const std::map<QString, QByteArray> outside = Everything(Outside(QString()));
  const QFileInfo planted(at);

  // Each limit is set so that whatever may be removed is: 1 byte leaves room for no tile, and a
  // cut-off a day after kNow makes the plain tile and the files outside old.
  const struct {
    const char* what;
    std::function<CacheChange()> run;
  } changes[] = {
      {"the size limit", [&] { return KeepCacheWithin(root, layers, &*index, 1, Always()); }},
      {"clearing old tiles", [&] { return ClearCachedOlderThan(root, layers, &*index, kNow + kDay, Always()); }},
      {"clearing the layer", [&] { return ClearCachedLayer(root, layers[kStd], &*index, Always()); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Made anew on each round, since the change before has removed it. It has no row here, so its
    // age comes from the file's time.
    Tile(kStd, {12, 3639, 1612}, 1500, kNow - 10 * kDay);
    const CacheContents contents = SurveyCache(root, layers, &*index, Always());
    EXPECT_EQ(contents.layers[kStd].tiles, 1);
    EXPECT_EQ(contents.layers[kStd].bytes, 1500);
    const CacheChange changed = change.run();
    EXPECT_TRUE(changed.complete);
    EXPECT_EQ(changed.removedTiles, 1);
    EXPECT_EQ(changed.removedBytes, 1500);
    EXPECT_EQ(changed.failures, 0) << changed.firstFailure.toStdString();
    EXPECT_FALSE(Has(kStd, {12, 3639, 1612}));
    const QFileInfo after(at);
    EXPECT_EQ(after.isSymLink(), planted.isSymLink()) << "left as it is";
    EXPECT_EQ(after.symLinkTarget(), planted.symLinkTarget());
    // exists() looks through a link to its target, so isSymLink() is asked as well: a link is
    // still in place even where its target cannot be reached.
    EXPECT_TRUE(after.exists() || after.isSymLink());
    EXPECT_EQ(Everything(Outside(QString())), outside) << "nothing outside counted or removed";
  }
  EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
}

// The entries stand at the three depths a walk passes through: row file, column folder and zoom
// folder. Followed, "column" would read as tile 12/3640/1612 and "zoom" as 13/3639/1612, both
// valid names. The FIFO and /dev/zero would also hold up code that opened or read them as plain
// files.
const PlantedEntry kPlantedEntries[] = {
    {"a link to a tile outside", "std/12/3639/1613.png", "1613.png"},
    {"a link to /dev/zero", "std/12/3639/1613.png", "/dev/zero"},
    {"a link to a folder outside", "std/12/3639/1613.png", "column"},
    {"a FIFO", "std/12/3639/1613.png", nullptr},
    {"a link to a column of tiles outside", "std/12/3640", "column"},
    {"a link to /dev/zero", "std/12/3640", "/dev/zero"},
    {"a link to a zoom of tiles outside", "std/13", "zoom"},
    {"a link to /dev/zero", "std/13", "/dev/zero"},
};

INSTANTIATE_TEST_SUITE_P(Entries, PlantedInTree, ::testing::ValuesIn(kPlantedEntries));

TEST_F(CacheTree, ClearingOldTilesGoesByFetchedElseTheFileTime) {
  struct Case {
    const char* guards;
    int layer;
    TileKey tile;
    std::int64_t modified;
    std::optional<std::int64_t> fetched;  // none: no row
    bool goes;
  };
  const Case cases[] = {
      {"an old file without a row", kStd, {12, 1, 1}, kNow - 40 * kDay, std::nullopt, true},
      {"a new file without a row", kStd, {12, 1, 2}, kNow - 20 * kDay, std::nullopt, false},
      {"fetched long ago, its file touched since", kStd, {12, 1, 3}, kNow, kNow - 31 * kDay, true},
      {"fetched lately, its file old", kPale, {12, 1, 1}, kNow - 400 * kDay, kNow - kDay, false},
      {"a row without a fetched time", kPale, {12, 1, 2}, kNow - 40 * kDay, 0, true},
      {"an area tile is old like any other", kPhoto, {12, 1, 1}, kNow - 40 * kDay, kNow - 40 * kDay, true},
      {"exactly as old as the limit stays", kPhoto, {12, 1, 2}, kNow - 30 * kDay, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Tile(c.layer, c.tile, 1200, c.modified);
    // The area mark is given to the photo layer's row alone. It must make no difference here: age
    // decides for area tiles too, unlike under the size limit.
    if (c.fetched) Row(c.layer, c.tile, *c.fetched, 0, c.layer == kPhoto);
  }

  // The comparison is strict: with the cut-off 30 days back, the tile fetched 31 days ago goes,
  // and the one whose file is dated exactly 30 days ago stays.
  const CacheChange change = ClearCachedOlderThan(root, layers, &*index, kNow - 30 * kDay, Always());

  EXPECT_TRUE(change.complete);
  int going = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    EXPECT_EQ(Has(c.layer, c.tile), !c.goes);
    if (c.fetched) {
      EXPECT_EQ(HasRow(c.layer, c.tile), !c.goes);
    }
    going += c.goes ? 1 : 0;
  }
  // Four of the seven go: the old file without a row, the one fetched 31 days ago, the one whose
  // fetched time is 0, and the area tile.
  EXPECT_EQ(change.removedTiles, going);
}

struct KeepTile {
  int layer;
  TileKey tile;
  std::int64_t bytes;
  std::int64_t modified;
  std::int64_t shown;  // 0: never shown
  bool area;
  // When false no row is written, and the shown time above never reaches the index; the tile is
  // then ordered by its file's time. When true, modified also serves as the row's fetched time.
  bool row;
};

struct KeepCase {
  const char* guards;
  std::vector<KeepTile> tiles;
  std::int64_t maxBytes;
  std::vector<bool> stays;  // for each tile
  // The sum of the bytes of the tiles marked as staying; it may lie well below maxBytes, since
  // whole tiles are removed.
  std::int64_t keptBytes;
};

void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.guards; }

class KeepWithin : public CacheTree, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepWithin, RemovesTheLeastRecentlyShownFirstUntilUnderAndAreaTilesLast) {
  const KeepCase& c = GetParam();
  for (const KeepTile& t : c.tiles) {
    Tile(t.layer, t.tile, t.bytes, t.modified);
    if (t.row) Row(t.layer, t.tile, t.modified, t.shown, t.area);
  }

  // Tiles shown since the index was made are kept whatever the limit. The shown times of these
  // cases run up to kNow, so they can be removed only while the machine's clock is past kNow.
  const CacheChange change = KeepCacheWithin(root, layers, &*index, c.maxBytes, Always());

  EXPECT_TRUE(change.complete);
  EXPECT_EQ(change.keptBytes, c.keptBytes);
  std::int64_t removed = 0;
  std::int64_t areaRemoved = 0;
  // The two lists are read by the same index, so stays needs one entry for each tile of its case.
  for (size_t i = 0; i < c.tiles.size(); ++i) {
    const KeepTile& t = c.tiles[i];
    SCOPED_TRACE(t.tile.Text().toStdString());
    EXPECT_EQ(Has(t.layer, t.tile), c.stays[i]);
    if (t.row) {
      EXPECT_EQ(HasRow(t.layer, t.tile), c.stays[i]);
    }
    removed += c.stays[i] ? 0 : 1;
    areaRemoved += !c.stays[i] && t.area ? 1 : 0;
  }
  EXPECT_EQ(change.removedTiles, removed);
  EXPECT_EQ(change.removedAreaTiles, areaRemoved);
}

constexpr std::int64_t kHour = 3600;

// In the second case 4000 bytes face a limit of 2500: the tile shown 5 hours ago goes (3000 left),
// then the one shown 3 hours ago (2000), and the work stops. In the fourth, 5000 face 3500: both
// ordinary tiles go (4000, then 3000) although they were just shown, and the area tile stays. A
// total equal to the limit counts as within it, as the first and third cases show.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepWithin,
    ::testing::Values(
        KeepCase{"within the limit nothing goes",
                 {{kStd, {12, 1, 1}, 1000, kNow, 0, false, false}, {kStd, {12, 1, 2}, 1000, kNow, 0, false, false}},
                 2000,
                 {true, true},
                 2000},
        KeepCase{"the least recently shown goes first, and only as many as must",
                 {{kStd, {12, 1, 1}, 1000, kNow - kDay, kNow - 3 * kHour, false, true},
                  {kStd, {12, 1, 2}, 1000, kNow - kDay, kNow - 1 * kHour, false, true},
                  {kPale, {12, 1, 3}, 1000, kNow - kDay, kNow - 5 * kHour, false, true},
                  {kStd, {12, 1, 4}, 1000, kNow - kDay, kNow - 2 * kHour, false, true}},
                 2500,
                 {false, true, false, true},
                 2000},
        KeepCase{"a tile never shown, or without a row, counts by its file's time",
                 {{kStd, {12, 1, 1}, 1000, kNow - 4 * kHour, 0, false, true},
                  {kStd, {12, 1, 2}, 1000, kNow - kDay, kNow - 3 * kHour, false, true},
                  {kStd, {12, 1, 3}, 1000, kNow - 2 * kHour, 0, false, false},
                  {kStd, {12, 1, 4}, 1000, kNow - kDay, kNow - 1 * kHour, false, true}},
                 2000,
                 {false, false, true, true},
                 2000},
        KeepCase{"area tiles stay while other tiles can bring the tree under",
                 {{kPhoto, {12, 1, 1}, 3000, kNow - 400 * kDay, 0, true, true},
                  {kStd, {12, 1, 2}, 1000, kNow, kNow - kHour, false, true},
                  {kStd, {12, 1, 3}, 1000, kNow, kNow, false, true}},
                 3500,
                 {true, false, false},
                 3000},
        KeepCase{"area tiles go once nothing else is left, the least recently shown of them first",
                 {{kPhoto, {12, 1, 1}, 3000, kNow - 400 * kDay, 0, true, true},
                  {kPhoto, {12, 1, 2}, 3000, kNow - 400 * kDay, kNow - 300 * kDay, true, true},
                  {kStd, {12, 1, 3}, 1000, kNow, kNow, false, true}},
                 4000,
                 {false, true, false},
                 3000},
        KeepCase{"a large tile can bring it under alone",
                 {{kStd, {12, 1, 1}, 1000, kNow - 3 * kDay, 0, false, false},
                  {kStd, {12, 1, 2}, 5000, kNow - 2 * kDay, 0, false, false},
                  {kStd, {12, 1, 3}, 1000, kNow - 1 * kDay, 0, false, false}},
                 1500,
                 {false, false, true},
                 1000}));

TEST_F(CacheTree, TilesShownInThisRunAndTheKeptViewSurviveALimitFarBelowTheCache) {
  // The run begins when the index is made, by the real clock, so the cases are set around this
  // value and not around kNow. Shown exactly at it counts as this run; one second earlier does
  // not.
  const std::int64_t runStart = index->MadeAt();
  struct Case {
    const char* guards;
    int layer;
    TileKey tile;
    std::function<void(const TileKey&)> make;  // its row, or what the index is told of it
    bool kept;  // one of the kept view's tiles
    bool stays;
  };
  const auto row = [&](int layer, std::int64_t shown, bool area) {
    // Captured by value, because the lambda returned is called after the arguments of row are
    // gone; references to them would dangle.
    return [=, this](const TileKey& tile) { Row(layer, tile, kNow - 100 * kDay, shown, area); };
  };
  const auto nothing = [](const TileKey&) {};
  const Case cases[] = {
      {"its row shown since the run began", kStd, {12, 1, 1}, row(kStd, runStart, false), false, true},
      {"its row shown just before the run", kStd, {12, 1, 2}, row(kStd, runStart - 1, false), false, false},
      {"shown this run without a row",
       kStd, {12, 1, 3}, [&](const TileKey& tile) { index->Shown(Folder(kStd), tile, runStart); }, false, true},
      {"a view looked it up",
       kStd, {12, 1, 4}, [&](const TileKey& tile) { index->Showing(Folder(kStd), tile); }, false, true},
      {"shown long ago, told to this index", kStd, {12, 1, 5},
       [&](const TileKey& tile) {
         Row(kStd, tile, kNow - 100 * kDay);
         // Telling the index of a showing protects nothing by itself. The time told is what
         // counts, and 50 days before kNow is no part of this run.
         index->Shown(Folder(kStd), tile, kNow - 50 * kDay);
       },
       false, false},
      {"of the kept view", kPale, {14, 2, 2}, nothing, true, true},
      {"the kept view's elevation tile", ElevationLayerIndex, {14, 2, 2}, nothing, true, true},
      {"the same tile of another layer", kStd, {14, 2, 2}, nothing, false, false},
      {"an area tile, old", kPhoto, {12, 1, 1}, row(kPhoto, 0, true), false, false},
      {"an area tile shown this run", kPhoto, {12, 1, 2}, row(kPhoto, runStart + 5, true), false, true},
      {"an area tile of the kept view", kPhoto, {12, 1, 3}, row(kPhoto, 0, true), true, true},
  };
  // A kept tile is named by layer and key together: {14, 2, 2} is kept for the pale and elevation
  // layers, while the same key in the std layer may go.
  std::vector<LayerTileKey> kept;
  for (const Case& c : cases) {
    Tile(c.layer, c.tile, 1200, kNow - 100 * kDay);
    c.make(c.tile);
    if (c.kept) kept.push_back({c.layer, c.tile});
  }

  const CacheChange change = KeepCacheWithin(root, layers, &*index, 1, Always(), kept);

  // Seven protected tiles of 1200 bytes, 8400 in all, stay under a limit of 1 byte. Being unable
  // to reach the limit is neither a stop nor a failure.
  EXPECT_TRUE(change.complete);
  int going = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    EXPECT_EQ(Has(c.layer, c.tile), c.stays);
    going += c.stays ? 0 : 1;
  }
  // Four of the eleven go: shown a second before the run, shown long ago, the same key in another
  // layer, and the old area tile, which is also the one area tile counted below.
  EXPECT_EQ(change.removedTiles, going);
  EXPECT_EQ(change.removedAreaTiles, 1);
  EXPECT_EQ(change.failures, 0);
}

TEST_F(CacheTree, ATileAViewBringsWhileTheLimitRunsStays) {
  // Judged from the snapshot, then brought by a view before its turn came.
  std::vector<TileKey> tiles;
  for (int row = 0; row < 6; ++row) {
    tiles.push_back({12, 7, row});
    Tile(kStd, tiles.back(), 1000, kNow - 10 * kDay + row);  // row 0 is the least recently used
  }
  bool brought = false;
  const CacheChange change = KeepCacheWithin(root, layers, &*index, 1, [&](const CacheProgress& progress) {
    // seen reaches 6 when the whole tree has been looked at. The index is changed at that moment,
    // once, so the order of removal rests on the older facts and only a fresh question before each
    // removal can spare the two tiles.
    if (!brought && progress.seen == static_cast<std::int64_t>(tiles.size())) {
      brought = true;
      // Row 0 is the least recently used and would be the first to go; row 3 stands in the middle
      // of the order.
      index->Showing(Folder(kStd), tiles[0]);
      // The real time is needed here: kNow lies before the index was made and would not count as
      // shown in this run.
      index->Shown(Folder(kStd), tiles[3], QDateTime::currentSecsSinceEpoch());
    }
    return true;
  });

  EXPECT_TRUE(brought);
  EXPECT_EQ(change.removedTiles, 4);
  for (const TileKey& tile : tiles) {
    SCOPED_TRACE(tile.Text().toStdString());
    EXPECT_EQ(Has(kStd, tile), tile.row == 0 || tile.row == 3);
  }
}

TEST_F(CacheTree, EveryPieceOfWorkStopsWhenToldAndLeavesTilesWithTheirRows) {
  std::vector<TileKey> tiles;
  for (int row = 0; row < 8; ++row) tiles.push_back({12, 5, row});
  auto makeTree = [&] {
    for (const TileKey& tile : tiles) {
      Tile(kStd, tile, 1000, kNow - 100 * kDay + tile.row);
      Row(kStd, tile, kNow - 100 * kDay + tile.row);
    }
  };
  auto stopAfterRemoving = [](std::int64_t removals) {
    // Goes on at 0, 1 and 2 removals and refuses at 3. The exact count of 3 expected below
    // therefore also requires the work to ask again after each removal.
    return [removals](const CacheProgress& progress) { return progress.removed < removals; };
  };
  auto countLeft = [&] {
    int left = 0;
    for (const TileKey& tile : tiles) {
      // A stop must not fall between a file and its row: each tile has to have both or neither.
      EXPECT_EQ(Has(kStd, tile), HasRow(kStd, tile)) << tile.Text().toStdString();
      left += Has(kStd, tile) ? 1 : 0;
    }
    return left;
  };

  struct Case {
    const char* guards;
    std::function<CacheChange(const CacheGoOn&)> work;
  };
  // Left alone, each would go well past three: the two clearings would take all eight tiles, and
  // the size limit seven of the 8000 bytes' worth to reach 1000.
  const Case cases[] = {
      {"a layer cleared", [&](const CacheGoOn& goOn) { return ClearCachedLayer(root, layers[kStd], &*index, goOn); }},
      {"old tiles cleared",
       [&](const CacheGoOn& goOn) { return ClearCachedOlderThan(root, layers, &*index, kNow, goOn); }},
      {"the size kept", [&](const CacheGoOn& goOn) { return KeepCacheWithin(root, layers, &*index, 1000, goOn); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    makeTree();
    const CacheChange change = c.work(stopAfterRemoving(3));
    EXPECT_FALSE(change.complete);
    EXPECT_EQ(change.removedTiles, 3);
    EXPECT_EQ(countLeft(), 5);
    // Takes away the five tiles left over with their rows, so that the next case starts from
    // exactly the eight it makes.
    ClearCachedLayer(root, layers[kStd], &*index, Always());
  }

  makeTree();
  int calls = 0;
  const CacheContents partial = SurveyCache(root, layers, &*index, [&](const CacheProgress& progress) {
    ++calls;
    return progress.seen < 2;
  });
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.layers[kStd].tiles, 2);
  // The survey was broken off after two tiles, and the six it did not reach must keep their rows:
  // not having been seen is no sign that a file is missing.
  EXPECT_EQ(countLeft(), 8);
}

TEST_F(CacheTree, TheUpkeepKeepsTheLimitOnceAndDoesNothingWithoutOne) {
  // Each file has 614,400 bytes. The 1 given to the upkeep below cannot mean bytes, as it would in
  // KeepCacheWithin: one file is to stay while two, 1,228,800 together, are too much, which fits a
  // limit in megabytes.
  for (int row = 0; row < 3; ++row) Tile(kStd, {12, 9, row}, 600 << 10, kNow - row * kDay);

  {
    // A limit of 0 means none: the upkeep is finished as soon as it is made, and Wait returns an
    // empty change although three tiles are there.
    CacheUpkeep none(root, layers, &*index, 0);
    EXPECT_TRUE(none.Finished());
    EXPECT_EQ(none.Wait().removedTiles, 0);
  }
  CacheUpkeep upkeep(root, layers, &*index, 1);
  // The disk is looked at only after Wait has returned, since until then the upkeep may still be
  // removing tiles.
  const CacheChange change = upkeep.Wait();
  EXPECT_TRUE(upkeep.Finished());
  EXPECT_EQ(change.removedTiles, 2);
  EXPECT_EQ(change.keptBytes, 600 << 10);
  // The oldest by file time went: row 2 is two days old, row 1 one.
  EXPECT_FALSE(Has(kStd, {12, 9, 2}));
  EXPECT_FALSE(Has(kStd, {12, 9, 1}));
  EXPECT_TRUE(Has(kStd, {12, 9, 0}));
}

TEST_F(CacheTree, TheUpkeepLeavesTheKeptView) {
  for (int row = 0; row < 3; ++row) Tile(kStd, {12, 9, row}, 600 << 10, kNow - row * kDay);

  // The kept tile's bytes count toward the limit. Either of the others beside it would make
  // 1,228,800 bytes, so even row 0, the newest, has to go.
  CacheUpkeep upkeep(root, layers, &*index, 1, {{kStd, {12, 9, 2}}});
  const CacheChange change = upkeep.Wait();

  // The oldest stays, in view; the two others go in its place.
  EXPECT_EQ(change.removedTiles, 2);
  EXPECT_TRUE(Has(kStd, {12, 9, 2}));
  EXPECT_FALSE(Has(kStd, {12, 9, 1}));
  EXPECT_FALSE(Has(kStd, {12, 9, 0}));
}

// A directory whose entries cannot be removed while the object lives: not
// writable for a user, immutable for root, who may write anywhere.
class LockedDirectory {
 public:
  // Removing a file needs write permission on its directory, not on the file, so mode 0555 is
  // enough for an ordinary user. In that case m_fd stays -1, which tells the destructor which way
  // to undo the lock.
  explicit LockedDirectory(const QString& path) : m_path(QFile::encodeName(path)) {
    if (::geteuid() != 0) {
      m_locked = ::chmod(m_path.constData(), 0555) == 0;
      return;
    }
    m_fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // The flags are read first and the immutable bit added to them, so that the others are kept. A
    // file system without such flags, or a process not allowed to set them, leaves m_locked false
    // and the test is skipped.
    m_locked = m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL, ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~LockedDirectory() {
    if (m_fd < 0) {
      ::chmod(m_path.constData(), 0755);
      return;
    }
    int flags = 0;
    // The lock has to be lifted here, or neither the next case nor the temporary folder's own
    // removal could delete what is inside.
    if (m_locked && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(m_fd);
  }
  // A copy would lift the lock early and close the same descriptor a second time.
  LockedDirectory(const LockedDirectory&) = delete;
  LockedDirectory& operator=(const LockedDirectory&) = delete;
  bool Locked() const { return m_locked; }

 private:
  QByteArray m_path;
  int m_fd = -1;
  bool m_locked = false;
};

TEST_F(CacheTree, AFileThatCannotBeRemovedIsCountedAndNamedAndKeepsItsRow) {
  struct Case {
    const char* guards;
    std::function<CacheChange()> work;
  };
  const Case cases[] = {
      {"a layer cleared", [&] { return ClearCachedLayer(root, layers[kStd], &*index, Always()); }},
      {"old tiles cleared", [&] { return ClearCachedOlderThan(root, layers, &*index, kNow, Always()); }},
      {"the size kept", [&] { return KeepCacheWithin(root, layers, &*index, 1, Always()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    Tile(kStd, {12, 1, 1}, 1000, kNow - 40 * kDay);
    Row(kStd, {12, 1, 1}, kNow - 40 * kDay);
    // The second tile is in another column, outside the locked directory: it shows that the work
    // carries on after a failure.
    Tile(kStd, {12, 2, 1}, 1000, kNow - 40 * kDay);
    CacheChange change;
    {
      // The lock lasts for this inner block only. A skip leaves the block too, so the directory is
      // unlocked on that way out as well.
      const LockedDirectory locked(root + QStringLiteral("/std/12/1"));
      if (!locked.Locked()) GTEST_SKIP() << "no directory can be locked here";
      change = c.work();
    }
    // A file that cannot be removed is reported through failures; complete turns false only when
    // the work was told to stop.
    EXPECT_TRUE(change.complete);
    EXPECT_EQ(change.removedTiles, 1);
    EXPECT_EQ(change.failures, 1);
    EXPECT_TRUE(change.firstFailure.contains(QDir::toNativeSeparators(PathOf(kStd, {12, 1, 1}))))
        << change.firstFailure.toStdString();
    EXPECT_TRUE(Has(kStd, {12, 1, 1}));
    // The file is still there, so its row must be too: dropping it would lose the tile's fetched
    // time and area mark.
    EXPECT_TRUE(HasRow(kStd, {12, 1, 1}));
    EXPECT_FALSE(Has(kStd, {12, 2, 1}));
  }
}

}  // namespace

// A kill in the middle of clearing or of the size limit: the run goes on in
// a process of its own, started afresh by the test below, that ends at its
// second removal, its row written or not yet. Skipped when run on its own.
enum class KilledWork { ClearLayer, ClearOld, Limit };

TEST(KilledCacheWork, RunOfItsOwn) {
  const QString root = qEnvironmentVariable("TILEVIEWER_KILLED_CACHE_ROOT");
  if (root.isEmpty()) GTEST_SKIP() << "the process AKillLeavesRowsTheNextSurveyMends starts";
  const auto work = static_cast<KilledWork>(qEnvironmentVariableIntValue("TILEVIEWER_KILLED_CACHE_WORK"));
  const bool rowWritten = qEnvironmentVariableIntValue("TILEVIEWER_KILLED_CACHE_ROW") != 0;
  // Made from the same default settings as the fixture's table, so that the child finds its tiles
  // in the folders the parent filled.
  const LayerTable layers = MakeLayerTable(ServerSettings{});
  TileIndex index(root, {});
  ASSERT_TRUE(index.Usable());
  const CacheGoOn dieAtTheSecond = [&](const CacheProgress& progress) {
    if (progress.removed >= 2) {
      // Writes the rows of the removed tiles before the end. Without it they are still pending,
      // and the index on disk goes on listing files that have gone.
      if (rowWritten) index.Flush();
      // _exit runs no destructors, so the index gets no chance to write what is pending, just as
      // in a kill. Status 0 tells the parent that the end came at the intended moment.
      _exit(0);
    }
    return true;
  };
  switch (work) {
    case KilledWork::ClearLayer:
      ClearCachedLayer(root, layers[kStd], &index, dieAtTheSecond);
      break;
    case KilledWork::ClearOld:
      ClearCachedOlderThan(root, layers, &index, kNow, dieAtTheSecond);
      break;
    case KilledWork::Limit:
      // The parent's tree holds 2400 bytes, so reaching 1000 takes four removals of 400 and the
      // second is sure to come.
      KeepCacheWithin(root, layers, &index, 1000, dieAtTheSecond);
      break;
  }
  _exit(1);  // not reached when the kill ends the process
}

TEST_F(CacheTree, AKillLeavesRowsTheNextSurveyMends) {
  struct Case {
    KilledWork work;
    bool rowWritten;
    const char* guards;
  } const cases[] = {
      {KilledWork::ClearLayer, false, "clearing a layer, killed after a file went, before its row"},
      {KilledWork::ClearLayer, true, "clearing a layer, killed after a file and its row went"},
      {KilledWork::ClearOld, false, "clearing old tiles, killed after a file went, before its row"},
      {KilledWork::ClearOld, true, "clearing old tiles, killed after a file and its row went"},
      {KilledWork::Limit, false, "the size limit, killed after a file went, before its row"},
      {KilledWork::Limit, true, "the size limit, killed after a file and its row went"},
  };
  for (const Case& c : cases) {
    // Closed before its tree is removed, then made again on the empty folder, so that no case
    // inherits rows from the one before.
    index.reset();
    ASSERT_TRUE(QDir(root).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(root));
    index.emplace(root, [](const QString&) {});
    // Old tiles with rows, one of them an area download's; a newer photo
    // tile with an area row, that old-tile clearing and the limit leave.
    for (int i = 0; i < 5; ++i) {
      Tile(kStd, {12, 3639, 1612 + i}, 400, kNow - (20 - i) * kDay);
      Row(kStd, {12, 3639, 1612 + i}, kNow - (20 - i) * kDay, 0, i == 4);
    }
    // Dated a day after kNow, past the cut-off of the old-tile clearing, and marked as an area
    // tile, so the limit reaches it only after the ordinary ones.
    Tile(kPhoto, {14, 14556, 6451}, 400, kNow + kDay);
    Row(kPhoto, {14, 14556, 6451}, kNow + kDay, 0, true);
    index.reset();  // written; the child opens it as its own

    QProcess child;
    // Starts from the parent's own environment, so that the child still finds its libraries and
    // settings, and adds the three variables it reads.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TILEVIEWER_KILLED_CACHE_ROOT"), root);
    environment.insert(QStringLiteral("TILEVIEWER_KILLED_CACHE_WORK"), QString::number(static_cast<int>(c.work)));
    environment.insert(QStringLiteral("TILEVIEWER_KILLED_CACHE_ROW"), c.rowWritten ? "1" : "0");
    child.setProcessEnvironment(environment);
    // The filter limits the child to that one test; without it the child would run the whole
    // suite, this test included.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=KilledCacheWork.RunOfItsOwn")});
    ASSERT_TRUE(child.waitForFinished(60000)) << c.guards;
    ASSERT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
        << c.guards << ": the run was not ended at its second removal\n"
        << child.readAllStandardOutput().toStdString() << child.readAllStandardError().toStdString();

    // The files left, by layer and tile.
    std::map<std::tuple<int, int, int, int>, bool> files;
    std::int64_t stdBytes = 0;
    // Which two files went is read from the disk and not assumed, since clearing a layer promises
    // no order. The value kept for each file is the area mark its row should have.
    for (int i = 0; i < 5; ++i)
      if (Has(kStd, {12, 3639, 1612 + i})) {
        files[{kStd, 12, 3639, 1612 + i}] = i == 4;
        stdBytes += 400;
      }
    ASSERT_EQ(files.size(), 3u) << c.guards << ": two files went before the kill";
    ASSERT_TRUE(Has(kPhoto, {14, 14556, 6451})) << c.guards;
    files[{kPhoto, 14, 14556, 6451}] = true;

    // The next start: its survey counts the files and mends the index.
    index.emplace(root, [](const QString&) {});
    const CacheContents contents = SurveyCache(root, layers, &*index, Always());
    ASSERT_TRUE(contents.complete) << c.guards;
    EXPECT_EQ(contents.layers[kStd].tiles, 3) << c.guards;
    EXPECT_EQ(contents.layers[kStd].bytes, stdBytes) << c.guards;
    EXPECT_EQ(contents.layers[kPhoto].tiles, 1) << c.guards;
    // Closed and opened once more, so that the rows compared are those the survey's mending left
    // on disk and not ones held in memory.
    index.reset();
    index.emplace(root, [](const QString&) {});
    std::map<std::tuple<int, int, int, int>, bool> rows;
    index->ForEach([&](const TileIndex::Row& row) {
      // The row names its layer by folder; LayerOfFolder turns that into the table position that
      // the keys of files use.
      rows[{LayerOfFolder(layers, row.layer), row.tile.zoom, row.tile.column, row.tile.row}] = row.record.area;
      return true;
    });
    // Where the child ended before writing its rows, the index still listed two files that were
    // gone. Equal maps show that the survey dropped those rows and left the others with their
    // marks.
    EXPECT_EQ(rows, files) << c.guards << ": a row for each file left, and its area mark";
  }
}
