// Reading an MBTiles file as a layer: an exported file read back byte for
// byte, files of other makers (xyz rows, views, metadata missing or
// garbage), bad files refused with a sentence naming them, tiles too large
// or outside the world, queries that would never end or one call SQLite
// cannot stop, opens stopped from another thread, metadata too long left
// out, and nothing made beside the file, also where nothing may be.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QVariant>
#include <chrono>
#include <climits>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ViewerFixture.h"
#include "tiles/MBTiles.h"
#include "tiles/MBTilesReader.h"
#include "tiles/TileStore.h"

namespace {

// The metadata table has no unique index, so one name can be stored twice, which the row "the
// first of two names" relies on. The tiles index is unique: a second tile at the same zoom, column
// and row would fail in Run. Tests compare this pointer itself to tell which layout a file has.
constexpr const char* kSchema =
    "CREATE TABLE metadata (name text, value text);"
    "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
    "CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);";

// The layout of MBUtil and many phone apps: tiles as a view over a map of
// tile ids and the pictures they share.
constexpr const char* kViewSchema =
    "CREATE TABLE metadata (name text, value text);"
    "CREATE TABLE map (zoom_level integer, tile_column integer, tile_row integer, tile_id text);"
    "CREATE UNIQUE INDEX map_index on map (zoom_level, tile_column, tile_row);"
    "CREATE TABLE images (tile_id text, tile_data blob);"
    "CREATE UNIQUE INDEX images_id on images (tile_id);"
    "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column, "
    "map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = map.tile_id;";

// A view whose rows never end.
constexpr const char* kEndlessSchema =
    "CREATE TABLE metadata (name text, value text);"
    "CREATE VIEW tiles AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n) "
    "SELECT 5 AS zoom_level, 1 AS tile_column, 1 AS tile_row, x'89504e47' AS tile_data FROM n WHERE i < 0;";

// One function call SQLite cannot stop between its steps, for minutes.
#define SLOW_VALUE "instr(zeroblob(8000000), zeroblob(4000000) || x'01')"

// A file made through SQLite's C API, as another program makes it.
class SqliteFile {
 public:
  // Creates the file if it is not there and runs the script at once. Failures are recorded with
  // EXPECT, since ASSERT returns from the function and cannot be used in a constructor. A
  // temporary SqliteFile(path, script) is closed again at the end of its statement, so the file is
  // complete before anyone opens it.
  explicit SqliteFile(const QString& path, const char* script = kSchema) {
    EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &m_db), SQLITE_OK);
    Exec("PRAGMA synchronous = OFF");  // nothing here outlives a crash
    Exec(script);
  }
  // Closing ends an open transaction and its lock. For a WAL file the last connection to close
  // also moves the -wal into the file and deletes -wal and -shm, which is why MakeFiles leaves
  // just the .mbtiles files.
  ~SqliteFile() { sqlite3_close_v2(m_db); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  void Exec(const char* sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  // sql with its parameters bound: integers, byte arrays as blobs, strings as text.
  void Run(const char* sql, std::initializer_list<QVariant> values) {
    // A failed prepare leaves this null, so the early return of the ASSERT below has nothing to
    // finalize. That return leaves Run only: the calling test goes on with the failure recorded.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(m_db);
    int index = 1;
    // SQLITE_STATIC tells SQLite not to copy the bytes, so they must live until the step below is
    // done. When the vector grows it moves the QByteArrays, but their heap data stays where it is,
    // so pointers bound earlier remain good.
    std::vector<QByteArray> kept;
    for (const QVariant& value : values) {
      // The byte array case has to come before isNull: QByteArray() is then stored as an empty
      // blob, QVariant() as SQL NULL and 12345 as an integer.
      // TilesOutsideTheWorldOrTooLargeOrEmpty needs these three apart.
      if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray& bytes = kept.emplace_back(value.toByteArray());
        // A null pointer would bind NULL, not an empty blob.
        if (bytes.isEmpty())
          sqlite3_bind_zeroblob(statement, index, 0);
        else
          sqlite3_bind_blob64(statement, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_STATIC);
      } else if (value.typeId() == QMetaType::QString) {
        const QByteArray& text = kept.emplace_back(value.toString().toUtf8());
        sqlite3_bind_text(statement, index, text.constData(), int(text.size()), SQLITE_STATIC);
      } else if (value.isNull()) {
        sqlite3_bind_null(statement, index);
      } else {
        sqlite3_bind_int64(statement, index, value.toLongLong());
      }
      ++index;
    }
    // An INSERT gives no rows, so its first step must end in SQLITE_DONE; a broken unique index
    // shows up here. EXPECT lets the code go on to finalize, and the error text is read before
    // that.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(m_db);
    sqlite3_finalize(statement);
  }
  void Meta(const QString& name, const QString& value) {
    Run("INSERT INTO metadata (name, value) VALUES (?1, ?2)", {name, value});
  }
  // At the row as the file keeps it.
  void Tile(int zoom, int column, int fileRow, const QVariant& data) {
    // Nothing is flipped here. In a file with TMS rows the caller passes (1 << zoom) - 1 - row:
    // Tile(3, 2, 1, ...) is what the reader returns for {3, 2, 6}, as 7 - 6 = 1.
    Run("INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)",
        {zoom, column, fileRow, data});
  }

 private:
  sqlite3* m_db = nullptr;
};

// A PNG of its own bytes for each n.
QByteArray Png(int n) {
  // Kept between calls, so a tile stored in a file and the one compared with it later are the same
  // bytes, made once for each n.
  static std::map<int, QByteArray> made;
  QByteArray& png = made[n];
  if (png.isEmpty()) png = support::PaddedPngTile(1200 + n);
  return png;
}

// Gives an empty array when the file cannot be opened. In ExpectFound that still fails, because
// the reader answers NotThere for an empty blob and so has no Found to match it.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERTs return from this helper, not from the test, so a caller goes on after a failed write
// and fails again at its own check.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Returns null after recording the reader's sentence, so each caller has to ASSERT the pointer
// before using it. It also checks that a successful open leaves problem empty.
std::unique_ptr<MBTilesReader> OpenOrFail(const QString& path) {
  QString problem;
  auto reader = MBTilesReader::Open(path, problem);
  EXPECT_TRUE(reader) << problem.toStdString();
  EXPECT_TRUE(!reader || problem.isEmpty()) << problem.toStdString();
  return reader;
}

// Words for failure messages: the size in place of the bytes, and the reader's own sentence when a
// read failed, which a bare enum value would hide.
std::string TextOf(const MBTilesTile& read) {
  switch (read.outcome) {
    case MBTilesTileOutcome::Found:
      return "Found " + std::to_string(read.data.size()) + " bytes";
    case MBTilesTileOutcome::NotThere:
      return "NotThere";
    case MBTilesTileOutcome::Failed:
      return "Failed: " + read.problem.toStdString();
  }
  return "?";
}

// The bytes are compared inside EXPECT_TRUE, so a mismatch prints the tile's name and not the
// data, which can be 16 MiB.
void ExpectFound(const MBTilesReader& reader, const TileKey& tile, const QByteArray& data) {
  const MBTilesTile read = reader.Tile(tile);
  EXPECT_EQ(read.outcome, MBTilesTileOutcome::Found) << tile.Text().toStdString() << ": " << TextOf(read);
  EXPECT_TRUE(read.data == data) << tile.Text().toStdString();
}

// Failed does not count as NotThere: a tile the reader could not read must not pass for one the
// file lacks.
void ExpectNotThere(const MBTilesReader& reader, const TileKey& tile) {
  const MBTilesTile read = reader.Tile(tile);
  EXPECT_EQ(read.outcome, MBTilesTileOutcome::NotThere) << tile.Text().toStdString() << ": " << TextOf(read);
}

// The effective id is what counts for file permissions. Root gets past the mode bits, so tests
// that take rights away with chmod have nothing to show there and skip.
bool IsRoot() { return ::geteuid() == 0; }

// Gives each test a temporary folder of its own. The MBTiles files lie in its subfolder files and
// the tile cache of Exported in Maps beside that, so Listing shows just the MBTiles files and
// whatever SQLite puts next to them.
class MBTilesReaderTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    folder = dir.path() + QStringLiteral("/files");
    ASSERT_TRUE(QDir().mkpath(folder));
  }
  // Runs after a failed ASSERT too, and before the members are destroyed, so dir finds the folder
  // writable when it deletes the tree.
  void TearDown() override {
    // Whatever a test took away, so that the folder can be removed.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
  }

  QString Path(const QString& name) const { return folder + u'/' + name; }
  // Every entry beside the files, hidden ones included.
  std::string Listing() const {
    // Sorted by name, so two listings are equal exactly when the same names are there. Sizes and
    // contents are not compared.
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)
        .join(u' ')
        .toStdString();
  }

  // The area 6/56/24 over zooms 6 to 8 cached and exported as this program does.
  QString Exported(std::vector<TileKey>& tiles) {
    // Appends the tiles to the caller's vector, writes a picture for each into the cache and
    // exports them. It also sets mapRoot and layer, which the test needs to find the cached
    // pictures again.
    const LayerTable layers = MakeLayerTable(ServerSettings{});
    MBTilesExport job;
    job.mapRoot = dir.path() + QStringLiteral("/Maps");
    job.layer = layers[0];
    job.layerName = QStringLiteral("標準地図");
    job.credit = CreditOf(0, ServerSettings{});
    job.minZoom = 6;
    job.maxZoom = 8;
    job.area = {{6, 56, 24}};
    job.file = Path(QStringLiteral("area.mbtiles"));
    for (int zoom = 6; zoom <= 8; ++zoom) {
      // Each zoom doubles the side of the area: 1 tile at zoom 6, 2 x 2 at zoom 7 (columns 112 and
      // 113, rows 48 and 49) and 4 x 4 at zoom 8 (columns 224 to 227, rows 96 to 99). Together
      // that is 1 + 4 + 16 = 21, the count expected of the export.
      const int side = 1 << (zoom - 6);
      for (int column = 56 * side; column < 57 * side; ++column)
        for (int row = 24 * side; row < 25 * side; ++row) {
          tiles.emplace_back(zoom, column, row);
          support::WriteTile(TilePath(job.mapRoot, job.layer, tiles.back()), support::TileColour(column, row));
        }
    }
    const MBTilesResult result = ExportMBTiles(job);
    EXPECT_EQ(result.outcome, MBTilesOutcome::Written) << result.problem.toStdString();
    EXPECT_EQ(result.written, 21);
    mapRoot = job.mapRoot;
    layer = job.layer;
    return job.file;
  }

  // Declared first and so destroyed last; its destructor removes the folder with all that is in
  // it.
  QTemporaryDir dir;
  QString folder;
  // This and layer are filled in by Exported and stay empty in tests that do not call it.
  QString mapRoot;
  TileLayer layer;
};

TEST_F(MBTilesReaderTest, ReadsAnExportedFileBackByteForByte) {
  std::vector<TileKey> tiles;
  const QString file = Exported(tiles);
  const std::string before = Listing();
  {
    // The reader lives in this block so that the listing can be compared twice: while the file is
    // open and after it is closed, since either moment could leave a journal or a -wal behind.
    const auto reader = OpenOrFail(file);
    ASSERT_TRUE(reader);
    for (const TileKey& tile : tiles) ExpectFound(*reader, tile, ReadAll(TilePath(mapRoot, layer, tile)));
    // Beside the area and below its zooms.
    ExpectNotThere(*reader, {6, 57, 24});
    // Column 448 is 56 * 8 and row 192 is 24 * 8: the north-west tile of the area itself, one zoom
    // past the deepest one exported.
    ExpectNotThere(*reader, {9, 448, 192});
    EXPECT_EQ(reader->Name(), QStringLiteral("標準地図"));
    EXPECT_EQ(reader->Attribution(), QStringLiteral("国土地理院 地理院タイル"));
    EXPECT_EQ(reader->AttributionText(), reader->Attribution());
    EXPECT_EQ(reader->MinZoom(), 6);
    EXPECT_EQ(reader->MaxZoom(), 8);
    EXPECT_EQ(reader->Format(), QStringLiteral("png"));
    EXPECT_EQ(reader->FileExt(), QStringLiteral(".png"));
    ASSERT_TRUE(reader->Bounds());
    // The edges of tile 6/56/24. A tile of zoom 6 is 360 / 64 = 5.625 degrees wide, so the west
    // edge is 56 * 5.625 - 180 = 135 and the east edge 140.625. The center is halfway between the
    // edges in degrees: (36.597889 + 40.979898) / 2 = 38.788894.
    EXPECT_NEAR(reader->Bounds()->west, 135.0, 1e-6);
    EXPECT_NEAR(reader->Bounds()->south, 36.597889, 1e-6);
    EXPECT_NEAR(reader->Bounds()->east, 140.625, 1e-6);
    EXPECT_NEAR(reader->Bounds()->north, 40.979898, 1e-6);
    ASSERT_TRUE(reader->Center());
    EXPECT_NEAR(reader->Center()->longitude, 137.8125, 1e-6);
    EXPECT_NEAR(reader->Center()->latitude, 38.788894, 1e-6);
    EXPECT_EQ(reader->Center()->zoom, 6);
    EXPECT_EQ(Listing(), before);
  }
  EXPECT_EQ(Listing(), before);
}

// Files of other makers: the row order, the zooms from the rows when the
// metadata has none to use, a view for the table.
TEST_F(MBTilesReaderTest, ReadsRowsAndZoomsAsTheFileHasThem) {
  // One file per row, with the zooms the reader must report. The metadata counts when both zooms
  // are whole numbers in 0..30 and in order; if either fails, both come from the tiles. So "only a
  // minzoom" of 2 gives 1 to 4 and not 2 to 4.
  const struct {
    const char* what;
    const char* schema;
    std::vector<std::pair<QString, QString>> metadata;
    bool xyz;  // rows stored as the slippy map numbers them
    int minZoom, maxZoom;
  } rows[] = {
      {"scheme xyz", kSchema, {{"scheme", "xyz"}, {"minzoom", "2"}, {"maxzoom", "9"}}, true, 2, 9},
      {"scheme trimmed, in any case", kSchema, {{"scheme", " XYZ\n"}, {"minzoom", "3"}, {"maxzoom", "3"}}, true, 3, 3},
      {"scheme tms", kSchema, {{"scheme", "tms"}, {"minzoom", "0"}, {"maxzoom", "30"}}, false, 0, 30},
      {"another scheme is TMS", kSchema, {{"scheme", "xyz2"}}, false, 1, 4},
      {"no minzoom, no maxzoom", kSchema, {}, false, 1, 4},
      {"only a minzoom", kSchema, {{"minzoom", "2"}}, false, 1, 4},
      {"minzoom no number", kSchema, {{"minzoom", "abc"}, {"maxzoom", "3"}}, false, 1, 4},
      {"maxzoom past 30", kSchema, {{"minzoom", "0"}, {"maxzoom", "99"}}, false, 1, 4},
      {"minzoom below 0", kSchema, {{"minzoom", "-1"}, {"maxzoom", "3"}}, false, 1, 4},
      {"minzoom over maxzoom", kSchema, {{"minzoom", "4"}, {"maxzoom", "2"}}, false, 1, 4},
      {"a fraction", kSchema, {{"minzoom", "1.5"}, {"maxzoom", "3"}}, false, 1, 4},
      {"whole numbers as reals and padded", kSchema, {{"minzoom", " 2.0"}, {"maxzoom", "3 "}}, false, 2, 3},
      {"tiles as a view", kViewSchema, {}, false, 1, 4},
      {"tiles as a view, xyz", kViewSchema, {{"scheme", "xyz"}}, true, 1, 4},
  };
  // A tile of each zoom from 1 to 4 at rows whose flip differs, and rows
  // outside 0..30 that no zoom comes from.
  const std::vector<TileKey> tiles = {{1, 1, 0}, {2, 0, 1}, {3, 5, 2}, {4, 9, 14}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QString file = Path(QStringLiteral("file%1.mbtiles").arg(n++));
    {
      // The block closes the writer before the reader opens the file.
      SqliteFile made(file, row.schema);
      for (const auto& [name, value] : row.metadata) made.Meta(name, value);
      for (size_t i = 0; i < tiles.size(); ++i) {
        const TileKey& tile = tiles[i];
        // Tile {3, 5, 2} is stored at row 2 in an xyz file and at 7 - 2 = 5 in a TMS file.
        const int fileRow = row.xyz ? tile.row : (1 << tile.zoom) - 1 - tile.row;
        // Compares pointers, not text. That works because the table holds the constants
        // themselves; a copy of the same SQL would not match.
        if (row.schema == kViewSchema) {
          made.Run("INSERT INTO map VALUES (?1, ?2, ?3, ?4)", {tile.zoom, tile.column, fileRow, QString::number(i)});
          made.Run("INSERT INTO images VALUES (?1, ?2)", {QString::number(i), Png(int(i))});
        } else {
          made.Tile(tile.zoom, tile.column, fileRow, Png(int(i)));
        }
      }
      // Both rows lie outside 0..30. If the reader counted them, the zooms taken from the tiles
      // would be -1 to 31 and not 1 to 4. They go into the table layout alone, as SQLite does not
      // insert into a plain view.
      if (row.schema == kSchema) {
        made.Tile(-1, 0, 0, Png(10));
        made.Tile(31, 0, 0, Png(11));
      }
    }
    const auto reader = OpenOrFail(file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->MinZoom(), row.minZoom);
    EXPECT_EQ(reader->MaxZoom(), row.maxZoom);
    // All four tiles must be found whatever the metadata says. The first file claims zooms 2 to 9
    // and still has to give its tile of zoom 1, so the reported range does not limit what Tile
    // reads.
    for (size_t i = 0; i < tiles.size(); ++i) {
      const TileKey& tile = tiles[i];
      ExpectFound(*reader, tile, Png(int(i)));
      // The same numbers read the other way hold nothing.
      ExpectNotThere(*reader, {tile.zoom, tile.column, (1 << tile.zoom) - 1 - tile.row});
    }
  }
}

// What the metadata tells, taken only when it makes sense.
TEST_F(MBTilesReaderTest, TakesMetadataThatMakesSense) {
  // Stands for bounds or a center the reader left out, so that the absent case can be written in
  // the same text column as the numbers.
  const QString none = QStringLiteral("<none>");
  const QString longText(5000, u'x');
  const struct {
    const char* what;
    std::vector<std::pair<QString, QString>> metadata;
    QByteArray firstTile;
    QString name, format, bounds, center;
  } rows[] = {
      {"no metadata: the file's name and the tile's bytes", {}, Png(0), "my.area", "png", none, none},
      {"a JPEG tile", {}, QByteArray("\xff\xd8\xff\xe0") + QByteArray(2000, 'j'), "my.area", "jpg", none, none},
      {"a WebP tile", {}, QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16) + QByteArray(100, 'w'), "my.area", "webp", none,
       none},
      {"a gzipped vector tile", {}, support::Gzip("vector"), "my.area", "pbf", none, none},
      {"bytes that tell nothing", {}, QByteArray("hello"), "my.area", "", none, none},
      {"the metadata's format before the bytes", {{"format", "JPEG"}}, Png(0), "my.area", "jpg", none, none},
      {"a MIME type", {{"format", " image/png "}}, Png(0), "my.area", "png", none, none},
      {"an unknown format is kept", {{"format", "webp"}}, Png(0), "my.area", "webp", none, none},
      {"a format that is no name", {{"format", "p/n g"}}, Png(0), "my.area", "png", none, none},
      {"a name, simplified", {{"name", " Two\n lines "}}, Png(0), "Two lines", "png", none, none},
      {"an empty name", {{"name", "  "}}, Png(0), "my.area", "png", none, none},
      {"the first of two names", {{"name", "first"}, {"name", "second"}}, Png(0), "first", "png", none, none},
      {"a name too long to show", {{"name", longText}}, Png(0), "my.area", "png", none, none},
      {"bounds and center", {{"bounds", "-180,-85.0511,180,85.0511"}, {"center", "139.7, 35.6, 12"}}, Png(0),
       "my.area", "png", "-180,-85.0511,180,85.0511", "139.7,35.6,12"},
      {"three numbers for bounds", {{"bounds", "1,2,3"}, {"center", "1,2"}}, Png(0), "my.area", "png", none, none},
      {"not finite", {{"bounds", "nan,0,1,1"}, {"center", "inf,0,3"}}, Png(0), "my.area", "png", none, none},
      {"out of range", {{"bounds", "-181,0,1,1"}, {"center", "0,91,3"}}, Png(0), "my.area", "png", none, none},
      {"upside down", {{"bounds", "10,0,5,1"}, {"center", "0,0,31"}}, Png(0), "my.area", "png", none, none},
      {"south over north", {{"bounds", "0,10,5,1"}, {"center", "0,0,x"}}, Png(0), "my.area", "png", none, none},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A folder for each row lets every file have the same name. The name has two dots on purpose
    // of the check below: just the last suffix is dropped, so my.area.mbtiles falls back to
    // "my.area".
    const QString sub = Path(QString::number(n++));
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString file = sub + QStringLiteral("/my.area.mbtiles");
    {
      SqliteFile made(file);
      // With both zooms given, the single tile at 0/0/0 matters just for its first bytes, from
      // which the format is told when the metadata has none that can be used.
      made.Meta("minzoom", "0");
      made.Meta("maxzoom", "1");
      for (const auto& [name, value] : row.metadata) made.Meta(name, value);
      made.Tile(0, 0, 0, row.firstTile);
    }
    const auto reader = OpenOrFail(file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Name(), row.name);
    EXPECT_EQ(reader->Format(), row.format);
    EXPECT_EQ(reader->FileExt(), row.format.isEmpty() ? QString() : u'.' + row.format);
    const auto bounds = reader->Bounds();
    // arg prints a double with six significant digits by default, enough for the numbers of the
    // table: -85.0511 comes out as written. Numbers with more digits would be rounded and need
    // another comparison.
    EXPECT_EQ(bounds ? QStringLiteral("%1,%2,%3,%4").arg(bounds->west).arg(bounds->south).arg(bounds->east).arg(bounds->north)
                     : none,
              row.bounds);
    const auto center = reader->Center();
    EXPECT_EQ(center ? QStringLiteral("%1,%2,%3").arg(center->longitude).arg(center->latitude).arg(center->zoom) : none,
              row.center);
  }
}

// Tags go before references are decoded, so "&lt;b&gt;" ends as the text "<b>" and is not dropped
// as a tag. Code points that are no characters, such as 1114112 (0x110000, one past the last),
// turn into U+FFFD, whose UTF-8 bytes are EF BF BD. Control characters and runs of white space
// become one space, and none is left at the end.
TEST(PlainTextOfHtml, DropsTagsAndDecodesReferences) {
  const struct {
    const char* html;
    const char* text;
  } rows[] = {
      {"<a href=\"https://www.openstreetmap.org/copyright\">&copy; OpenStreetMap contributors</a>",
       "© OpenStreetMap contributors"},
      {"<a href='x'>A</a>,<a href='y'>B</a>", "A,B"},        // inline tags join
      {"line<br>next<br/>last", "line next last"},          // breaks part words
      {"<p>one</p><p>two</p>", "one two"},
      {"&lt;b&gt; &amp; &quot;q&quot; &apos;", "<b> & \"q\" '"},
      {"&#169; &#xA9; &#XA9;", "© © ©"},
      {"&#0; &#xD800; &#1114112;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},  // no such characters
      {"&bogus; & &#x; &#12a;", "&bogus; & &#x; &#12a;"},   // no references: kept as text
      {"a < b > c", "a < b > c"},                           // no tags
      {"kept<!-- dropped <a> -->, kept", "kept, kept"},
      {"before<a href='never closed", "before"},            // the rest is inside the tag
      {"tab\there\x01" "and\r\nthere  ", "tab here and there"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(PlainTextOfHtml(QString::fromUtf8(row.html)), QString::fromUtf8(row.text)) << row.html;
}

// Files that are no MBTiles to read: each refused with a sentence naming
// it, SQLite's or the system's words after it.
TEST_F(MBTilesReaderTest, RefusesBadFilesSayingWhy) {
  std::vector<TileKey> tiles;
  const QByteArray exported = ReadAll(Exported(tiles));
  // Keeps the two cuts apart: half of the file is then more than 4096 bytes, well past the 100
  // bytes the next row leaves.
  ASSERT_GT(exported.size(), 8192);
  // Has to outlive the make function that sets it, or the lock would be gone before Open is
  // called. It is declared ahead of the table because a lambda there captures it by reference.
  std::unique_ptr<SqliteFile> locker;  // holds a file locked while it is opened
  const struct {
    const char* what;
    std::function<void(const QString& path)> make;
    QString why;
  } rows[] = {
      {"a missing path", [](const QString&) {}, "ファイルがありません (No such file or directory)"},
      {"a folder", [](const QString& path) { QDir().mkpath(path); }, "フォルダーです。ファイルを選んでください"},
      // Opening one for reading would wait for a writer.
      {"a FIFO", [](const QString& path) { ::mkfifo(QFile::encodeName(path).constData(), 0644); },
       "ふつうのファイルではありません"},
      {"an empty file", [](const QString& path) { WriteBytes(path, {}); }, "ファイルが空です"},
      {"cut to half",
       [&](const QString& path) { WriteBytes(path, exported.left(exported.size() / 2)); },
       "ファイルが壊れているか、途中で切れています (database disk image is malformed)"},
      {"cut to 100 bytes", [&](const QString& path) { WriteBytes(path, exported.left(100)); },
       "ファイルが壊れているか、途中で切れています (database disk image is malformed)"},
      {"a PNG", [](const QString& path) { WriteBytes(path, Png(0)); },
       "SQLite のファイルではありません (file is not a database)"},
      {"text", [](const QString& path) { WriteBytes(path, "name,value\nformat,png\n"); },
       "SQLite のファイルではありません (file is not a database)"},
      {"SQLite's header, then garbage",
       [](const QString& path) { WriteBytes(path, QByteArray("SQLite format 3\0", 16) + QByteArray(8000, '\x5a')); },
       "SQLite のファイルではありません (file is not a database)"},
      {"SQLite without tiles", [](const QString& path) { SqliteFile(path, "CREATE TABLE metadata (name, value);"); },
       "タイルの表 tiles (zoom_level, tile_column, tile_row, tile_data) がありません (no such table: tiles)"},
      {"tiles with other columns",
       [](const QString& path) { SqliteFile(path, "CREATE TABLE tiles (z, x, y, tile_data);"); },
       "タイルの表 tiles (zoom_level, tile_column, tile_row, tile_data) がありません (no such column: zoom_level)"},
      {"no zooms anywhere", [](const QString& path) { SqliteFile made(path); made.Meta("minzoom", "3"); },
       "ズームレベルがメタデータ (minzoom, maxzoom) にも、0 から 30 のタイルにもありません"},
      {"tiles at no zoom of 0..30",
       [](const QString& path) {
         SqliteFile made(path);
         made.Tile(31, 0, 0, Png(0));
       },
       "ズームレベルがメタデータ (minzoom, maxzoom) にも、0 から 30 のタイルにもありません"},
      {"a link to /dev/zero", [](const QString& path) { QFile::link(QStringLiteral("/dev/zero"), path); },
       "ふつうのファイルではありません"},
      {"locked by another program",
       [&](const QString& path) {
         // The two zooms are committed before the transaction starts, so the lock is what stands
         // in the way of reading them. BEGIN EXCLUSIVE keeps other connections from reading a file
         // that is not in WAL mode, and it stays in force until locker is reset.
         locker = std::make_unique<SqliteFile>(path);
         locker->Meta("minzoom", "0");
         locker->Meta("maxzoom", "0");
         locker->Exec("BEGIN EXCLUSIVE");
       },
       "ほかのプログラムがファイルに書き込み中です (database is locked)"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QString file = Path(QStringLiteral("bad%1.mbtiles").arg(n++));
    row.make(file);
    QString problem;
    EXPECT_FALSE(MBTilesReader::Open(file, problem));
    // Both arguments go in with one call to arg, so a percent sign and digit in the path or the
    // reason would not be taken for a place to fill.
    EXPECT_EQ(problem, QStringLiteral("MBTiles ファイル %1 を開けません: %2").arg(file, row.why));
    // Closes the locking connection, which rolls its transaction back. For the other rows the
    // pointer is null and this does nothing.
    locker.reset();
  }
}

// Files whose open would hold the caller for good, or for long: each is given
// up naming the file. The bound asserted is loose: that the open returns.
TEST_F(MBTilesReaderTest, GivesUpAnOpenThatTakesTooLong) {
  const struct {
    const char* what;
    std::function<void(const QString& path)> make;
  } rows[] = {
      {"metadata a slow view",
       [](const QString& path) {
         // Creating a view does not evaluate it, so the slow call starts when the reader asks for
         // a value. instr then tries about 4,000,000 starting points and at each matches 4,000,000
         // zero bytes before the last byte, 1, differs.
         SqliteFile(path,
                    "CREATE VIEW metadata AS SELECT 'name' AS name, " SLOW_VALUE " AS value;"
                    "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);");
       }},
      // Without a format in the metadata the first tile tells it.
      {"tiles a slow view",
       [](const QString& path) {
         SqliteFile made(path,
                         "CREATE TABLE metadata (name text, value text);"
                         "CREATE VIEW tiles AS SELECT 5 AS zoom_level, 1 AS tile_column, 1 AS tile_row, " SLOW_VALUE
                         " AS tile_data;");
         made.Meta("minzoom", "5");
         made.Meta("maxzoom", "5");
       }},
      // Without zooms in the metadata the rows tell them: 10^12 of them.
      {"tiles a cartesian join",
       [](const QString& path) {
         // The recursive query fills t with i from 0 to 999, and joining t four times gives 1000^4
         // rows. The zoom is a sum of four columns, which no index holds, so finding the smallest
         // and largest means going through the rows.
         SqliteFile(path,
                    "CREATE TABLE t (z);"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                    "INSERT INTO t SELECT i % 31 FROM n;"
                    "CREATE VIEW tiles AS SELECT a.z + b.z + c.z + d.z AS zoom_level, 0 AS tile_column, "
                    "0 AS tile_row, x'00' AS tile_data FROM t a, t b, t c, t d;");
       }},
      {"tiles a recursive query that never ends", [](const QString& path) { SqliteFile(path, kEndlessSchema); }},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QString file = Path(QStringLiteral("slow%1.mbtiles").arg(n++));
    row.make(file);
    QString problem;
    // The steady clock does not jump when the system time is set, so the measured span is real.
    // The slow calls run for minutes, so an open that waited for SQLite to finish would miss the
    // bound of ten seconds.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(MBTilesReader::Open(file, problem));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(problem, QStringLiteral("%1 の読み込みに時間がかかりすぎるため、開くのをやめました").arg(file));
  }
}

TEST_F(MBTilesReaderTest, AStoppedOpenIsGivenUp) {
  const QString file = Path(QStringLiteral("slow.mbtiles"));
  SqliteFile(file, "CREATE VIEW metadata AS SELECT 'name' AS name, " SLOW_VALUE " AS value;"
                   "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);");
  const auto stop = std::make_shared<MBTilesStop>();
  QString problem;
  // Stopped from another thread, before or while it runs.
  std::thread stopper([&] { stop->Stop(); });
  // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
  // ends the whole program. The thread also uses stop by reference, so it must be joined before
  // this function is left.
  EXPECT_FALSE(MBTilesReader::Open(file, problem, stop));
  stopper.join();
  // An open that was stopped gives the same sentence as one that ran out of time.
  EXPECT_EQ(problem, QStringLiteral("%1 の読み込みに時間がかかりすぎるため、開くのをやめました").arg(file));
}

// A tile SQLite cannot stop reading: that tile and those asked meanwhile
// fail, and the reader goes without waiting for SQLite.
TEST_F(MBTilesReaderTest, ASlowTileIsGivenUp) {
  const QString file = Path(QStringLiteral("slowtile.mbtiles"));
  {
    // Zooms and format are all in the metadata, so the open has no need to look into the slow view
    // and succeeds. The first call to Tile is what runs into it.
    SqliteFile made(file,
                    "CREATE TABLE metadata (name text, value text);"
                    "CREATE VIEW tiles AS SELECT 5 AS zoom_level, 1 AS tile_column, 1 AS tile_row, " SLOW_VALUE
                    " AS tile_data;");
    made.Meta("minzoom", "5");
    made.Meta("maxzoom", "5");
    made.Meta("format", "png");
  }
  auto reader = OpenOrFail(file);
  ASSERT_TRUE(reader);
  const QString given = QStringLiteral("MBTiles ファイル %1 のタイル 5/1/30 を読めません: 読むのに手間がかかりすぎます (interrupted)")
                            .arg(file);
  // The second call comes while SQLite may still be busy with the first. It has to fail with the
  // same sentence, not wait for its turn.
  for (int i = 0; i < 2; ++i) {
    const MBTilesTile read = reader->Tile({5, 1, 30});
    EXPECT_EQ(read.outcome, MBTilesTileOutcome::Failed);
    EXPECT_EQ(read.problem, given);
  }
  // Stopped before the call is made, so this covers a stop that is already set when Tile is
  // entered. Just the outcome is checked here, not the sentence.
  const auto stop = std::make_shared<MBTilesStop>();
  stop->Stop();
  EXPECT_EQ(reader->Tile({5, 1, 30}, stop).outcome, MBTilesTileOutcome::Failed);
  reader.reset();  // returns, SQLite still inside the view
}

// Too long to show, or for SQLite to read here: only that key is left out.
TEST_F(MBTilesReaderTest, LeavesOutAMetadataValueTooLong) {
  const QString file = Path(QStringLiteral("long.mbtiles"));
  {
    SqliteFile made(file);
    // One byte more than the reader takes for a single value, as each n is one byte in UTF-8. The
    // attribution below can be read but is too long to show, so the two are left out for different
    // reasons.
    made.Run("INSERT INTO metadata VALUES ('name', ?1)", {QString(MBTilesReader::MaxTileBytes + 1, u'n')});
    made.Run("INSERT INTO metadata VALUES ('attribution', ?1)", {QString(5000, u'a')});
    // Stored after the two long values, so these keys also show that the reader carries on past a
    // row it could not read.
    made.Meta("minzoom", "2");
    made.Meta("maxzoom", "4");
    made.Meta("format", "png");
    made.Meta("center", "139.7,35.6,3");
    made.Tile(2, 1, 1, Png(0));
  }
  const auto reader = OpenOrFail(file);
  ASSERT_TRUE(reader);
  // The name falls back to the file's name without its suffix; the attribution has nothing to fall
  // back to and stays empty.
  EXPECT_EQ(reader->Name(), QStringLiteral("long"));
  EXPECT_EQ(reader->Attribution(), QString());
  EXPECT_EQ(reader->MinZoom(), 2);
  EXPECT_EQ(reader->MaxZoom(), 4);
  EXPECT_EQ(reader->Format(), QStringLiteral("png"));
  ASSERT_TRUE(reader->Center());
  EXPECT_EQ(reader->Center()->zoom, 3);
  ExpectFound(*reader, {2, 1, 2}, Png(0));
}

TEST_F(MBTilesReaderTest, RefusesAFileItMayNotRead) {
  if (IsRoot()) GTEST_SKIP() << "root reads every file";
  const QString file = Path(QStringLiteral("secret.mbtiles"));
  { SqliteFile made(file); }
  // Leaves the owner the right to write but not to read. The mode is changed after the writer has
  // closed the file, as creating the tables needs both rights.
  ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0200), 0);
  QString problem;
  EXPECT_FALSE(MBTilesReader::Open(file, problem));
  EXPECT_EQ(problem, QStringLiteral("MBTiles ファイル %1 を開けません: 読む権限がありません (Permission denied)").arg(file));
}

TEST_F(MBTilesReaderTest, TilesOutsideTheWorldOrTooLargeOrEmpty) {
  const QString file = Path(QStringLiteral("edges.mbtiles"));
  // Exactly at the limit and therefore still to be read; the tile beside it is one byte larger and
  // must fail.
  const QByteArray largest(MBTilesReader::MaxTileBytes, 'L');
  {
    SqliteFile made(file);
    made.Meta("minzoom", "0");
    made.Meta("maxzoom", "30");
    // Row 0 is the southernmost in TMS, so the reader has to be asked for row (1 << 30) - 1. That
    // is the largest row of any zoom accepted, and it still fits an int.
    made.Tile(30, (1 << 30) - 1, 0, Png(0));  // the world's south-east corner at its deepest
    made.Tile(1, 0, 0, QByteArray(MBTilesReader::MaxTileBytes + 1, 'x'));
    made.Tile(1, 1, 0, largest);
    // This row and the next two exist but hold no picture: an empty blob, NULL and a number. Each
    // must read as NotThere, not as a failure or as a tile without bytes.
    made.Tile(2, 0, 0, QByteArray());
    made.Tile(2, 1, 0, QVariant());
    made.Tile(2, 2, 0, 12345);
    // Rows a world of the zoom does not have, at numbers the flip of a
    // row outside it would give.
    made.Tile(3, 8, 7, Png(1));
    // Zoom 3 has rows 0 to 7. Asking for {3, 0, -1} flips to 7 + 1 = 8, this row, and {3, 0, 8}
    // flips to -1, the next one. A reader that flipped without checking the range first would hand
    // out these pictures.
    made.Tile(3, 0, 8, Png(2));
    made.Tile(3, 0, -1, Png(3));
  }
  const auto reader = OpenOrFail(file);
  ASSERT_TRUE(reader);
  ExpectFound(*reader, {30, (1 << 30) - 1, (1 << 30) - 1}, Png(0));
  const MBTilesTile large = reader->Tile({1, 0, 1});
  EXPECT_EQ(large.outcome, MBTilesTileOutcome::Failed);
  EXPECT_EQ(large.problem, QStringLiteral("MBTiles ファイル %1 のタイル 1/0/1 を読めません: 値が大きすぎます (16 MiB まで) "
                                          "(string or blob too big)")
                               .arg(file));
  ExpectFound(*reader, {1, 1, 1}, largest);
  // The reader goes on after a failure.
  ExpectFound(*reader, {30, (1 << 30) - 1, (1 << 30) - 1}, Png(0));
  // The extreme numbers need the range check before any arithmetic: shifting by a zoom of -1 or
  // INT_MIN is undefined, and (1 << 30) - 1 - INT_MIN overflows an int. The last key, {0, 0, 0},
  // is a proper tile that the file simply does not have.
  for (const TileKey& tile : std::vector<TileKey>{
           {2, 0, 3}, {2, 1, 3}, {2, 2, 3},  // empty, NULL, a number
           {3, 8, 0}, {3, 0, -1}, {3, 0, 8}, {-1, 0, 0}, {31, 0, 0}, {31, INT_MAX, INT_MAX}, {INT_MIN, 0, 0},
           {30, INT_MAX, 0}, {30, 0, INT_MIN}, {0, 0, 0}})
    ExpectNotThere(*reader, tile);
}

TEST_F(MBTilesReaderTest, ATileQueryThatWouldNeverEndFails) {
  const QString file = Path(QStringLiteral("endless.mbtiles"));
  {
    // The metadata answers all that the open asks for. The view would not: its condition i < 0 is
    // never met, so SQLite goes on counting without giving a single row.
    SqliteFile made(file, kEndlessSchema);
    made.Meta("minzoom", "5");
    made.Meta("maxzoom", "5");
    made.Meta("format", "png");
  }
  const auto reader = OpenOrFail(file);
  ASSERT_TRUE(reader);
  // Here SQLite goes through many short steps, where ASlowTileIsGivenUp has it stuck in one call.
  // Both must end in the same sentence.
  const MBTilesTile read = reader->Tile({5, 1, 30});  // the view's row 1
  EXPECT_EQ(read.outcome, MBTilesTileOutcome::Failed);
  EXPECT_EQ(read.problem,
            QStringLiteral("MBTiles ファイル %1 のタイル 5/1/30 を読めません: 読むのに手間がかかりすぎます (interrupted)")
                .arg(file));
}

// Files in each journal mode, read while their folder stays as it was.
class NothingBeside : public MBTilesReaderTest {
 public:
  // WAL mode is recorded in the file and remains after the writer has closed it. Opened the usual
  // way, such a file gets a new -wal and -shm beside it, which is what these tests rule out.
  void MakeFiles() {
    for (const char* mode : {"delete", "wal"}) {
      SqliteFile made(Path(QStringLiteral("%1.mbtiles").arg(mode)));
      made.Exec((QByteArray("PRAGMA journal_mode = ") + mode).constData());
      // No zooms are stored, so the minimum of 3 that ReadEach expects has to come from the tiles,
      // and the open itself already runs a query on them.
      made.Meta("format", "png");
      made.Tile(3, 2, 1, Png(0));
    }
  }
  void ReadEach() {
    for (const char* mode : {"delete", "wal"}) {
      SCOPED_TRACE(mode);
      const auto reader = OpenOrFail(Path(QStringLiteral("%1.mbtiles").arg(mode)));
      // Leaves ReadEach but not the test that called it, so the listing is still compared after a
      // failed open.
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->MinZoom(), 3);
      ExpectFound(*reader, {3, 2, 6}, Png(0));
    }
  }
};

TEST_F(NothingBeside, ReadingMakesNoFileBesideTheFile) {
  MakeFiles();
  const std::string before = Listing();
  // Makes sure of the starting point: had the writer left a -wal or -shm behind, the comparison at
  // the end would prove nothing.
  ASSERT_EQ(before, "delete.mbtiles wal.mbtiles");
  ReadEach();
  EXPECT_EQ(Listing(), before);
}

TEST_F(NothingBeside, ReadsWhereNothingMayBeWritten) {
  if (IsRoot()) GTEST_SKIP() << "root writes into every folder";
  MakeFiles();
  const std::string before = Listing();
  for (const char* name : {"delete.mbtiles", "wal.mbtiles"})
    ASSERT_EQ(::chmod(QFile::encodeName(Path(name)).constData(), 0444), 0);
  // The folder can still be listed and entered, but no file can be made in it. The files are
  // read-only as well, so neither a journal nor a change to the file is possible. TearDown gives
  // the folder its rights back.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
  ReadEach();
  EXPECT_EQ(Listing(), before);
}

// Another program writing a file in WAL mode: what it has committed is read,
// and its -wal and -shm stay as they were.
TEST_F(MBTilesReaderTest, ReadsWhatAnotherProgramCommittedInWalMode) {
  const QString file = Path(QStringLiteral("live.mbtiles"));
  // Stays open to the end of the test. Were it closed before the reader, SQLite would fold the
  // -wal into the file and delete it, and there would be no live writer to read beside.
  SqliteFile writer(file);
  // Without automatic checkpoints the rows written below stay in the -wal. Finding the tile
  // therefore shows that the reader takes the -wal into account and not just the main file.
  writer.Exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  writer.Meta("minzoom", "0");
  writer.Meta("maxzoom", "4");
  writer.Tile(4, 3, 2, Png(5));
  const std::string before = Listing();
  ASSERT_EQ(before, "live.mbtiles live.mbtiles-shm live.mbtiles-wal");
  {
    const auto reader = OpenOrFail(file);
    ASSERT_TRUE(reader);
    // The tile was stored at row 2, and at zoom 4 the flip gives 15 - 2 = 13.
    ExpectFound(*reader, {4, 3, 13}, Png(5));
  }
  // Compared after the reader has closed: closing must not remove the -wal and -shm that the
  // writer is still using.
  EXPECT_EQ(Listing(), before);
}

}  // namespace
