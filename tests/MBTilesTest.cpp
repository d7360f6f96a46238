// The MBTiles export: every usable cached tile of the area byte for byte at
// its flipped row, the metadata told by the tiles written, the tiles counted
// as not in the cache; no part file left by a success, a stop or a failure;
// a file already there; jobs refused before anything is made, and runs that
// find no tile; the file read and rendered by GDAL; the Survey Act's notice
// on GSI's maps; and --export-mbtiles as a user runs it, without a display,
// with the area as tiles or as a box; what a kill at each step leaves, and
// its removal by the next export and the next start, while a live owner's
// part file stays; a hang-up stopping the command line's export.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tuple>
#include <vector>

#include "main/AreaExport.h"
#include "main/CommandLine.h"
#include "main/MainForm.h"
#include "platform/IniFile.h"
#include "platform/WorkerThread.h"
#include "platform/AtomicFile.h"
#include "tests/support/ViewerFixture.h"
#include "tiles/MBTiles.h"
#include "tiles/MBTilesReader.h"
#include "tiles/TileStore.h"

namespace {

constexpr int kStd = 0;
constexpr int kPale = 1;
constexpr int kEnglish = 2;
constexpr int kPhoto = 4;
constexpr int kBvmap = 5;
constexpr int kDem = 6;
constexpr int kDemPng = 7;
constexpr int kOsm = 8;
constexpr int kTopo = 9;

const QString kGsiCredit = QStringLiteral("国土地理院 地理院タイル");

// The file as another program reads it: through SQLite, nothing of ours.
class MBTilesFile {
 public:
  // Opened for reading only, so a missing file is not created by looking at it. A failed open
  // shows at the first query, where Rows reports it.
  explicit MBTilesFile(const QString& path) {
    sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr);
  }
  ~MBTilesFile() { sqlite3_close_v2(m_db); }
  MBTilesFile(const MBTilesFile&) = delete;
  MBTilesFile& operator=(const MBTilesFile&) = delete;

  // Every row of a query, its columns as text (blobs as their bytes).
  std::vector<std::vector<QByteArray>> Rows(const char* sql) const {
    // Returns an empty list and records a test failure when the query cannot be prepared.
    // ADD_FAILURE does not end the test, so callers go on with no rows.
    std::vector<std::vector<QByteArray>> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<QByteArray>& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // SQLite converts numbers to their text here, so a zoom of 8 arrives as "8" and toInt can
        // read it. The pointer lasts only until the next step, so the bytes are copied into the
        // QByteArray at once.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, i));
        row.emplace_back(data, sqlite3_column_bytes(statement, i));
      }
    }
    sqlite3_finalize(statement);
    return rows;
  }
  // Gives the first column when the query returns exactly one row. For no row or several it gives
  // a text that equals none of the expected values, so the comparison fails and shows why.
  QByteArray Value(const char* sql) const {
    const auto rows = Rows(sql);
    return rows.size() == 1 && !rows[0].empty() ? rows[0][0] : QByteArray("<no single value>");
  }
  // A name stored twice would collapse into one entry here, which is why the metadata test also
  // counts the rows.
  std::map<QString, QString> Metadata() const {
    std::map<QString, QString> values;
    for (const auto& row : Rows("SELECT name, value FROM metadata")) values[QString::fromUtf8(row[0])] = QString::fromUtf8(row[1]);
    return values;
  }
  // By zoom, column and TMS row.
  std::map<std::tuple<int, int, int>, QByteArray> Tiles() const {
    // The keys hold the row as stored, counted from the south, so a test has to flip a tile's row
    // before looking it up.
    std::map<std::tuple<int, int, int>, QByteArray> tiles;
    for (const auto& row : Rows("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"))
      tiles[{row[0].toInt(), row[1].toInt(), row[2].toInt()}] = row[3];
    return tiles;
  }

 private:
  sqlite3* m_db = nullptr;
};

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Also makes the folders above the file, since a cache tile lies below its layer, zoom and column.
// Opening with WriteOnly alone empties a file that is there already.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(bytes);
}

// The area 6/56/24 over zooms 6 to 8 in the cache of the standard map, with
// two tiles missing, two files that are no usable tile, cached tiles beside
// and beyond the area, and names in its folders that are no tiles.
class Export : public ::testing::Test {
 public:
  Export() : layers(MakeLayerTable(ServerSettings{})) {}

  // Makes the output folder but no cache; a test that needs tiles calls CacheArea itself. The
  // output has a folder of its own, so Beside shows nothing of the cache.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The name matters to the command-line test, where the program looks for its cache in Maps
    // below the working folder.
    root = dir.path() + QStringLiteral("/Maps");
    outFolder = dir.path() + QStringLiteral("/out");
    file = outFolder + QStringLiteral("/area.mbtiles");
    ASSERT_TRUE(QDir().mkpath(outFolder));
  }

  QString PathOf(const TileKey& tile, int layer = kStd) const {
    return TilePath(root, layers[static_cast<size_t>(layer)], tile);
  }

  // Two of the area's tiles are not written at all and two are written as files that cannot be
  // used, which makes the 4 not in the cache. The tiles outside the area include its parent
  // 5/28/12 and 9/448/192, which lies inside it but one zoom too deep.
  void CacheArea() {
    for (const TileKey& tile : UsableTiles()) support::WriteTile(PathOf(tile), support::TileColour(tile.column, tile.row));
    // Starts with the PNG signature but is only 508 bytes long. The next file is long enough and
    // does not start like a picture, so each fails for one reason.
    WriteBytes(PathOf({8, 226, 98}), QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(500, 'p'));  // too short
    WriteBytes(PathOf({8, 227, 99}), QByteArray(1500, 'x'));  // no picture
    // Beside the area, above and below its zooms: never written.
    for (const TileKey& tile : {TileKey(5, 28, 12), TileKey(6, 57, 24), TileKey(8, 228, 96), TileKey(8, 224, 100),
                                TileKey(9, 448, 192)})
      support::WriteTile(PathOf(tile), qRgb(10, 10, 10));
    // Names the store never gives a tile, in a column of the area.
    const QString column = root + QStringLiteral("/std/8/224/");
    // Read as a number, 097 would be 97, a tile that is really cached here. The other two hold a
    // tile's row but end in another suffix.
    for (const char* name : {"097.png", "98.png.bak", "99.jpg"}) support::WriteTile(column + name, qRgb(20, 20, 20));
  }

  // What CacheArea leaves usable in the area: 17 of its 21 tiles.
  static std::vector<TileKey> UsableTiles() {
    // 1 tile at zoom 6, 4 at zoom 7 and 16 - 4 = 12 at zoom 8.
    std::vector<TileKey> tiles{{6, 56, 24}};
    for (int column = 112; column <= 113; ++column)
      for (int row = 48; row <= 49; ++row) tiles.emplace_back(7, column, row);
    for (int column = 224; column <= 227; ++column)
      for (int row = 96; row <= 99; ++row) {
        const TileKey tile(8, column, row);
        // The diagonal of the 4 by 4 block at zoom 8. The first two have no file; the other two
        // are the unusable ones that CacheArea writes.
        if (tile == TileKey(8, 224, 96) || tile == TileKey(8, 225, 97) || tile == TileKey(8, 226, 98) ||
            tile == TileKey(8, 227, 99))
          continue;
        tiles.push_back(tile);
      }
    return tiles;
  }

  // A job that would succeed on the cached area. It leaves force and zooms as they are by default,
  // so a test that exports over a file already there has to set force.
  MBTilesExport Job(std::vector<TileKey> area = {{6, 56, 24}}, int minZoom = 6, int maxZoom = 8,
                    int layer = kStd) const {
    MBTilesExport job;
    job.file = file;
    job.mapRoot = root;
    job.layer = layers[static_cast<size_t>(layer)];
    job.layerName = LayerNames().value(layer);
    job.credit = CreditOf(layer, ServerSettings{});
    job.minZoom = minZoom;
    job.maxZoom = maxZoom;
    job.area = std::move(area);
    return job;
  }

  // Every entry beside the file, hidden ones included.
  QStringList Beside() const {
    // Hidden entries count as well, so a part file or an SQLite journal left behind would show.
    // entryList sorts by name by default, which lets tests compare whole lists.
    return QDir(outFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }

  QTemporaryDir dir;
  LayerTable layers;
  QString root;
  QString outFolder;
  QString file;
};

// The file is opened with SQLite itself and compared with the cache, so the check does not lean on
// the program's own reader.
TEST_F(Export, WritesEveryUsableTileByteForByteAtItsFlippedRow) {
  CacheArea();
  const MBTilesResult result = ExportMBTiles(Job());
  ASSERT_EQ(result.outcome, MBTilesOutcome::Written) << result.problem.toStdString();
  // Written and missing tiles add up to the 21 of the area, 1 + 4 + 16.
  EXPECT_EQ(result.written, 17);
  EXPECT_EQ(result.notInCache, 4);

  const MBTilesFile read(file);
  EXPECT_EQ(read.Value("PRAGMA application_id"), "1297105496");
  const auto tiles = read.Tiles();
  EXPECT_EQ(tiles.size(), 17u);
  for (const TileKey& tile : UsableTiles()) {
    // Tile 8/224/97 is looked up at row 255 - 97 = 158, and 6/56/24 at 63 - 24 = 39.
    const auto found = tiles.find({tile.zoom, tile.column, (1 << tile.zoom) - 1 - tile.row});
    ASSERT_NE(found, tiles.end()) << tile.Text().toStdString();
    EXPECT_EQ(found->second, ReadAll(PathOf(tile))) << tile.Text().toStdString();
  }
  // The unique index readers look tiles up by.
  EXPECT_EQ(read.Value("SELECT \"unique\" FROM pragma_index_list('tiles') WHERE name = 'tile_index'"), "1");
  // The order of the columns is part of the check, so the inner query sorts by seqno before the
  // names are joined.
  EXPECT_EQ(read.Value("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('tile_index') "
                       "ORDER BY seqno)"),
            "zoom_level,tile_column,tile_row");
  EXPECT_EQ(Beside(), QStringList{QStringLiteral("area.mbtiles")});
}

// --- links below the cache root ---

enum class Put { LinkToItMovedOutside, LinkToZero, LinkToAFolderOutside, Fifo };

struct LinkedCase {
  const char* what;
  const char* entry;  // below the root, replaced by what is put
  Put put;
  std::int64_t written, notInCache;
};

void PrintTo(const LinkedCase& c, std::ostream* out) { *out << c.entry << ": " << c.what; }

class LinkedExport : public Export, public ::testing::WithParamInterface<LinkedCase> {};

// The area's tile, column and zoom each replaced: what lies behind a link
// (or is no file) is not in the cache, and what is outside stays as it was.
TEST_P(LinkedExport, ReadsNoTileThroughALinkAndCountsItAsNotInTheCache) {
  CacheArea();
  QTemporaryDir outside;
  support::WriteTile(outside.filePath("folder/97.png"), qRgb(1, 2, 3));
  const QString entry = root + u'/' + QString::fromLatin1(GetParam().entry);
  const QByteArray native = QFile::encodeName(entry);
  QString target;
  switch (GetParam().put) {
    case Put::LinkToItMovedOutside:
      target = outside.filePath("moved");
      ASSERT_TRUE(QDir().rename(entry, target));
      break;
    case Put::LinkToZero:
      target = QStringLiteral("/dev/zero");
      break;
    case Put::LinkToAFolderOutside:
      target = outside.filePath("folder");
      break;
    case Put::Fifo:
      break;
  }
  ASSERT_TRUE(QFileInfo(entry).isDir() ? QDir(entry).removeRecursively() : (!QFileInfo::exists(entry) || QFile::remove(entry)));
  if (GetParam().put == Put::Fifo)
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);  // an open that waited for a writer would hang here
  else
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), native.constData()), 0);
  std::map<QString, QByteArray> outsideBefore;
  for (const QFileInfo& info : QDir(outside.path()).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
    outsideBefore[info.fileName()] = info.isFile() ? ReadAll(info.filePath()) : QByteArray("folder");

  const MBTilesResult counted = CountMBTiles(Job());
  ASSERT_EQ(counted.outcome, MBTilesOutcome::Written) << counted.problem.toStdString();
  EXPECT_EQ(counted.written, GetParam().written);
  EXPECT_EQ(counted.notInCache, GetParam().notInCache);
  const MBTilesResult result = ExportMBTiles(Job());
  ASSERT_EQ(result.outcome, MBTilesOutcome::Written) << result.problem.toStdString();
  EXPECT_EQ(result.written, GetParam().written);
  EXPECT_EQ(result.notInCache, GetParam().notInCache);
  const auto tiles = MBTilesFile(file).Tiles();
  EXPECT_EQ(static_cast<std::int64_t>(tiles.size()), GetParam().written);
  // Every row is a plain file of the tree, byte for byte.
  for (const auto& [key, data] : tiles) {
    const auto [zoom, column, tmsRow] = key;
    const TileKey tile(zoom, column, (1 << zoom) - 1 - tmsRow);
    EXPECT_FALSE(QFileInfo(PathOf(tile)).isSymLink()) << tile.Text().toStdString();
    EXPECT_EQ(data, ReadAll(PathOf(tile))) << tile.Text().toStdString();
  }
  std::map<QString, QByteArray> outsideAfter;
  for (const QFileInfo& info : QDir(outside.path()).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
    outsideAfter[info.fileName()] = info.isFile() ? ReadAll(info.filePath()) : QByteArray("folder");
  EXPECT_EQ(outsideAfter, outsideBefore);
  EXPECT_EQ(QFileInfo(entry).isSymLink(), GetParam().put != Put::Fifo) << "the link is left as it is";
}

// The area holds 17 usable tiles and 4 that are not; column 8/224 holds 3 of
// the usable ones (97 to 99) and zoom 8 12 of them.
const LinkedCase kLinkedCases[] = {
    {"a link to the tile, moved outside", "std/8/224/97.png", Put::LinkToItMovedOutside, 16, 5},
    {"a link to /dev/zero", "std/8/224/97.png", Put::LinkToZero, 16, 5},
    {"a link to a folder outside", "std/8/224/97.png", Put::LinkToAFolderOutside, 16, 5},
    {"a FIFO", "std/8/224/97.png", Put::Fifo, 16, 5},
    {"a link to the column, moved outside", "std/8/224", Put::LinkToItMovedOutside, 14, 7},
    {"a link to a folder of tiles outside", "std/8/224", Put::LinkToAFolderOutside, 14, 7},
    {"a link to /dev/zero", "std/8/224", Put::LinkToZero, 14, 7},
    {"a link to the zoom, moved outside", "std/8", Put::LinkToItMovedOutside, 5, 16},
    {"a link to /dev/zero", "std/8", Put::LinkToZero, 5, 16},
};

INSTANTIATE_TEST_SUITE_P(Entries, LinkedExport, ::testing::ValuesIn(kLinkedCases));

TEST_F(Export, CountsTheAreaAsTheDownloadWalksIt) {
  CacheArea();
  const struct {
    const char* what;
    std::vector<TileKey> area;
    int minZoom, maxZoom;
    std::int64_t written, notInCache;
  } rows[] = {
      {"the area", {{6, 56, 24}}, 6, 8, 17, 4},
      {"a tile under another and a repeat add nothing", {{7, 113, 49}, {6, 56, 24}, {6, 56, 24}}, 6, 8, 17, 4},
      // Four tiles at 6, 16 at 7, 64 at 8; the neighbours beside 6/56/24 count now.
      {"a listed tile above MIN gives its tiles from MIN", {{5, 28, 12}}, 6, 8, 2 + 4 + 14, 84 - 20},
      {"listed tiles that are missing or unusable", {{8, 224, 96}, {8, 226, 98}}, 8, 8, 0, 2},
      {"one zoom of the area", {{6, 56, 24}}, 7, 7, 4, 0},
      {"a listed tile below MAX gives nothing", {{9, 448, 192}}, 6, 8, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    QFile::remove(file);
    const MBTilesExport job = Job(row.area, row.minZoom, row.maxZoom);
    EXPECT_EQ(AreaTileCount(row.area, row.minZoom, row.maxZoom), row.written + row.notInCache);
    const MBTilesResult counted = CountMBTiles(job);
    ASSERT_EQ(counted.outcome, MBTilesOutcome::Written) << counted.problem.toStdString();
    EXPECT_EQ(counted.written, row.written);
    EXPECT_EQ(counted.notInCache, row.notInCache);
    const MBTilesResult result = ExportMBTiles(job);
    // A run of no tile makes no file.
    ASSERT_EQ(result.outcome, row.written > 0 ? MBTilesOutcome::Written : MBTilesOutcome::NoTile)
        << result.problem.toStdString();
    if (row.written == 0) {
      EXPECT_EQ(Beside(), QStringList());
      continue;
    }
    EXPECT_EQ(result.written, row.written);
    EXPECT_EQ(result.notInCache, row.notInCache);
    EXPECT_EQ(static_cast<std::int64_t>(MBTilesFile(file).Tiles().size()), row.written);
  }
}

TEST_F(Export, OnlyTheZoomsAskedForAreCountedAndWritten) {
  CacheArea();
  MBTilesExport job = Job();
  // Picks zooms from within the 6 to 8 of the job, which stay as they are.
  job.zooms = {6, 8};  // level 7 not ticked
  EXPECT_EQ(AreaTileCount(job), 1 + 16);
  // Walks the cache as the export does and reports success with the same outcome, Written, though
  // no file is made.
  const MBTilesResult counted = CountMBTiles(job);
  ASSERT_EQ(counted.outcome, MBTilesOutcome::Written) << counted.problem.toStdString();
  // 1 tile at zoom 6 and 12 at zoom 8. The 4 missing ones are all at zoom 8, so leaving out zoom 7
  // does not change their number.
  EXPECT_EQ(counted.written, 13);
  EXPECT_EQ(counted.notInCache, 4);
  EXPECT_TRUE(Beside().isEmpty()) << "counting makes no file";

  const MBTilesResult written = ExportMBTiles(job);
  ASSERT_EQ(written.outcome, MBTilesOutcome::Written) << written.problem.toStdString();
  EXPECT_EQ(written.written, counted.written);
  EXPECT_EQ(written.notInCache, counted.notInCache);
  for (const auto& [key, data] : MBTilesFile(file).Tiles()) EXPECT_NE(std::get<0>(key), 7);
}

// A tile of one colour in the picture format of the path's extension, well
// over UsableTileBytes.
void WritePicture(const QString& path, QRgb fill) {
  if (!path.endsWith(QLatin1String(".jpg"))) return support::WriteTile(path, fill);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  QImage image(256, 256, QImage::Format_RGB888);
  image.fill(fill);
  for (int y = 240; y < 256; ++y)
    for (int x = 0; x < 256; ++x) image.setPixel(x, y, qRgb((x * 37 + y) & 255, (x * y) & 255, (y * 11) & 255));
  ASSERT_TRUE(image.save(path, "JPEG", 90)) << path.toStdString();
}

// The tiles under top at each of the zooms, top's own included.
std::vector<TileKey> Under(const TileKey& top, std::initializer_list<int> zooms) {
  std::vector<TileKey> tiles;
  for (const int zoom : zooms) {
    const int side = 1 << (zoom - top.zoom);
    for (int column = top.column * side; column < (top.column + 1) * side; ++column)
      for (int row = top.row * side; row < (top.row + 1) * side; ++row) tiles.emplace_back(zoom, column, row);
  }
  return tiles;
}

std::vector<TileKey> Plus(std::vector<TileKey> tiles, const std::vector<TileKey>& more) {
  tiles.insert(tiles.end(), more.begin(), more.end());
  return tiles;
}

TEST_F(Export, MetadataAsMBTilesHasIt) {
  const struct {
    int layer;
    std::vector<TileKey> area;
    int minZoom, maxZoom;
    std::vector<TileKey> cached;  // besides CacheArea's tiles of the standard map
    int minzoom, maxzoom;
    QString zooms, bounds, center, format, attribution, notice;
  } rows[] = {
      {kStd, {{6, 56, 24}}, 6, 8, {}, 6, 8, "6 to 8", "135.000000,36.597889,140.625000,40.979898",
       "137.812500,38.788894,6", "png", kGsiCredit,
       QStringLiteral(". この地図は自分で使うためのものです。複製を他の人に渡すには、測量法に基づく国土地理院の承認が"
                      "必要になることがあります。 This map is for your own use; handing copies of it to others may "
                      "need the approval of GSI (the Geospatial Information Authority of Japan) under the Survey Act "
                      "(測量法).")},
      // Several tiles' bounds take in all of them; the middle of the bounds
      // has no tile at 7, so the center is on the one nearest to it; zoom 8
      // holds none.
      {kPhoto, {{6, 56, 24}, {7, 116, 50}}, 7, 9, {{7, 112, 48}, {7, 116, 50}, {9, 464, 200}}, 7, 9, "7, 9",
       "135.000000,34.307144,149.062500,40.979898", "147.656250,35.460670,7", "jpg", kGsiCredit, {}},
      // The whole world, to Web Mercator's limits, though zoom 5 holds
      // nothing; a credit of two lines on one.
      {kTopo, {{0, 0, 0}}, 4, 5, {{4, 0, 0}, {4, 15, 15}, {4, 8, 8}}, 4, 4, "4",
       "-180.000000,-85.051129,180.000000,85.051129", "0.000000,0.000000,4", "png",
       QStringLiteral("© OpenTopoMap (CC-BY-SA), © OpenStreetMap contributors"), {}},
  };
  CacheArea();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format.toStdString() + " " + row.bounds.toStdString());
    for (const TileKey& tile : row.cached) WritePicture(PathOf(tile, row.layer), qRgb(200, 100, 50));
    MBTilesExport job = Job(row.area, row.minZoom, row.maxZoom, row.layer);
    job.force = true;
    ASSERT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
    const QString name = LayerNames().value(row.layer);
    const std::map<QString, QString> expected = {
        {"name", name},
        {"format", row.format},
        {"bounds", row.bounds},
        {"center", row.center},
        {"minzoom", QString::number(row.minzoom)},
        {"maxzoom", QString::number(row.maxzoom)},
        {"attribution", row.attribution},
        {"type", "baselayer"},
        {"version", "1"},
        {"description", QStringLiteral("%1, zoom %2, from the tile cache of tileviewer%3").arg(name, row.zooms, row.notice)},
    };
    const MBTilesFile read(file);
    EXPECT_EQ(read.Metadata(), expected);
    EXPECT_EQ(read.Value("SELECT count(*) FROM metadata"), "10") << "one row a name";
  }
}

// Exports whose metadata must come from the tiles written, not from the
// zooms and the area asked for: each is read back through SQLite and
// through our reader, and rendered by GDAL.
struct WrittenCase {
  const char* what;
  int layer;
  std::vector<TileKey> area;
  int minZoom, maxZoom;          // asked
  std::vector<TileKey> cached;   // all of them in the area
  int minzoom, maxzoom;          // in the file
  const char* bounds;
  const char* center;
  const char* zooms;             // as the description says them
  int width, height;             // GDAL's full resolution, at maxzoom over bounds
  double covered;                // the share of it that has tiles
};

void PrintTo(const WrittenCase& row, std::ostream* out) { *out << row.what; }

const WrittenCase kWrittenCases[] = {
    {"asked 6 to 11 of the area; the cache has 7 to 9 of a quarter of it", kStd, {{6, 56, 25}}, 6, 11,
     Under({7, 113, 50}, {7, 8, 9}), 7, 9, "137.812500,34.307144,140.625000,36.597889", "139.218750,35.452516,7",
     "7 to 9", 1024, 1024, 1.0},
    {"asked 10 to 16; the cache has 10 to 13, as the file that rendered blank", kStd, {{10, 909, 403}}, 10, 16,
     Under({10, 909, 403}, {10, 11, 12, 13}), 10, 13, "139.570313,35.460670,139.921875,35.746512",
     "139.746094,35.603591,10", "10 to 13", 2048, 2048, 1.0},
    // GDAL renders the deepest level over the bounds of all of them.
    {"levels 8 and 12 only, 12 in part", kStd, {{8, 227, 100}}, 8, 12,
     Plus({{8, 227, 100}}, {{12, 3632, 1600}, {12, 3633, 1600}, {12, 3632, 1601}, {12, 3633, 1601}}), 8, 12,
     "139.218750,35.460670,140.625000,36.597889", "139.921875,36.029280,8", "8, 12", 4096, 4096, 4.0 / 256},
    {"levels 7 and 9 only, both whole", kStd, {{7, 113, 50}}, 7, 9, Under({7, 113, 50}, {7, 9}), 7, 9,
     "137.812500,34.307144,140.625000,36.597889", "139.218750,35.452516,7", "7, 9", 1024, 1024, 1.0},
    // The middle of the bounds lies in the tile missing: the center is on
    // the nearest one.
    {"a single level, three tiles of a row of four", kStd, {{7, 113, 50}}, 7, 9,
     {{9, 452, 200}, {9, 453, 200}, {9, 455, 200}}, 9, 9, "137.812500,36.031332,140.625000,36.597889",
     "138.867188,36.315125,9", "9", 1024, 256, 0.75},
    {"a box of one tile", kStd, {{9, 453, 201}}, 9, 9, {{9, 453, 201}}, 9, 9,
     "138.515625,35.460670,139.218750,36.031332", "138.867188,35.746001,9", "9", 256, 256, 1.0},
    {"photo tiles, JPEG", kPhoto, {{7, 113, 50}}, 7, 12, Under({7, 113, 50}, {7, 8}), 7, 8,
     "137.812500,34.307144,140.625000,36.597889", "139.218750,35.452516,7", "7 to 8", 512, 512, 1.0},
};

// Numbers of a "a,b,c" text.
std::vector<double> NumbersOf(const QString& text) {
  std::vector<double> numbers;
  for (const QString& part : text.split(u',')) numbers.push_back(part.toDouble());
  return numbers;
}

// The tile at a point, by the Web-Mercator formulas.
TileKey TileAt(double longitude, double latitude, int zoom) {
  const double side = std::ldexp(1.0, zoom);
  const double radians = latitude * M_PI / 180.0;
  return TileKey(zoom, static_cast<int>(std::floor((longitude + 180.0) / 360.0 * side)),
                 static_cast<int>(std::floor((1.0 - std::asinh(std::tan(radians)) / M_PI) / 2.0 * side)));
}

class WrittenMetadata : public Export, public ::testing::WithParamInterface<WrittenCase> {
 public:
  // The case's tiles cached and exported; false when that failed.
  bool Exported() {
    const WrittenCase& row = GetParam();
    for (const TileKey& tile : row.cached) WritePicture(PathOf(tile, row.layer), support::TileColour(tile.column, tile.row));
    const MBTilesResult result = ExportMBTiles(Job(row.area, row.minZoom, row.maxZoom, row.layer));
    EXPECT_EQ(result.outcome, MBTilesOutcome::Written) << result.problem.toStdString();
    EXPECT_EQ(result.written, static_cast<std::int64_t>(row.cached.size()));
    return result.outcome == MBTilesOutcome::Written;
  }
};

TEST_P(WrittenMetadata, TellsTheZoomsAndTheBoundsOfTheTilesWritten) {
  const WrittenCase& row = GetParam();
  ASSERT_TRUE(Exported());
  std::map<QString, QString> metadata = MBTilesFile(file).Metadata();
  EXPECT_EQ(metadata["minzoom"].toStdString(), std::to_string(row.minzoom));
  EXPECT_EQ(metadata["maxzoom"].toStdString(), std::to_string(row.maxzoom));
  EXPECT_EQ(metadata["bounds"].toStdString(), row.bounds);
  EXPECT_EQ(metadata["center"].toStdString(), row.center);
  EXPECT_TRUE(metadata["description"].startsWith(
      QStringLiteral("%1, zoom %2, ").arg(LayerNames().value(row.layer), QLatin1String(row.zooms))))
      << metadata["description"].toStdString();

  // Our own reader takes the same, and finds a tile at the center.
  QString problem;
  const auto reader = MBTilesReader::Open(file, problem);
  ASSERT_TRUE(reader) << problem.toStdString();
  EXPECT_EQ(reader->MinZoom(), row.minzoom);
  EXPECT_EQ(reader->MaxZoom(), row.maxzoom);
  const std::vector<double> bounds = NumbersOf(QString::fromLatin1(row.bounds));
  ASSERT_TRUE(reader->Bounds());
  EXPECT_NEAR(reader->Bounds()->west, bounds[0], 1e-9);
  EXPECT_NEAR(reader->Bounds()->south, bounds[1], 1e-9);
  EXPECT_NEAR(reader->Bounds()->east, bounds[2], 1e-9);
  EXPECT_NEAR(reader->Bounds()->north, bounds[3], 1e-9);
  const auto center = reader->Center();
  ASSERT_TRUE(center);
  EXPECT_EQ(center->zoom, row.minzoom);
  EXPECT_EQ(reader->Tile(TileAt(center->longitude, center->latitude, center->zoom)).outcome,
            MBTilesTileOutcome::Found);
}

// GDAL's tools, or empty.
QString Gdal(const char* tool) { return QStandardPaths::findExecutable(QString::fromLatin1(tool)); }

// A GDAL tool's run; GDAL keeps no .aux.xml of statistics beside the file.
support::ProgramRun RunGdal(const QString& tool, const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("GDAL_PAM_ENABLED"), QStringLiteral("NO"));
  process.setProcessEnvironment(environment);
  process.start(tool, arguments);
  return support::WaitForProgram(process, 120000);
}

// The share of a picture's pixels that show something: not transparent, or
// not black where it has no alpha.
double CoveredShare(const QImage& picture) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  const bool alpha = picture.hasAlphaChannel();
  std::int64_t covered = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x)
      covered += alpha ? qAlpha(line[x]) > 0 : (line[x] & 0xFFFFFF) != 0;
  }
  return image.isNull() ? 0.0 : double(covered) / (double(image.width()) * image.height());
}

TEST_P(WrittenMetadata, GdalRendersTheTilesWritten) {
  const QString translate = Gdal("gdal_translate");
  const QString info = Gdal("gdalinfo");
  if (translate.isEmpty() || info.isEmpty()) GTEST_SKIP() << "GDAL's tools are not installed (Debian's gdal-bin)";
  const WrittenCase& row = GetParam();
  ASSERT_TRUE(Exported());

  // Its statistics: some band is not all zero.
  const support::ProgramRun stats = RunGdal(info, {QStringLiteral("-stats"), file});
  ASSERT_EQ(stats.exitCode, 0) << stats.err.toStdString();
  EXPECT_TRUE(stats.out.contains(QStringLiteral("Size is %1, %2").arg(row.width).arg(row.height))) << stats.out.toStdString();
  double greatest = 0;
  const QRegularExpression maximum(QStringLiteral("Maximum=([0-9.]+)"));
  for (auto match = maximum.globalMatch(stats.out); match.hasNext();)
    greatest = std::max(greatest, match.next().captured(1).toDouble());
  EXPECT_GT(greatest, 0) << stats.out.toStdString();

  // Its default rendering, as a user's gdal_translate makes it.
  const QTemporaryDir rendered;
  const QString picture = rendered.filePath(QStringLiteral("rendered.png"));
  const support::ProgramRun translated =
      RunGdal(translate, {QStringLiteral("-q"), QStringLiteral("-of"), QStringLiteral("PNG"), file, picture});
  ASSERT_EQ(translated.exitCode, 0) << translated.err.toStdString();
  const QImage image(picture);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(row.width, row.height));
  EXPECT_NEAR(CoveredShare(image), row.covered, 0.01);
  EXPECT_EQ(Beside(), QStringList{QStringLiteral("area.mbtiles")}) << "GDAL left nothing beside the file";
}

INSTANTIATE_TEST_SUITE_P(Exports, WrittenMetadata, ::testing::ValuesIn(kWrittenCases));

TEST_F(Export, ARunOfNoTileIsRefusedAndLeavesNothing) {
  CacheArea();
  const struct {
    const char* what;
    std::vector<TileKey> area;
    int minZoom, maxZoom;
    const char* zooms;
  } rows[] = {
      {"nothing cached there", {{6, 60, 24}}, 6, 8, "6 to 8"},
      {"only files that are no usable tile", {{8, 226, 98}, {8, 227, 99}}, 8, 8, "8"},
      {"the area's tiles lie below the zooms asked", {{9, 448, 192}}, 6, 8, "6 to 8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const bool old : {false, true}) {
      QFile::remove(file);
      if (old) WriteBytes(file, "an old file");
      MBTilesExport job = Job(row.area, row.minZoom, row.maxZoom);
      job.force = old;
      const MBTilesResult result = ExportMBTiles(job);
      EXPECT_EQ(result.outcome, MBTilesOutcome::NoTile);
      EXPECT_EQ(result.written, 0);
      EXPECT_EQ(result.problem.toStdString(),
                QStringLiteral("the cache holds no tile of the std layer in the area at zoom %1; %2 is not written")
                    .arg(QLatin1String(row.zooms), file)
                    .toStdString());
      EXPECT_EQ(Beside(), old ? QStringList{QStringLiteral("area.mbtiles")} : QStringList());
      if (old) {
        EXPECT_EQ(ReadAll(file), "an old file");
      }
    }
  }

  // From the window: said in a box before a file is asked for.
  QFile::remove(file);
  support::MessageRecorder boxes;
  boxes.fileAnswer = file;
  EXPECT_EQ(ExportMarkedArea(nullptr, {layers[kStd], root, 6, {{6, 60, 24}}, {}}, false), AreaExportStep::Done);
  ASSERT_EQ(boxes.entries.size(), 1u) << boxes.Texts().join(u'|').toStdString();
  EXPECT_EQ(boxes.entries[0].kind, support::MessageRecorder::Kind::Information);
  EXPECT_EQ(boxes.entries[0].text.toStdString(), "書き出すタイルがキャッシュにありません。");
  EXPECT_EQ(Beside(), QStringList());
}

// GSI's maps are maps under the Survey Act; its photos and elevation, and
// the other servers' tiles, carry their credit alone.
TEST_F(Export, GsiMapsCarryTheSurveyActNotice) {
  const QString japanese = QStringLiteral(
      "この地図は自分で使うためのものです。複製を他の人に渡すには、測量法に基づく国土地理院の承認が必要になることがあります。");
  const struct {
    int layer;
    bool notice;
  } rows[] = {
      {kStd, true}, {kPale, true}, {kEnglish, true}, {kPhoto, false}, {kDemPng, false}, {kOsm, false}, {kTopo, false},
  };
  support::MessageRecorder boxes;
  for (const auto& row : rows) {
    const TileLayer& layer = layers[static_cast<size_t>(row.layer)];
    SCOPED_TRACE(FolderOf(layer).toStdString());
    WritePicture(PathOf({6, 56, 24}, row.layer), qRgb(50, 150, 250));
    MBTilesExport job = Job({{6, 56, 24}}, 6, 6, row.layer);
    job.force = true;
    ASSERT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
    const std::map<QString, QString> metadata = MBTilesFile(file).Metadata();
    EXPECT_EQ(metadata.at("description").contains(japanese), row.notice) << metadata.at("description").toStdString();
    EXPECT_EQ(metadata.at("description").contains(QStringLiteral("under the Survey Act (測量法)")), row.notice);
    EXPECT_EQ(metadata.at("attribution"), job.credit.text.split(u'\n').join(QStringLiteral(", ")));
    EXPECT_EQ(SurveyActNotice(layer).isEmpty(), !row.notice);
    EXPECT_EQ(SurveyActNoticeInEnglish(layer).isEmpty(), !row.notice);

    // The window's end box.
    boxes.entries.clear();
    boxes.fileAnswer = outFolder + QStringLiteral("/window.mbtiles");
    QFile::remove(boxes.fileAnswer);
    EXPECT_EQ(ExportMarkedArea(nullptr, {layer, root, 6, {{6, 56, 24}}, {}}, false), AreaExportStep::Done);
    ASSERT_FALSE(boxes.entries.empty());
    EXPECT_EQ(boxes.entries.back().kind, support::MessageRecorder::Kind::Information);
    const QString written = QStringLiteral("1 枚を %1 に書き出しました。").arg(QDir::toNativeSeparators(boxes.fileAnswer));
    EXPECT_EQ(boxes.entries.back().text.toStdString(),
              (row.notice ? written + u'\n' + japanese : written).toStdString());
  }
}

// The file size limit of the process, for one export: writes past it fail
// as on a full disk, with SIGXFSZ ignored.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so the object should live no longer than the one export
  // it is meant for.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    // The signal is ignored before the limit is set: by default SIGXFSZ ends the process, while an
    // ignored one lets the write return an error.
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers only the soft limit. The hard one keeps its old value, since without it a process
    // that is not root could not raise the limit again in the destructor.
    const rlimit limited{bytes, m_old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undoes the two steps in reverse, so the signal's default action does not come back while the
  // low limit still stands.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_handler);
  }

 private:
  rlimit m_old{};
  void (*m_handler)(int) = nullptr;
};

TEST_F(Export, LeavesNoPartFileAndTheOldFileAsItWas) {
  CacheArea();
  const QByteArray old("an old file");
  const struct {
    const char* what;
    // Takes the fixture as an argument, so the lambdas in the table need no capture.
    std::function<MBTilesResult(Export&)> run;
    MBTilesOutcome outcome;
  } rows[] = {
      {"written over the old file",
       [](Export& test) {
         MBTilesExport job = test.Job();
         job.force = true;
         return ExportMBTiles(job);
       },
       MBTilesOutcome::Written},
      {"stopped at the fifth tile",
       [](Export& test) {
         MBTilesExport job = test.Job();
         job.force = true;
         // The callback is asked while tiles are written, and a false answer stops the export;
         // here it turns false once five are written.
         return ExportMBTiles(job, [](const MBTilesProgress& progress) { return progress.written < 5; });
       },
       MBTilesOutcome::Stopped},
      {"the disk full half-way",
       [](Export& test) {
         MBTilesExport job = test.Job();
         job.force = true;
         // Lives until the lambda returns, so the limit covers the whole export and is lifted
         // before the test reads the files.
         const FileSizeLimit limit(64 * 1024);
         return ExportMBTiles(job);
       },
       MBTilesOutcome::Failed},
      {"a folder in the file's place, found only at the rename",
       [](Export& test) {
         MBTilesExport job = test.Job();
         job.file = test.outFolder + QStringLiteral("/folder");
         job.force = true;
         return ExportMBTiles(job);
       },
       MBTilesOutcome::Failed},
      {"a folder that is not there",
       [](Export& test) {
         MBTilesExport job = test.Job();
         job.file = test.outFolder + QStringLiteral("/missing/area.mbtiles");
         return ExportMBTiles(job);
       },
       MBTilesOutcome::Failed},
  };
  // The folder holds an entry of its own, so it cannot be cleared away as an empty folder to make
  // room for the file.
  ASSERT_TRUE(QDir().mkpath(outFolder + QStringLiteral("/folder/inside")));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Written afresh for each case, because the first one replaces it with a real export.
    WriteBytes(file, old);
    const MBTilesResult result = row.run(*this);
    EXPECT_EQ(result.outcome, row.outcome) << result.problem.toStdString();
    // The same list for every outcome: the file and the folder that were there before, and no part
    // file.
    EXPECT_EQ(Beside(), (QStringList{"area.mbtiles", "folder"}));
    if (row.outcome == MBTilesOutcome::Written) {
      EXPECT_EQ(MBTilesFile(file).Tiles().size(), 17u);
    } else {
      EXPECT_EQ(ReadAll(file), old);
    }
    if (row.outcome == MBTilesOutcome::Failed) {
      // All three failing paths lie below outFolder, so one beginning fits them. The reason after
      // the path differs and is not compared.
      EXPECT_TRUE(result.problem.startsWith(QStringLiteral("cannot write ") + outFolder)) << result.problem.toStdString();
    }
  }
}

// A kill at a step of an export: the child's process ends there, as by
// SIGKILL, its part file left behind for the next export to remove. A held
// export waits at its part file until the test lets it go on.
std::optional<MBTilesStep> g_dieAt;
int g_heldSays = -1;   // written to once the part file is made
int g_heldWaits = -1;  // read until closed

void AtStep(MBTilesStep step) {
  if (g_dieAt && step == *g_dieAt) _exit(0);
  if (step == MBTilesStep::PartMade && g_heldSays >= 0) {
    char c = 'm';
    (void)!::write(g_heldSays, &c, 1);
    while (::read(g_heldWaits, &c, 1) > 0) {}
  }
}

struct StepHooked {
  StepHooked() { SetMBTilesStepHook(AtStep); }
  ~StepHooked() { SetMBTilesStepHook(nullptr); }
  StepHooked(const StepHooked&) = delete;
  StepHooked& operator=(const StepHooked&) = delete;
};

QStringList PartFilesOf(const QStringList& names, const QString& file) {
  return names.filter(QRegularExpression("^" + QRegularExpression::escape(file) + R"(\.part-)"));
}

TEST_F(Export, AKillAtAnyStepLeavesAPartFileTheNextExportRemoves) {
  CacheArea();
  const QByteArray old("an old file");
  const QString ownTag = QString::fromLatin1(platform::OwnerTag());
  // Ours but of a live owner, or not ours at all: all stay.
  const QStringList kept = {"live.mbtiles.part-" + ownTag + "-abc123", "legacy.mbtiles.part-abc123",
                            "notes.part-12-x", ".part-" + ownTag.section(u'-', 0, 0) + "-abc123",
                            "area.mbtiles.part-" + ownTag + "-abc123.bak"};
  for (const QString& name : kept) WriteBytes(outFolder + u'/' + name, "keep");
  const struct {
    const char* what;
    std::optional<MBTilesStep> step;  // none: during the writes, at the fifth tile
  } rows[] = {
      {"just after the part file is made", MBTilesStep::PartMade},
      {"during the writes", std::nullopt},
      {"just before the rename", MBTilesStep::Rename},
  };
  const StepHooked hooked;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBytes(file, old);
    g_dieAt = row.step;
    const pid_t child = fork();
    if (child == 0) {
      MBTilesExport job = Job();
      job.force = true;
      ExportMBTiles(job, [](const MBTilesProgress& progress) {
        if (progress.written >= 5 && !g_dieAt) _exit(0);
        return true;
      });
      _exit(1);  // not reached when the kill ends the process
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    g_dieAt.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const QStringList left = PartFilesOf(Beside(), "area.mbtiles").filter(QStringLiteral(".part-%1-").arg(child));
    ASSERT_EQ(left.size(), 1) << Beside().join(u' ').toStdString();
    EXPECT_EQ(ReadAll(file), old);

    // The next export into the folder, and the start's sweep likewise, removes it.
    if (row.step == MBTilesStep::Rename) {
      EXPECT_EQ(RemoveStalePartFiles(outFolder), 1);
    } else {
      MBTilesExport job = Job();
      job.force = true;
      EXPECT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
      EXPECT_EQ(MBTilesFile(file).Tiles().size(), 17u);
    }
    QStringList expected = kept + QStringList{"area.mbtiles"};
    expected.sort();
    EXPECT_EQ(Beside(), expected);
  }
}

// A part file goes only when its name is exactly ours and its owner has
// ended: a pid is soon given to another process, so the start and the boot
// tell the owner.
TEST_F(Export, APartFileGoesOnlyWhenItsOwnerHasEnded) {
  const QStringList own = QString::fromLatin1(platform::OwnerTag()).split(u'-');
  ASSERT_EQ(own.size(), 3) << "pid, start, boot";
  const qulonglong start = own[1].toULongLong();
  QString otherBoot = own[2];
  otherBoot[0] = otherBoot[0] == u'0' ? u'1' : u'0';
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const QString ended = QStringLiteral("%1-%2-%3").arg(child).arg(start).arg(own[2]);
  const struct {
    QString name;
    bool removed;
    const char* guards;
  } rows[] = {
      {"a.mbtiles.part-" + own.join(u'-') + "-abc123", false, "this process's own"},
      {"b.mbtiles.part-" + ended + "-abc123", true, "an ended process"},
      {QStringLiteral("c.mbtiles.part-%1-%2-%3-abc123").arg(getpid()).arg(start + 1).arg(own[2]), true,
       "this pid, another start"},
      {QStringLiteral("d.mbtiles.part-%1-%2-%3-abc123").arg(getpid()).arg(start).arg(otherBoot), true,
       "this pid and start, another boot"},
      {QStringLiteral("e.mbtiles.part-%1-abc123").arg(child), false, "a pid alone is no owner of ours"},
      {QStringLiteral("f.mbtiles.part-%1-%2-abc123").arg(child).arg(start), false, "nor without the boot"},
      {"g.mbtiles.part-" + ended + "-ABC123", false, "not the letters we use"},
      {"h.mbtiles.part-" + ended + "-abc1234", false, "seven of them"},
      {"i.mbtiles.part-" + ended + "-abc123-journal", false, "something after"},
      {".part-" + ended + "-abc123", false, "no file it was for"},
      {"j.part-x.mbtiles.part-" + ended + "-abc123", true, "the last .part- counts"},
      {"k.mbtiles.tmp-" + ended + "-abc123", false, "another infix"},
  };
  int removed = 0;
  for (const auto& row : rows) {
    WriteBytes(outFolder + u'/' + row.name, "part");
    removed += row.removed;
  }
  const QString folderNamed = "l.mbtiles.part-" + ended + "-abc123";
  ASSERT_TRUE(QDir().mkpath(outFolder + u'/' + folderNamed));
  EXPECT_EQ(RemoveStalePartFiles(outFolder), removed);
  for (const auto& row : rows) EXPECT_EQ(QFileInfo::exists(outFolder + u'/' + row.name), !row.removed) << row.guards;
  EXPECT_TRUE(QFileInfo(outFolder + u'/' + folderNamed).isDir()) << "a folder is never removed";
  EXPECT_EQ(RemoveStalePartFiles(outFolder + QStringLiteral("/none")), 0);
}

// Two runs exporting into one folder at once: neither takes the other's file.
TEST_F(Export, AnExportRunningMeanwhileKeepsItsPartFile) {
  CacheArea();
  int says[2];
  int waits[2];
  ASSERT_EQ(::pipe(says), 0);
  ASSERT_EQ(::pipe(waits), 0);
  const pid_t child = fork();
  if (child == 0) {
    ::close(says[0]);
    ::close(waits[1]);
    g_heldSays = says[1];
    g_heldWaits = waits[0];
    SetMBTilesStepHook(AtStep);
    MBTilesExport job = Job();
    job.file = outFolder + QStringLiteral("/held.mbtiles");
    _exit(ExportMBTiles(job).outcome == MBTilesOutcome::Written ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(says[1]);
  ::close(waits[0]);
  char c = 0;
  ASSERT_EQ(::read(says[0], &c, 1), 1) << "the held export made no part file";
  ASSERT_EQ(PartFilesOf(Beside(), "held.mbtiles").size(), 1);

  EXPECT_EQ(ExportMBTiles(Job()).outcome, MBTilesOutcome::Written);
  EXPECT_EQ(RemoveStalePartFiles(outFolder), 0);
  EXPECT_EQ(PartFilesOf(Beside(), "held.mbtiles").size(), 1) << "another run's part file went";

  ::close(waits[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ::close(says[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Beside(), (QStringList{"area.mbtiles", "held.mbtiles"}));
}

TEST_F(Export, AFileThereIsReplacedOnlyWithForce) {
  CacheArea();
  WriteBytes(file, "an old file");
  const MBTilesResult refused = ExportMBTiles(Job());
  EXPECT_EQ(refused.outcome, MBTilesOutcome::Failed);
  EXPECT_EQ(refused.problem, file + QStringLiteral(" exists already"));
  EXPECT_TRUE(refused.fileThere);
  EXPECT_EQ(ExportProblem(refused), file + QStringLiteral(" exists already; add --force to replace it"));
  EXPECT_EQ(ReadAll(file), "an old file");

  MBTilesExport job = Job();
  job.force = true;
  ASSERT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
  EXPECT_EQ(MBTilesFile(file).Value("PRAGMA application_id"), "1297105496");
  EXPECT_EQ(Beside(), QStringList{QStringLiteral("area.mbtiles")});
}

TEST_F(Export, RefusesBeforeAnythingIsMade) {
  // With the cache filled and the rest of the job valid, the one change in each case is what
  // causes the refusal.
  CacheArea();
  const struct {
    const char* what;
    // Spoils a valid job in a single way, with the fixture passed in for its layer table.
    std::function<void(Export&, MBTilesExport&)> change;
    QString problem;
  } rows[] = {
      {"vector tiles", [](Export& test, MBTilesExport& job) { job.layer = test.layers[kBvmap]; },
       "the bvmap layer's tiles (.pbf) are no pictures; an MBTiles file holds PNG or JPEG tiles"},
      {"elevation as text", [](Export& test, MBTilesExport& job) { job.layer = test.layers[kDem]; },
       "the dem layer's tiles (.txt) are no pictures; an MBTiles file holds PNG or JPEG tiles"},
      {"no area", [](Export&, MBTilesExport& job) { job.area.clear(); }, "no area to write to %1"},
      {"a tile outside the world", [](Export&, MBTilesExport& job) { job.area.emplace_back(6, 64, 0); },
       "tile 6/64/0 is outside the world"},
      {"zooms upside down",
       [](Export&, MBTilesExport& job) {
         job.minZoom = 8;
         job.maxZoom = 7;
       },
       "no zoom from 8 to 7: zooms run from 0 to 30"},
      {"zooms past 30", [](Export&, MBTilesExport& job) { job.maxZoom = 31; },
       "no zoom from 6 to 31: zooms run from 0 to 30"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MBTilesExport job = Job();
    row.change(*this, job);
    const MBTilesResult result = ExportMBTiles(job);
    EXPECT_EQ(result.outcome, MBTilesOutcome::Failed);
    // Only one of the messages names the file. arg is called just for that one, since Qt warns
    // when a text has no placeholder.
    EXPECT_EQ(result.problem, row.problem.contains(u'%') ? row.problem.arg(file) : row.problem);
    // A refused job leaves the folder empty, so the checks have to come before the part file is
    // created.
    EXPECT_EQ(Beside(), QStringList());
  }
}

TEST_F(Export, GdalReadsTheFile) {
  // Looks the program up in PATH; without it the test is skipped and not failed.
  const QString gdalinfo = QStandardPaths::findExecutable(QStringLiteral("gdalinfo"));
  if (gdalinfo.isEmpty()) GTEST_SKIP() << "gdalinfo is not installed (Debian's gdal-bin)";
  // 7/113/50 whole from 7 to 9: 1024 pixels a side at 9, two overviews.
  const TileKey top(7, 113, 50);
  // Caches the tile with everything below it, 1 + 4 + 16 tiles. At zoom 9 that is 4 by 4 tiles of
  // 256 pixels, so 1024 a side; zooms 8 and 7 become the overviews of 512 and 256.
  for (int zoom = 7; zoom <= 9; ++zoom) {
    const int side = 1 << (zoom - 7);
    for (int column = top.column * side; column < (top.column + 1) * side; ++column)
      for (int row = top.row * side; row < (top.row + 1) * side; ++row)
        support::WriteTile(PathOf({zoom, column, row}), support::TileColour(column, row));
  }
  ASSERT_EQ(ExportMBTiles(Job({top}, 7, 9)).outcome, MBTilesOutcome::Written);

  QProcess process;
  process.start(gdalinfo, {file});
  // Waits for up to a minute. A program that could not be started also gives false here.
  ASSERT_TRUE(process.waitForFinished(60000));
  const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
  const QString err = QString::fromLocal8Bit(process.readAllStandardError());
  EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("Driver: MBTiles/MBTiles"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("Size is 1024, 1024"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("Overviews: 512x512, 256x256"))) << out.toStdString();
  // GDAL writes its warnings to stderr, so a file it can read but complains about fails as well.
  EXPECT_EQ(err, QString());
}

// ---- the command line

TEST(ExportCommandLine, ReadsTheOptions) {
  const QStringList good = {"--export-mbtiles", "a.mbtiles", "--layer", "std", "--zoom", "5-7", "--area",
                            "5/28/12,6/56/24"};
  const CommandLine parsed = ParseCommandLine(good + QStringList{"--force"});
  ASSERT_EQ(parsed.action, CommandLine::Action::ExportMBTiles) << parsed.error.toStdString();
  EXPECT_EQ(parsed.exportMBTiles.file, "a.mbtiles");
  EXPECT_EQ(parsed.exportMBTiles.folder, "std");
  EXPECT_EQ(parsed.exportMBTiles.minZoom, 5);
  EXPECT_EQ(parsed.exportMBTiles.maxZoom, 7);
  EXPECT_EQ(parsed.exportMBTiles.area, (std::vector<TileKey>{{5, 28, 12}, {6, 56, 24}}));
  EXPECT_TRUE(parsed.exportMBTiles.force);
  EXPECT_FALSE(ParseCommandLine(good).exportMBTiles.force);
  EXPECT_EQ(ParseCommandLine(QStringList{"--help"} + good).action, CommandLine::Action::Help);

  const auto with = [&good](int index, const QString& value) {
    QStringList arguments = good;
    arguments[index] = value;
    return arguments;
  };
  const struct {
    QStringList arguments;
    QString error;
  } wrong[] = {
      {{"--layer", "std"}, "--layer is only for --export-mbtiles"},
      {good.mid(0, 6), "--export-mbtiles needs --area or --bbox"},
      {with(1, "--layer"), "--export-mbtiles needs FILE"},
      {good.mid(0, 7), "--area needs Z/X/Y"},
      {with(5, "5"), "--zoom 5 is not MIN-MAX"},
      {with(5, "5-"), "--zoom 5- is not MIN-MAX"},
      {with(5, "-5-7"), "--zoom -5-7 is not MIN-MAX"},
      {with(5, "5-99999999999"), "--zoom 5-99999999999 is not MIN-MAX"},  // past an int
      {with(5, "7-5"), "--zoom 7-5 goes from high to low"},
      {with(5, "5-31"), "--zoom 5-31 goes past zoom 30"},
      {with(7, "5/28"), "--area: \"5/28\" is not a tile Z/X/Y"},
      {with(7, "5/28/12,"), "--area: \"\" is not a tile Z/X/Y"},
      {with(7, "5/28/+1"), "--area: \"5/28/+1\" is not a tile Z/X/Y"},
      {with(7, "31/0/0"), "--area: tile 31/0/0 is outside the world"},
      {with(7, "5/32/0"), "--area: tile 5/32/0 is outside the world"},
      {good + QStringList{"--zoom", "5-7"}, "--zoom is given twice"},
      {good + QStringList{"--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const auto& row : wrong) {
    const CommandLine command = ParseCommandLine(row.arguments);
    EXPECT_EQ(command.action, CommandLine::Action::Error) << row.arguments.join(' ').toStdString();
    EXPECT_EQ(command.error, row.error) << row.arguments.join(' ').toStdString();
  }
}

// --bbox WEST,SOUTH,EAST,NORTH: the tiles at MIN whose inside the box's
// inside meets, four that make one above given as that one.
TEST(ExportCommandLine, ReadsABoxAsTheTilesItTouches) {
  const auto parse = [](const QString& box, const QString& zoom) {
    return ParseCommandLine({"--export-mbtiles", "a.mbtiles", "--layer", "std", "--zoom", zoom, "--bbox", box});
  };
  const struct {
    const char* what;
    const char* box;
    const char* zoom;
    std::vector<TileKey> tiles;
  } good[] = {
      {"a box inside one tile", "139.70,35.65,139.75,35.70", "10-12", {{10, 909, 403}}},
      {"across two columns and three rows", "139.7,35.6,139.8,35.7", "12-14",
       {{12, 3637, 1612}, {12, 3637, 1613}, {12, 3637, 1614}, {12, 3638, 1612}, {12, 3638, 1613}, {12, 3638, 1614}}},
      // The four tiles of 7/113/50: given as it, which holds them from 8 on.
      {"the four tiles under one", "139.0,35.0,140.5,36.5", "8-10", {{7, 113, 50}}},
      // Longitudes on the edges of 6/56/24: no column beyond is touched.
      {"edges on tile edges", "135,37,140.625,40.9", "7-8", {{6, 56, 24}}},
      {"the whole world", "-180,-90,180,90", "5-6", {{0, 0, 0}}},
      {"blanks, signs and bare points", " -0.5, -.5 ,+0.5,0.5", "5-5",
       {{5, 15, 15}, {5, 15, 16}, {5, 16, 15}, {5, 16, 16}}},
      {"up to the pole: to the map's northern edge", "139,80,140,90", "5-5",
       {{5, 28, 0}, {5, 28, 1}, {5, 28, 2}, {5, 28, 3}}},
      {"the east edge at 180", "179.5,0,180,1", "3-4", {{3, 7, 3}}},
  };
  for (const auto& row : good) {
    SCOPED_TRACE(row.what);
    const CommandLine command = parse(QString::fromUtf8(row.box), QString::fromLatin1(row.zoom));
    ASSERT_EQ(command.action, CommandLine::Action::ExportMBTiles) << command.error.toStdString();
    EXPECT_EQ(command.exportMBTiles.area, row.tiles);
  }

  // Japan at 16: 5826 x 5736 tiles, as the tiles along its edges.
  const CommandLine japan = parse(QStringLiteral("122,20,154,46"), QStringLiteral("16-16"));
  ASSERT_EQ(japan.action, CommandLine::Action::ExportMBTiles) << japan.error.toStdString();
  EXPECT_EQ(AreaTileCount(japan.exportMBTiles.area, 16, 16), std::int64_t{5826} * 5736);
  EXPECT_LT(japan.exportMBTiles.area.size(), 50000u);
  // A thin strip along the whole world at 30 would be a billion tiles.
  const CommandLine strip = parse(QStringLiteral("-180,0,180,0.0000001"), QStringLiteral("30-30"));
  EXPECT_EQ(strip.action, CommandLine::Action::Error);
  EXPECT_EQ(strip.error.toStdString(), "--bbox: at zoom 30 the box is more than 1000000 tiles to list; give a lower MIN");

  const struct {
    const char* box;
    const char* error;
  } bad[] = {
      {"1,2,3", "--bbox 1,2,3 is not WEST,SOUTH,EAST,NORTH"},
      {"1,2,3,4,5", "--bbox 1,2,3,4,5 is not WEST,SOUTH,EAST,NORTH"},
      {"a,2,3,4", "--bbox: WEST \"a\" is not a number of degrees"},
      {"139,35,140,nan", "--bbox: NORTH \"nan\" is not a number of degrees"},
      {"-inf,35,140,36", "--bbox: WEST \"-inf\" is not a number of degrees"},
      {"1e2,35,140,36", "--bbox: WEST \"1e2\" is not a number of degrees"},
      {"139,35,,36", "--bbox: EAST \"\" is not a number of degrees"},
      {"139,35,1.4.0,36", "--bbox: EAST \"1.4.0\" is not a number of degrees"},
      {"0x10,35,140,36", "--bbox: WEST \"0x10\" is not a number of degrees"},
      {"181,0,182,1", "--bbox: WEST 181 is outside -180 to 180"},
      {"0,-91,1,0", "--bbox: SOUTH -91 is outside -90 to 90"},
      // Past the double range: no finite number.
      {"139,35,140,1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000",
       nullptr},
      {"140,35,139,36", "--bbox: WEST 140 is not west of EAST 139 (a box across 180° is two exports)"},
      {"139,35,139,36", "--bbox: WEST 139 is not west of EAST 139 (a box across 180° is two exports)"},
      {"139,36,140,35", "--bbox: SOUTH 36 is not south of NORTH 35"},
      {"0,86,1,89", "--bbox: the box lies beyond 85.0511° north or south, where the map ends"},
      {"0,-90,1,-85.06", "--bbox: the box lies beyond 85.0511° north or south, where the map ends"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.box);
    const CommandLine command = parse(QString::fromUtf8(row.box), QStringLiteral("5-7"));
    EXPECT_EQ(command.action, CommandLine::Action::Error);
    if (row.error) {
      EXPECT_EQ(command.error.toStdString(), row.error);
    } else {
      EXPECT_TRUE(command.error.startsWith(QStringLiteral("--bbox: NORTH 1000"))) << command.error.toStdString();
      EXPECT_TRUE(command.error.endsWith(QStringLiteral(" is outside -90 to 90"))) << command.error.toStdString();
    }
  }

  // Exactly one of --area and --bbox.
  const CommandLine both = ParseCommandLine(
      {"--export-mbtiles", "a.mbtiles", "--layer", "std", "--zoom", "5-7", "--area", "5/28/12", "--bbox", "139,35,140,36"});
  EXPECT_EQ(both.action, CommandLine::Action::Error);
  EXPECT_EQ(both.error.toStdString(), "--area and --bbox both give the area; give one");
  const CommandLine none = ParseCommandLine({"--export-mbtiles", "a.mbtiles", "--layer", "std", "--bbox"});
  EXPECT_EQ(none.error.toStdString(), "--bbox needs WEST,SOUTH,EAST,NORTH");
  EXPECT_EQ(ParseCommandLine({"--bbox", "139,35,140,36"}).error.toStdString(), "--bbox is only for --export-mbtiles");
}

// Starts the built program, whose path the build supplies as a macro. Relative paths among the
// arguments are resolved against workingFolder.
support::ProgramRun RunProgram(const QString& workingFolder, const QStringList& arguments) {
  return support::RunProgram(QStringLiteral(TILEVIEWER_PROGRAM), arguments, workingFolder);
}

// The test build's program is a portable one: its cache is ./Maps of the
// working folder, where the fixture's tree lies.
TEST_F(Export, TheCommandLineWritesWithoutADisplay) {
  CacheArea();
  const auto exportOf = [](const QString& layer, const QString& zoom, const QString& area, const QString& to) {
    return QStringList{"--export-mbtiles", to, "--layer", layer, "--zoom", zoom, "--area", area};
  };
  const QString out = QStringLiteral("out/area.mbtiles");
  const QString notice = QStringLiteral(
      "This map is for your own use; handing copies of it to others may need the approval of GSI (the Geospatial "
      "Information Authority of Japan) under the Survey Act (測量法).\n");
  const QString written = QStringLiteral("17 tiles written, 4 not in the cache\n") + notice;
  WritePicture(PathOf({6, 56, 24}, kPhoto), qRgb(90, 120, 60));
  const struct {
    const char* what;
    QStringList arguments;
    int exitCode;
    QString out;        // all of stdout
    QString firstLine;  // of stderr; the usage follows exactly when the exit code is 2
  } rows[] = {
      {"a good run", exportOf("std", "6-8", "6/56/24", out), 0, written, {}},
      {"the file is there now", exportOf("std", "6-8", "6/56/24", out), 1, {},
       "tileviewer: out/area.mbtiles exists already; add --force to replace it"},
      {"replaced with --force", exportOf("std", "6-8", "6/56/24", out) << "--force", 0, written, {}},
      {"the area as a box", exportOf("std", "6-8", "6/56/24", out).mid(0, 6) << "--bbox" << "135,37,140.625,40.9" << "--force",
       0, written, {}},
      {"a box of no number", exportOf("std", "6-8", "6/56/24", out).mid(0, 6) << "--bbox" << "135,37,140.625,nan",
       2, {}, "tileviewer: --bbox: NORTH \"nan\" is not a number of degrees"},
      // Photo tiles carry their credit alone.
      {"the photo layer", exportOf("Jpg", "6-8", "6/56/24", "photo.mbtiles"), 0,
       "1 tiles written, 20 not in the cache\n", {}},
      {"no tile of the area in the cache", exportOf("std", "6-8", "6/60/24", "out/none.mbtiles"), 1, {},
       "tileviewer: the cache holds no tile of the std layer in the area at zoom 6 to 8; out/none.mbtiles is not "
       "written"},
      {"a bad zoom", exportOf("std", "8-6", "6/56/24", out), 2, {}, "tileviewer: --zoom 8-6 goes from high to low"},
      {"a zoom the layer has not", exportOf("english", "6-12", "6/56/24", out), 2, {},
       "tileviewer: --zoom 6-12 is outside the english layer's zooms 5-11"},
      {"an unknown layer", exportOf("nosuch", "6-8", "6/56/24", out), 2, {},
       "tileviewer: --layer nosuch is no layer's folder; the layers are std, pale, english, blank, Jpg, dem_png, "
       "osm_png, osmtopo"},
      {"a tile outside the world", exportOf("std", "6-8", "6/64/0", out), 2, {},
       "tileviewer: --area: tile 6/64/0 is outside the world"},
      {"a layer of no pictures", exportOf("dem", "6-8", "6/56/24", out) << "--force", 1, {},
       "tileviewer: the dem layer's tiles (.txt) are no pictures; an MBTiles file holds PNG or JPEG tiles"},
      {"a folder that is not there", exportOf("std", "6-8", "6/56/24", "missing/area.mbtiles"), 1, {},
       "tileviewer: cannot write missing/area.mbtiles: No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const support::ProgramRun run = RunProgram(dir.path(), row.arguments);
    EXPECT_EQ(run.exitCode, row.exitCode);
    EXPECT_EQ(run.out.toStdString(), row.out.toStdString());
    EXPECT_EQ(run.err.section(u'\n', 0, 0).toStdString(), row.firstLine.toStdString());
    EXPECT_EQ(run.err.contains(QStringLiteral("\nusage: tileviewer")), row.exitCode == 2) << run.err.toStdString();
  }
  EXPECT_EQ(MBTilesFile(file).Tiles().size(), 17u);
  EXPECT_EQ(Beside(), QStringList{QStringLiteral("area.mbtiles")});
  EXPECT_EQ(QFileInfo::exists(dir.filePath(QStringLiteral("photo.mbtiles"))), true);
  EXPECT_EQ(RunProgram(dir.path(), {"--help"}).out.section(u'\n', 1, 1).toStdString(),
            "       tileviewer --export-mbtiles FILE --layer FOLDER --zoom MIN-MAX "
            "(--area Z/X/Y[,Z/X/Y...] | --bbox WEST,SOUTH,EAST,NORTH) [--force]");
}

// A hang-up (the terminal closed) stops a command-line export as a kill
// does: exit code 1, neither the file nor its part file left. The area is
// large enough that the run is still writing when the part file is seen.
TEST_F(Export, AHangUpStopsTheCommandLineExportLeavingNothing) {
  const QByteArray tile = ReadAll([&] {
    const QString first = PathOf({10, 909, 403});
    support::WriteTile(first, qRgb(40, 80, 120));
    return first;
  }());
  for (int zoom = 11; zoom <= 17; ++zoom) {
    const int span = 1 << (zoom - 10);
    for (int column = 909 * span; column < 910 * span; ++column) {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(PathOf({zoom, column, 0})).path()));
      for (int row = 403 * span; row < 404 * span; ++row) WriteBytes(PathOf({zoom, column, row}), tile);
    }
  }
  QProcess program;
  program.setWorkingDirectory(dir.path());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove(QStringLiteral("DISPLAY"));
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(TILEVIEWER_PROGRAM),
                {"--export-mbtiles", "out/big.mbtiles", "--layer", "std", "--zoom", "10-17", "--area", "10/909/403"});
  ASSERT_TRUE(program.waitForStarted());
  while (program.state() == QProcess::Running && PartFilesOf(Beside(), "big.mbtiles").isEmpty())
    program.waitForFinished(1);
  ASSERT_EQ(program.state(), QProcess::Running) << "ended before its part file was seen: "
                                                << program.readAllStandardError().toStdString();
  ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
  ASSERT_TRUE(program.waitForFinished(60000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 1);
  EXPECT_EQ(program.readAllStandardError().toStdString(), "tileviewer: stopped; out/big.mbtiles is not written\n");
  EXPECT_TRUE(Beside().isEmpty()) << Beside().join(u' ').toStdString();
}

}  // namespace

// The export from the window: what the cache holds of the marked cells at
// the ticked levels, into the file the user picks; the offer to fetch what
// is missing first; layers whose tiles are no pictures refused.
TEST_F(Export, TheWindowWritesTheMarkedAreaAtTheTickedLevels) {
  CacheArea();
  support::MessageRecorder boxes;
  AreaToExport area{layers[kStd], root, 6, {{6, 56, 24}}, {}};
  area.levels[LevelIndex(8)] = true;
  const QString picked = outFolder + QStringLiteral("/picked");  // no suffix: one is added

  struct Case {
    const char* what;
    bool offerFetch;
    bool fetchFirst;  // the answer to the offer
    AreaExportStep step;
    bool written;
  } cases[] = {
      {"missing tiles offered, fetched first", true, true, AreaExportStep::FetchFirst, false},
      {"missing tiles offered, declined", true, false, AreaExportStep::Done, true},
      {"after the download: no offer", false, true, AreaExportStep::Done, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(picked + QStringLiteral(".mbtiles"));
    boxes.entries.clear();
    boxes.questionAnswer = c.fetchFirst;
    boxes.fileAnswer = picked;
    EXPECT_EQ(ExportMarkedArea(nullptr, area, c.offerFetch), c.step) << boxes.Texts().join(u'|').toStdString();
    EXPECT_EQ(QFileInfo::exists(picked + QStringLiteral(".mbtiles")), c.written);
    if (!c.written) continue;
    const auto tiles = MBTilesFile(picked + QStringLiteral(".mbtiles")).Tiles();
    EXPECT_EQ(tiles.size(), 13u);
    EXPECT_EQ(tiles.at({8, 224, 255 - 97}), ReadAll(PathOf({8, 224, 97})));
    ASSERT_FALSE(boxes.entries.empty());
    EXPECT_EQ(boxes.entries.back().text,
              QStringLiteral("13 枚を %1 に書き出しました。キャッシュになかった 4 枚は含まれていません。\n")
                      .arg(QDir::toNativeSeparators(picked + QStringLiteral(".mbtiles"))) +
                  SurveyActNotice(layers[kStd]));
  }

  // No file picked: nothing written, nothing said after.
  boxes.entries.clear();
  boxes.fileAnswer.clear();
  EXPECT_EQ(ExportMarkedArea(nullptr, area, false), AreaExportStep::Done);
  ASSERT_EQ(boxes.entries.size(), 1u);
  EXPECT_EQ(boxes.entries[0].kind, support::MessageRecorder::Kind::FileChoice);

  // A folder that is not there: said as every file that cannot be made, naming it.
  boxes.entries.clear();
  boxes.fileAnswer = outFolder + QStringLiteral("/gone/area.mbtiles");
  EXPECT_EQ(ExportMarkedArea(nullptr, area, false), AreaExportStep::Done);
  ASSERT_FALSE(boxes.entries.empty());
  EXPECT_EQ(boxes.entries.back().kind, support::MessageRecorder::Kind::Error);
  EXPECT_EQ(boxes.entries.back().text,
            QStringLiteral("ファイル %1 を作成できません (No such file or directory)")
                .arg(QDir::toNativeSeparators(boxes.fileAnswer)));

  // Elevation tiles are no pictures.
  boxes.entries.clear();
  EXPECT_EQ(ExportMarkedArea(nullptr, {layers[kDem], root, 6, {{6, 56, 24}}, {}}, true), AreaExportStep::Done);
  ASSERT_EQ(boxes.Texts().size(), 1);
  EXPECT_TRUE(boxes.Texts()[0].contains(QStringLiteral("画像ではない"))) << boxes.Texts()[0].toStdString();
}

namespace {

platform::AtomicStep g_settingsDieAt = platform::AtomicStep::Write;

int DieAtSettingsStep(platform::AtomicStep step) {
  if (step == g_settingsDieAt) _exit(0);
  return 0;
}

// What the settings keep as the export's part file is made.
QString g_settingsSeen;
QStringList g_keptAtPartFile;

void SeeKeptFolders(MBTilesStep step) {
  if (step == MBTilesStep::PartMade) g_keptAtPartFile = KeptExportFolders(platform::IniFile(g_settingsSeen));
}

// Names in folder, hidden ones included.
QStringList EntriesOf(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

// What kills left: the part files of exports in the folders the window
// exported into, and the settings write's temporary file, go at the next
// start; a folder never exported into from the window, and a live owner's
// file, are left alone. An export from the window keeps its folder before
// it writes, and the window all of its own again at its close.
TEST_F(Export, TheNextStartRemovesWhatKillsLeftInTheFoldersExportedInto) {
  CacheArea();
  const QString settingsPath = dir.filePath(QStringLiteral("tileviewer.INI"));
  const QString odd = dir.filePath(QStringLiteral("a;b%25c "));  // written encoded in the settings
  const QString notKept = dir.filePath(QStringLiteral("elsewhere"));
  for (const QString& folder : {odd, notKept}) ASSERT_TRUE(QDir().mkpath(folder));
  const auto exitedChild = [](const std::function<void()>& run) {
    const pid_t child = fork();
    if (child == 0) {
      run();
      _exit(1);  // not reached when the step ends the process
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto killedExportInto = [&](const QString& folder) {
    return exitedChild([&] {
      SetMBTilesStepHook(AtStep);
      g_dieAt = MBTilesStep::PartMade;
      MBTilesExport job = Job();
      job.file = folder + QStringLiteral("/area.mbtiles");
      ExportMBTiles(job);
    });
  };
  {
    platform::IniFile settings(settingsPath, platform::IniFile::Writes::Together);
    settings.WriteString("Servers", "GsiHost", "127.0.0.1:1");
    settings.WriteString("Cache", "Root", root);
    settings.WriteInteger("Form", "confirm", 1);
    KeepExportFolders(settings, {outFolder, odd});
    settings.Commit();
  }
  EXPECT_EQ(KeptExportFolders(platform::IniFile(settingsPath)), (QStringList{outFolder, odd}));
  const QByteArray settingsBefore = ReadAll(settingsPath);
  for (const QString& folder : {outFolder, odd, notKept}) ASSERT_TRUE(killedExportInto(folder)) << qPrintable(folder);
  // The settings write killed at each of its steps; each write removes the
  // one the kill before left, so one is there for the start.
  for (const platform::AtomicStep step :
       {platform::AtomicStep::Write, platform::AtomicStep::Sync, platform::AtomicStep::Rename}) {
    g_settingsDieAt = step;
    ASSERT_TRUE(exitedChild([&] {
      platform::SetAtomicFaultHook(DieAtSettingsStep);
      platform::IniFile settings(settingsPath);
      settings.WriteInteger("Form", "Top", 7);
    })) << int(step);
    ASSERT_EQ(EntriesOf(dir.path()).filter(QStringLiteral(".tileviewer.INI.tileviewer-")).size(), 1) << int(step);
  }
  const QString live = QStringLiteral("live.mbtiles.part-%1-abc123").arg(QString::fromLatin1(platform::OwnerTag()));
  WriteBytes(outFolder + u'/' + live, "keep");
  for (const QString& folder : {outFolder, odd, notKept})
    ASSERT_EQ(PartFilesOf(EntriesOf(folder), "area.mbtiles").size(), 1) << qPrintable(folder);
  ASSERT_EQ(ReadAll(settingsPath), settingsBefore);

  support::MessageRecorder boxes;
  std::optional<TForm1> form;
  form.emplace(settingsPath);
  form->show();
  form->WaitForSweep();
  EXPECT_EQ(EntriesOf(outFolder), QStringList{live});
  EXPECT_TRUE(EntriesOf(odd).isEmpty());
  EXPECT_EQ(PartFilesOf(EntriesOf(notKept), "area.mbtiles").size(), 1) << "a folder not kept is not visited";
  EXPECT_TRUE(EntriesOf(dir.path()).filter(QStringLiteral(".tileviewer-")).isEmpty())
      << EntriesOf(dir.path()).join(u' ').toStdString();

  // An export from the window puts its folder first at the close.
  const QString picked = dir.filePath(QStringLiteral("picked"));
  ASSERT_TRUE(QDir().mkpath(picked));
  boxes.fileAnswer = picked + QStringLiteral("/area.mbtiles");
  g_settingsSeen = settingsPath;
  SetMBTilesStepHook(SeeKeptFolders);
  EXPECT_EQ(ExportMarkedArea(form.operator->(), {layers[kStd], root, 6, {{6, 56, 24}}, {}}, false),
            AreaExportStep::Done);
  SetMBTilesStepHook(nullptr);
  EXPECT_EQ(g_keptAtPartFile, (QStringList{picked, outFolder, odd})) << "kept before the export writes";
  EXPECT_TRUE(QFileInfo::exists(boxes.fileAnswer)) << boxes.Texts().join(u'|').toStdString();
  form->close();
  form.reset();
  platform::WorkerThread::StopAllAndServeUntilEnded();
  // Earlier exports of this process, from the tests before, come between.
  const QStringList kept = KeptExportFolders(platform::IniFile(settingsPath));
  ASSERT_FALSE(kept.isEmpty());
  EXPECT_EQ(kept.front(), picked) << kept.join(u' ').toStdString();
  EXPECT_EQ(kept.mid(kept.size() - 2), (QStringList{outFolder, odd})) << kept.join(u' ').toStdString();
}

// The list kept has bounds: absolute folders, each once, the newest sixteen.
TEST(ExportFolders, KeepsTheNewestAbsoluteFoldersEachOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("t.ini"));
  const struct {
    const char* what;
    QByteArray value;
    QStringList read;
  } rows[] = {
      {"none", "", {}},
      {"relative and empty entries left out", "rel/x;;/a;/b/../c/", {"/a", "/c"}},
      {"each once", "/a;/a/;/b", {"/a", "/b"}},
      {"encoded", "/x%3By%25z%20", {"/x;y%z "}},
      {"a zero byte left out", "/x%00y;/z", {"/z"}},
      {"bad escapes read as they stand", "/x%zz", {"/x%zz"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBytes(path, "[Export]\nFolders=" + row.value + "\n");
    EXPECT_EQ(KeptExportFolders(platform::IniFile(path)), row.read);
  }
  QStringList many;
  for (int i = 0; i < 40; ++i) many << QStringLiteral("/f%1").arg(i);
  WriteBytes(path, "");
  {
    platform::IniFile settings(path);
    KeepExportFolders(settings, many.mid(20));
    KeepExportFolders(settings, many.mid(0, 3));
    KeepExportFolders(settings, {QStringLiteral("/x;y%z "), QStringLiteral("/line\nbreak")});
  }
  const QStringList kept = KeptExportFolders(platform::IniFile(path));
  ASSERT_EQ(kept.size(), kKeptExportFolders);
  EXPECT_EQ(kept.mid(0, 5), (QStringList{"/x;y%z ", "/line\nbreak", "/f0", "/f1", "/f2"}));
  EXPECT_EQ(kept.back(), QStringLiteral("/f30"));
}
