#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tiles/TileGeometry.h"

// An MBTiles file opened read-only as a layer: the file may come from
// anywhere (this program's export, GDAL, a phone app, someone hostile) and
// lie on a read-only medium. Nothing is ever written to it and nothing is
// made beside it: no journal, no -wal, no -shm. The tiles may be a table or
// a view; metadata is optional.
//
// Every query is bounded: values longer than MaxTileBytes are refused by
// SQLite before they are read into memory, each query is stopped after a
// fixed number of SQLite's steps and after QueryTime (a view over a
// recursive query runs forever otherwise), and a file another program holds
// locked is waited for as long. SQLite runs on a thread of the reader's own:
// a caller waits for it no longer than QueryTime and a moment, or until its
// MBTilesStop is stopped, and goes; one function call a view makes may
// outlast any check SQLite makes between its steps, and is left behind,
// the thread holding its own share of the connection.
//
// Metadata values longer than 4096 bytes are taken as absent, also those
// too long for SQLite to read here.
//
// Threads: the accessors read what Open found and may be called from any
// thread; Tile() may be too, calls taking turns on the one connection.

// Tells readers waiting for SQLite, from any thread, to give up at once:
// what is under way then and every later call. Shared between the one who
// may stop and those who wait.
class MBTilesStop {
 public:
  void Stop();
  bool Stopped() const;
  // Calls wake (at once when stopped already) when the stop comes, until
  // Unwatch; for the reader's waits.
  std::uint64_t Watch(std::function<void()> wake);
  void Unwatch(std::uint64_t watch);

 private:
  mutable std::mutex m_mutex;
  bool m_stopped = false;
  std::uint64_t m_last = 0;
  std::map<std::uint64_t, std::function<void()>> m_watching;
};

// Degrees; west <= east and south <= north, within -180..180 and -90..90.
struct MBTilesBounds {
  double west = 0, south = 0, east = 0, north = 0;
};

// Where the file's maker wanted the view: degrees and a zoom of 0..30.
struct MBTilesCenter {
  double longitude = 0, latitude = 0;
  int zoom = 0;
};

// Switched on without default, so that a new case is met everywhere.
enum class MBTilesTileOutcome {
  Found,     // data holds the tile's bytes, never empty
  NotThere,  // no such tile in the file (or outside the world, or empty)
  Failed,    // the file could not be read; problem says why
};

struct MBTilesTile {
  MBTilesTileOutcome outcome = MBTilesTileOutcome::NotThere;
  QByteArray data;
  QString problem;  // Failed: a sentence naming the file and the tile
};

class MBTilesReader {
 public:
  // A longer tile is Failed, never read into memory.
  static constexpr int MaxTileBytes = 16 << 20;
  // The longest the open, or one tile's query, may take.
  static constexpr std::chrono::milliseconds QueryTime{2000};

  // The reader, or nullptr with problem set to a sentence naming the file,
  // SQLite's or the system's own words at its end: "MBTiles ファイル <path>
  // を開けません: SQLite のファイルではありません (file is not a database)".
  // Refused: a missing path, a folder or other non-file, one that cannot be
  // read, an empty file, one that is not SQLite, truncated or damaged, one
  // locked by another program past QueryTime, one without a tiles table or
  // view having zoom_level, tile_column, tile_row and tile_data, and one
  // whose zooms neither the metadata nor the rows tell. An open that takes
  // longer than QueryTime, or is stopped, is given up: "<path> の読み込みに
  // 時間がかかりすぎるため、開くのをやめました".
  static std::unique_ptr<MBTilesReader> Open(const QString& path, QString& problem,
                                             const std::shared_ptr<MBTilesStop>& stop = nullptr);
  ~MBTilesReader();
  MBTilesReader(const MBTilesReader&) = delete;
  MBTilesReader& operator=(const MBTilesReader&) = delete;

  QString Path() const;
  // The metadata's name, simplified; without one, the file's name less its
  // last extension.
  QString Name() const;
  // The metadata's attribution as the file has it (it may be HTML); empty:
  // none.
  QString Attribution() const;
  // The same for display: tags dropped, character references decoded,
  // white space run together.
  QString AttributionText() const;
  // 0..30 and MinZoom() <= MaxZoom(): the metadata's minzoom and maxzoom
  // when both are such, otherwise the least and greatest zoom_level of the
  // rows within 0..30.
  int MinZoom() const;
  int MaxZoom() const;
  // The tiles' format in lower case, "png", "jpg", "webp", "pbf", ...: the
  // metadata's format ("jpeg" and "image/png" are taken too), else told by
  // the first tile's bytes; empty when neither tells.
  QString Format() const;
  // The extension with its dot that names the decoder: ".png", ".jpg", or
  // "." and the format; empty with Format().
  QString FileExt() const;
  // From the metadata, when it holds numbers in range.
  std::optional<MBTilesBounds> Bounds() const;
  std::optional<MBTilesCenter> Center() const;

  // The tile at the slippy-map numbering. The file's rows count from the
  // south (TMS) unless its metadata says scheme "xyz". Tiles outside the
  // world are NotThere without a query. One that takes longer than
  // QueryTime, or is stopped, is Failed at once, as are the calls made while
  // SQLite is still on a query given up.
  MBTilesTile Tile(const TileKey& tile, const std::shared_ptr<MBTilesStop>& stop = nullptr) const;

 private:
  struct State;
  explicit MBTilesReader(std::shared_ptr<State> state);

  // Shared with the reader's thread, which may outlive the reader.
  std::shared_ptr<State> m_state;
};

// HTML as one line of plain text: tags dropped, character references
// decoded, white space run together and trimmed.
QString PlainTextOfHtml(const QString& html);
