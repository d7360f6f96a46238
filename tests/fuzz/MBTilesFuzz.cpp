// Any bytes as an MBTiles file: Open gives a reader or a sentence naming the
// file, never both; what a reader tells lies within what it promises; every
// tile of zooms 0 to 3 and those at the rows the file holds come Found within
// the size limit, NotThere, or Failed with a sentence; and nothing is left
// beside the file.

#include <sqlite3.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tiles/MBTilesReader.h"

namespace {

std::unique_ptr<QTemporaryDir> g_folder;

// The system's SQLite is not instrumented, so libFuzzer sees none of its
// branches. What it logs stands in for them: each error's code and the
// start of its text, up to the names it quotes ("no such table", not which),
// and for damage the line of SQLite's source that found it, so an input
// that makes SQLite notice damage somewhere new is kept.
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t g_seen[1 << 14];

std::uint32_t Mix(std::uint32_t hash, std::uint32_t value) { return (hash ^ value) * 16777619u; }

void See(std::uint32_t feature) { g_seen[feature % sizeof g_seen] = 1; }

void Logged(void*, int code, const char* message) {
  std::uint32_t hash = Mix(2166136261u, std::uint32_t(code));
  for (const char* c = message; c && *c && !std::strchr(":(\"'", *c); ++c) hash = Mix(hash, std::uint8_t(*c));
  See(hash);
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "MBTilesFuzz: %s\n", what);
  std::abort();
}

// The keys of a few rows as the file holds them, read with SQLite alone, so
// that lookups also hit rows that are there.
std::vector<TileKey> RowsOf(const QString& path) {
  std::vector<TileKey> rows;
  sqlite3* db = nullptr;
  const QByteArray uri = "file:" + QFile::encodeName(path) + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
    // A view may never end; a million steps is plenty for eight rows.
    int calls = 1000;
    sqlite3_progress_handler(db, 1000, [](void* left) { return --*static_cast<int*>(left) < 0 ? 1 : 0; }, &calls);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row FROM tiles LIMIT 8", -1, &query, nullptr) ==
        SQLITE_OK)
      while (sqlite3_step(query) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int(query, 0), sqlite3_column_int(query, 1), sqlite3_column_int(query, 2));
    sqlite3_finalize(query);
  }
  sqlite3_close_v2(db);
  return rows;
}

void CheckTile(const MBTilesReader& reader, const TileKey& tile) {
  const MBTilesTile read = reader.Tile(tile);
  See(Mix(0x7117u, std::uint32_t(read.outcome)));
  switch (read.outcome) {
    case MBTilesTileOutcome::Found:
      Check(tile.InWorld(), "a tile outside the world was found");
      Check(!read.data.isEmpty() && read.data.size() <= MBTilesReader::MaxTileBytes, "a found tile's size is off");
      Check(read.problem.isEmpty(), "a found tile has a problem");
      return;
    case MBTilesTileOutcome::NotThere:
      Check(read.data.isEmpty() && read.problem.isEmpty(), "a tile not there has bytes or a problem");
      return;
    case MBTilesTileOutcome::Failed:
      Check(tile.InWorld(), "a tile outside the world was looked for");
      Check(read.data.isEmpty(), "a failed tile has bytes");
      Check(read.problem.startsWith(QStringLiteral("MBTiles ファイル ") + reader.Path() + QStringLiteral(" のタイル ")),
            "a failed tile's problem does not name the file and the tile");
      return;
  }
  Check(false, "no outcome");
}

void CheckReader(const MBTilesReader& reader, const QString& path) {
  Check(reader.Path() == path, "the reader names another file");
  Check(!reader.Name().isEmpty() && reader.Name() == reader.Name().simplified(), "the name is empty or not simplified");
  Check(reader.MinZoom() >= 0 && reader.MinZoom() <= reader.MaxZoom() && reader.MaxZoom() <= 30, "zooms out of order");
  const QString format = reader.Format();
  Check(format.size() <= 10, "a long format");
  for (const QChar c : format) Check((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'), "a format of odd characters");
  Check(reader.FileExt() == (format.isEmpty() ? QString() : u'.' + format), "the extension is not the format's");
  if (const auto bounds = reader.Bounds())
    Check(bounds->west >= -180 && bounds->west <= bounds->east && bounds->east <= 180 && bounds->south >= -90 &&
              bounds->south <= bounds->north && bounds->north <= 90,
          "bounds out of range");
  if (const auto center = reader.Center())
    Check(std::fabs(center->longitude) <= 180 && std::fabs(center->latitude) <= 90 && center->zoom >= 0 &&
              center->zoom <= 30,
          "center out of range");
  const QString plain = reader.AttributionText();
  Check(plain == plain.simplified(), "the attribution's text is not simplified");

  for (int zoom = 0; zoom <= 3; ++zoom)
    for (int column = 0; column < (1 << zoom); ++column)
      for (int row = 0; row < (1 << zoom); ++row) CheckTile(reader, {zoom, column, row});
  for (const TileKey& held : RowsOf(path)) {
    CheckTile(reader, held);
    if (held.InWorld()) CheckTile(reader, {held.zoom, held.column, (1 << held.zoom) - 1 - held.row});
  }
  CheckTile(reader, {reader.MaxZoom(), -1, 0});
  CheckTile(reader, {31, 0, 0});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before SQLite's first use, which fixes its configuration.
  sqlite3_config(SQLITE_CONFIG_LOG, &Logged, nullptr);
  g_folder = std::make_unique<QTemporaryDir>();
  if (!g_folder->isValid()) {
    std::fprintf(stderr, "MBTilesFuzz: no temporary folder: %s\n", qPrintable(g_folder->errorString()));
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString path = g_folder->filePath(QStringLiteral("input.mbtiles"));
  {
    QFile file(path);
    Check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
              file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size),
          "the input cannot be saved");
  }
  {
    QString problem;
    const auto reader = MBTilesReader::Open(path, problem);
    if (reader) {
      Check(problem.isEmpty(), "a reader with a problem");
      CheckReader(*reader, path);
    } else {
      // The sentence without the file's name or SQLite's words: which check refused it.
      std::uint32_t hash = 2166136261u;
      for (const QChar c : QStringView(problem).mid(std::max<qsizetype>(0, problem.indexOf(u':')))) {
        if (c == u'(') break;
        hash = Mix(hash, c.unicode());
      }
      See(hash);
      Check(problem.startsWith(QStringLiteral("MBTiles ファイル ") + path + QStringLiteral(" を開けません: ")),
            "a refusal does not name the file");
    }
  }
  const QStringList beside =
      QDir(g_folder->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  Check(beside == QStringList{QStringLiteral("input.mbtiles")}, "something was made beside the file");
  return 0;
}
