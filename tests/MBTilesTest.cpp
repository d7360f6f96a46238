// The MBTiles export: every usable cached tile of the area byte for byte at
// its flipped row, the metadata, the tiles counted as not in the cache; no
// part file left by a success, a stop or a failure; a file already there;
// jobs refused before anything is made; the file read by GDAL; and
// --export-mbtiles as a user runs it, without a display.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <tuple>
#include <vector>

#include "main/AreaExport.h"
#include "main/CommandLine.h"
#include "tests/support/ViewerFixture.h"
#include "tiles/MBTiles.h"
#include "tiles/TileStore.h"

namespace {

// Positions in the table from MakeLayerTable and in LayerNames. PathOf and Job index with them, so
// a change in the order of the layers would make these tests run on another layer.
constexpr int kStd = 0;
constexpr int kEnglish = 2;
constexpr int kPhoto = 4;
// The tiles of this layer (.pbf) and of the next (.txt) are no pictures, so an export of either
// has to be refused.
constexpr int kBvmap = 5;
constexpr int kDem = 6;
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

TEST_F(Export, CountsTheAreaAsTheDownloadWalksIt) {
  CacheArea();
  // Each tile counts once, however often the list covers it: 7/113/49 lies under 6/56/24, as 113 /
  // 2 = 56 and 49 / 2 = 24. A listed tile stands for its descendants within the zooms, and one
  // deeper than the highest zoom stands for nothing.
  const struct {
    const char* what;
    std::vector<TileKey> area;
    int minZoom, maxZoom;
    // For 5/28/12 there are 4 + 16 + 64 = 84 tiles. Cached are 2 at zoom 6 (6/56/24 and its
    // neighbour 6/57/24), 4 at zoom 7, and 14 at zoom 8 (the area's 12 with 8/228/96 and
    // 8/224/100).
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
    MBTilesExport job = Job(row.area, row.minZoom, row.maxZoom);
    // The cases share one file, and from the second on it is there already.
    job.force = true;
    const MBTilesResult result = ExportMBTiles(job);
    ASSERT_EQ(result.outcome, MBTilesOutcome::Written) << result.problem.toStdString();
    EXPECT_EQ(result.written, row.written);
    EXPECT_EQ(result.notInCache, row.notInCache);
    // The count made from the area alone has to agree with what the export found, tile by tile, in
    // the cache.
    EXPECT_EQ(AreaTileCount(row.area, row.minZoom, row.maxZoom), row.written + row.notInCache);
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

TEST_F(Export, MetadataAsMBTilesHasIt) {
  // No tile is cached in this test. The export still succeeds, and the metadata comes from the
  // job: its layer, area and zooms.
  const struct {
    int layer;
    std::vector<TileKey> area;
    int minZoom, maxZoom;
    // Bounds are west, south, east, north with six decimals. In the second case column 56 at zoom
    // 6 begins at 135 degrees and column 116 at zoom 7 ends at 117 / 128 * 360 - 180 = 149.0625.
    // The center is the middle of these, 142.03125, with the lowest zoom after it.
    QString bounds, center, format, attribution;
  } rows[] = {
      {kStd, {{6, 56, 24}}, 6, 8, "135.000000,36.597889,140.625000,40.979898", "137.812500,38.788894,6", "png",
       kGsiCredit},
      // The bounds of several tiles take in all of them; JPEG tiles.
      {kPhoto, {{6, 56, 24}, {7, 116, 50}}, 7, 9, "135.000000,34.307144,149.062500,40.979898",
       "142.031250,37.643521,7", "jpg", kGsiCredit},
      // The whole world, to Web Mercator's limits; a credit of two lines on one.
      {kTopo, {{0, 0, 0}}, 4, 5, "-180.000000,-85.051129,180.000000,85.051129", "0.000000,0.000000,4", "png",
       QStringLiteral("© OpenTopoMap (CC-BY-SA), © OpenStreetMap contributors")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format.toStdString() + " " + row.bounds.toStdString());
    MBTilesExport job = Job(row.area, row.minZoom, row.maxZoom, row.layer);
    job.force = true;
    ASSERT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
    const QString name = LayerNames().value(row.layer);
    const std::map<QString, QString> expected = {
        {"name", name},
        {"format", row.format},
        {"bounds", row.bounds},
        {"center", row.center},
        {"minzoom", QString::number(row.minZoom)},
        {"maxzoom", QString::number(row.maxZoom)},
        {"attribution", row.attribution},
        {"type", "baselayer"},
        {"version", "1"},
        {"description", QStringLiteral("%1, zoom %2 to %3, from the tile cache of tileviewer")
                            .arg(name)
                            .arg(row.minZoom)
                            .arg(row.maxZoom)},
    };
    const MBTilesFile read(file);
    // Compares the whole map, so an entry too many fails as well as a wrong or missing one.
    EXPECT_EQ(read.Metadata(), expected);
    EXPECT_EQ(read.Value("SELECT count(*) FROM metadata"), "10") << "one row a name";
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

TEST_F(Export, AFileThereIsReplacedOnlyWithForce) {
  CacheArea();
  WriteBytes(file, "an old file");
  // The same job as below, apart from force. The refusal has to leave the old bytes as they were.
  const MBTilesResult refused = ExportMBTiles(Job());
  EXPECT_EQ(refused.outcome, MBTilesOutcome::Failed);
  EXPECT_EQ(refused.problem, file + QStringLiteral(" exists already"));
  EXPECT_EQ(ReadAll(file), "an old file");

  MBTilesExport job = Job();
  job.force = true;
  ASSERT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
  EXPECT_EQ(MBTilesFile(file).Value("PRAGMA application_id"), "1297105496");
  // The new file takes the old one's place, with neither a backup nor a part file next to it.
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
  // The cases below change this list by position: 1 is the file, 3 the layer, 5 the zooms and 7
  // the area.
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
  // The same line without --force, to show that force is off unless it is asked for.
  EXPECT_FALSE(ParseCommandLine(good).exportMBTiles.force);
  // --help wins even when a complete export follows it.
  EXPECT_EQ(ParseCommandLine(QStringList{"--help"} + good).action, CommandLine::Action::Help);

  // Returns a copy with one argument replaced, so good itself stays valid for every case.
  const auto with = [&good](int index, const QString& value) {
    QStringList arguments = good;
    arguments[index] = value;
    return arguments;
  };
  // One mistake for each line. The first six arguments of good lack --area altogether; the first
  // seven end with --area and no value. Zoom 5 has columns 0 to 31, so 5/32/0 is just outside.
  const struct {
    QStringList arguments;
    QString error;
  } wrong[] = {
      {{"--layer", "std"}, "--layer is only for --export-mbtiles"},
      {good.mid(0, 6), "--export-mbtiles needs --area"},
      {with(1, "--layer"), "--export-mbtiles needs FILE"},
      {good.mid(0, 7), "--area needs Z/X/Y"},
      {with(5, "5"), "--zoom 5 is not MIN-MAX"},
      {with(5, "5-"), "--zoom 5- is not MIN-MAX"},
      {with(5, "-5-7"), "--zoom -5-7 is not MIN-MAX"},
      {with(5, "5-99999999999"), "--zoom 5-99999999999 is not MIN-MAX"},  // past an int
      {with(5, "7-5"), "--zoom 7-5 goes from high to low"},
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
  // Relative to the working folder, and the program's messages repeat it in just this form.
  const QString out = QStringLiteral("out/area.mbtiles");
  const QString written = QStringLiteral("17 tiles written, 4 not in the cache\n");
  // The order of the cases matters: the first makes the file, the second finds it there and is
  // refused, the third replaces it. Those after that all fail and have to leave the file alone.
  const struct {
    const char* what;
    QStringList arguments;
    // 0 when the file is written, 1 when a well-formed command cannot be carried out, 2 when the
    // command line itself is wrong.
    int exitCode;
    QString out;        // all of stdout
    QString firstLine;  // of stderr; the usage follows exactly when the exit code is 2
  } rows[] = {
      {"a good run", exportOf("std", "6-8", "6/56/24", out), 0, written, {}},
      {"the file is there now", exportOf("std", "6-8", "6/56/24", out), 1, {},
       "tileviewer: out/area.mbtiles exists already"},
      {"replaced with --force", exportOf("std", "6-8", "6/56/24", out) << "--force", 0, written, {}},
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
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err.section(u'\n', 0, 0), row.firstLine) << run.err.toStdString();
    // The usage has to be there for exit code 2 and has to be absent otherwise, so the comparison
    // checks both directions.
    EXPECT_EQ(run.err.contains(QStringLiteral("\nusage: tileviewer")), row.exitCode == 2) << run.err.toStdString();
  }
  // Still the export of the third case, after all the failed runs that followed.
  EXPECT_EQ(MBTilesFile(file).Tiles().size(), 17u);
  EXPECT_EQ(Beside(), QStringList{QStringLiteral("area.mbtiles")});
  // The second line of the help, which gives the form of this command.
  EXPECT_EQ(RunProgram(dir.path(), {"--help"}).out.section(u'\n', 1, 1),
            QStringLiteral("       tileviewer --export-mbtiles FILE --layer FOLDER --zoom MIN-MAX "
                           "--area Z/X/Y[,Z/X/Y...] [--force]"));
}

}  // namespace

// The export from the window: what the cache holds of the marked cells at
// the ticked levels, into the file the user picks; the offer to fetch what
// is missing first; layers whose tiles are no pictures refused.
TEST_F(Export, TheWindowWritesTheMarkedAreaAtTheTickedLevels) {
  CacheArea();
  // Records the boxes that would be shown and answers them from its fields, so the test runs with
  // no one to click.
  support::MessageRecorder boxes;
  // The cells are marked at zoom 6 and no further level is ticked yet. With level 8 added below,
  // the export holds zooms 6 and 8, which makes 1 + 12 = 13 tiles.
  AreaToExport area{layers[kStd], root, 6, {{6, 56, 24}}, {}};
  area.levels[LevelIndex(8)] = true;
  const QString picked = outFolder + QStringLiteral("/picked");  // no suffix: one is added

  // In the last case the recorded answer would be to fetch first. If the question were asked
  // against offerFetch, the step would come back as FetchFirst and the case would fail.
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
    // Removed so that the file's existence tells about this case and not about the one before.
    QFile::remove(picked + QStringLiteral(".mbtiles"));
    boxes.entries.clear();
    boxes.questionAnswer = c.fetchFirst;
    boxes.fileAnswer = picked;
    EXPECT_EQ(ExportMarkedArea(nullptr, area, c.offerFetch), c.step) << boxes.Texts().join(u'|').toStdString();
    EXPECT_EQ(QFileInfo::exists(picked + QStringLiteral(".mbtiles")), c.written);
    if (!c.written) continue;
    const auto tiles = MBTilesFile(picked + QStringLiteral(".mbtiles")).Tiles();
    EXPECT_EQ(tiles.size(), 13u);
    // Looked up at its flipped row 158; at throws when the tile is missing.
    EXPECT_EQ(tiles.at({8, 224, 255 - 97}), ReadAll(PathOf({8, 224, 97})));
    ASSERT_FALSE(boxes.entries.empty());
    // The closing message counts the tiles written and those the cache did not have, 13 and 4 as
    // in the test of the ticked zooms.
    EXPECT_EQ(boxes.entries.back().text,
              QStringLiteral("13 枚を %1 に書き出しました。キャッシュになかった 4 枚は含まれていません。")
                  .arg(QDir::toNativeSeparators(picked + QStringLiteral(".mbtiles"))));
  }

  // No file picked: nothing written, nothing said after.
  boxes.entries.clear();
  // An empty answer stands for a file dialog that was cancelled. It ends in Done like a finished
  // export, so the caller does not start a download.
  boxes.fileAnswer.clear();
  EXPECT_EQ(ExportMarkedArea(nullptr, area, false), AreaExportStep::Done);
  // One entry means that the file dialog was the only box: no offer came before it and no message
  // after it.
  ASSERT_EQ(boxes.entries.size(), 1u);
  EXPECT_EQ(boxes.entries[0].kind, support::MessageRecorder::Kind::FileChoice);

  // A folder that is not there: said as every file that cannot be made, naming it.
  boxes.entries.clear();
  boxes.fileAnswer = outFolder + QStringLiteral("/gone/area.mbtiles");
  EXPECT_EQ(ExportMarkedArea(nullptr, area, false), AreaExportStep::Done);
  // Guards the back() below, which must not be called on an empty list.
  ASSERT_FALSE(boxes.entries.empty());
  EXPECT_EQ(boxes.entries.back().kind, support::MessageRecorder::Kind::Error);
  EXPECT_EQ(boxes.entries.back().text,
            QStringLiteral("ファイル %1 を作成できません (No such file or directory)")
                .arg(QDir::toNativeSeparators(boxes.fileAnswer)));

  // Elevation tiles are no pictures.
  boxes.entries.clear();
  // The offer to fetch is switched on, yet only one text appears, so the refusal comes before any
  // offer to download tiles that could not be exported.
  EXPECT_EQ(ExportMarkedArea(nullptr, {layers[kDem], root, 6, {{6, 56, 24}}, {}}, true), AreaExportStep::Done);
  ASSERT_EQ(boxes.Texts().size(), 1);
  EXPECT_TRUE(boxes.Texts()[0].contains(QStringLiteral("画像ではない"))) << boxes.Texts()[0].toStdString();
}
