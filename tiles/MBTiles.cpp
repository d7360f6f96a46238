#include "tiles/MBTiles.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"
#include "tiles/SqliteHandles.h"
#include "tiles/TileStore.h"

namespace {

using sqlite::Connection;
using sqlite::Primary;
using sqlite::Statement;
using sqlite::SystemReason;

// Deeper zooms have tile numbers past an int.
constexpr int kDeepestZoom = 30;

// Why the last call on db failed, in the system's words where it was the system.
QString ReasonOf(sqlite3* db, int rc) {
  const int error = db ? sqlite3_system_errno(db) : 0;
  if (error != 0) return SystemReason(error);
  return QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

constexpr char kPartInfix[] = ".part-";

std::atomic<MBTilesStepHook> g_stepHook{nullptr};

void Reached(MBTilesStep step) {
  if (const MBTilesStepHook hook = g_stepHook.load()) hook(step);
}

// "<file>.part-<owner>-XXXXXX" beside the file, made by us alone, and removed
// unless it was renamed over the file; the owner, as the cache's temporary
// files name it, lets a later run remove it once a kill left it behind. Its descriptor stays open while SQLite works
// on the file: closing another descriptor of it would drop SQLite's locks.
class PartFile {
 public:
  explicit PartFile(const QString& file) : m_target(QFile::encodeName(file)) {}
  ~PartFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_path.isEmpty()) ::unlink(m_path.constData());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool Make(QString& reason) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      QByteArray path = m_target + kPartInfix + platform::OwnerTag() + '-';
      for (int i = 0; i < 6; ++i) path += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters) - 1)];
      // Mode 0666 under the umask, as any file the user makes.
      const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        m_fd = fd;
        m_path = path;
        return true;
      }
      if (errno != EEXIST) {
        m_error = errno;
        reason = SystemReason(errno);
        return false;
      }
    }
    m_error = EEXIST;
    reason = SystemReason(EEXIST);
    return false;
  }
  QByteArray Path() const { return m_path; }

  // On disk, then in the file's place; a power cut leaves the old file or
  // the whole new one.
  bool Commit(QString& reason) {
    if (::fdatasync(m_fd) != 0) return Fail(reason);
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) return Fail(reason);
    if (::rename(m_path.constData(), m_target.constData()) != 0) return Fail(reason);
    m_path.clear();
    return true;
  }

  // The errno of the last failure.
  int Error() const { return m_error; }

 private:
  bool Fail(QString& reason) {
    m_error = errno;
    reason = SystemReason(errno);
    return false;
  }

  QByteArray m_target;
  QByteArray m_path;  // empty once renamed
  int m_fd = -1;
  int m_error = 0;
};

// A number as the store names a tile's folder or file: decimal digits
// without sign or leading zero, no more than an int holds.
bool ParsePlain(QStringView text, int& value) {
  if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text[0] == u'0')) return false;
  std::int64_t number = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return false;
    number = number * 10 + (c.unicode() - u'0');
  }
  if (number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// The area's tiles with those under another one left out, so that the
// subtrees walked are disjoint and no tile comes twice.
class Area {
 public:
  explicit Area(const std::vector<TileKey>& listed) {
    std::vector<TileKey> sorted = listed;
    std::sort(sorted.begin(), sorted.end(),
              [](const TileKey& a, const TileKey& b) { return Key(a) < Key(b); });
    for (const TileKey& tile : sorted) {
      if (!tile.InWorld() || Covers(tile)) continue;
      m_tiles.push_back(tile);
      m_keys.insert(Key(tile));
      m_columns.insert({tile.zoom, tile.column});
      m_zooms.insert(tile.zoom);
    }
  }

  const std::vector<TileKey>& Tiles() const { return m_tiles; }

  // Whether the tile is one of the area's or lies under one.
  bool Covers(const TileKey& tile) const {
    for (const int zoom : m_zooms) {
      if (zoom > tile.zoom) break;
      const int shift = tile.zoom - zoom;
      if (m_keys.count({zoom, tile.column >> shift, tile.row >> shift})) return true;
    }
    return false;
  }
  // Whether some tile of the column at the zoom does.
  bool CoversColumn(int zoom, int column) const {
    for (const int areaZoom : m_zooms) {
      if (areaZoom > zoom) break;
      if (m_columns.count({areaZoom, column >> (zoom - areaZoom)})) return true;
    }
    return false;
  }

 private:
  using TileTuple = std::tuple<int, int, int>;
  static TileTuple Key(const TileKey& tile) { return {tile.zoom, tile.column, tile.row}; }

  std::vector<TileKey> m_tiles;
  std::set<TileTuple> m_keys;
  std::set<std::pair<int, int>> m_columns;
  std::set<int> m_zooms;
};

bool Writes(const std::set<int>& zooms, int zoom) { return zooms.empty() || zooms.count(zoom) != 0; }

std::int64_t CountOf(const Area& area, int minZoom, int maxZoom, const std::set<int>& zooms = {}) {
  std::int64_t count = 0;
  // Disjoint subtrees of the world's at most 30 levels: the sum stays under
  // 4^31 / 3.
  for (const TileKey& tile : area.Tiles())
    for (int zoom = std::max(minZoom, tile.zoom); zoom <= maxZoom; ++zoom)
      if (Writes(zooms, zoom)) count += std::int64_t{1} << (2 * (zoom - tile.zoom));
  return count;
}

// A tile's corner lines in degrees; a fraction of a row is a line within it.
double Longitude(double column, int zoom) { return std::ldexp(column, -zoom) * 360.0 - 180.0; }
double Latitude(double row, int zoom) {
  const double y = std::ldexp(row, -zoom);
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y))) * 180.0 / std::numbers::pi;
}

// Six decimals are a tenth of a pixel at zoom 18, the deepest of the
// store's layers: GDAL's grid, made from bounds, falls on the tiles' edges.
QString Degrees(double value) { return QString::number(value, 'f', 6); }

// What a run has written: the extent of its tiles at every zoom, and the
// tiles of the least zoom, where the center is put.
class WrittenTiles {
 public:
  void Add(const TileKey& tile) {
    Extent& extent = m_extents[static_cast<size_t>(tile.zoom)];
    extent.west = std::min(extent.west, tile.column);
    extent.east = std::max(extent.east, tile.column);
    extent.north = std::min(extent.north, tile.row);
    extent.south = std::max(extent.south, tile.row);
    // Zooms are walked upwards: the first tile's is the least.
    if (m_least.empty() || m_least.front().zoom == tile.zoom) m_least.push_back(tile);
  }

  bool Empty() const { return m_least.empty(); }
  // Not Empty() for these.
  int LeastZoom() const { return m_least.front().zoom; }
  int GreatestZoom() const {
    int greatest = LeastZoom();
    for (int zoom = greatest; zoom <= kDeepestZoom; ++zoom)
      if (Holds(zoom)) greatest = zoom;
    return greatest;
  }
  bool Holds(int zoom) const { return m_extents[static_cast<size_t>(zoom)].east >= 0; }

  // West, south, east, north: the union of every zoom's tiles.
  std::array<double, 4> Bounds() const {
    std::array<double, 4> bounds{180.0, 90.0, -180.0, -90.0};
    for (int zoom = 0; zoom <= kDeepestZoom; ++zoom) {
      if (!Holds(zoom)) continue;
      const Extent& extent = m_extents[static_cast<size_t>(zoom)];
      bounds[0] = std::min(bounds[0], Longitude(extent.west, zoom));
      bounds[1] = std::min(bounds[1], Latitude(extent.south + 1.0, zoom));
      bounds[2] = std::max(bounds[2], Longitude(extent.east + 1.0, zoom));
      bounds[3] = std::max(bounds[3], Latitude(extent.north, zoom));
    }
    return bounds;
  }

  // Longitude and latitude: the middle of bounds when a tile of the least
  // zoom lies there, else the middle of the tile nearest to it, so that a
  // reader opening the file at the center shows a tile.
  std::pair<double, double> Center() const {
    const std::array<double, 4> bounds = Bounds();
    const double longitude = (bounds[0] + bounds[2]) / 2;
    const double latitude = (bounds[1] + bounds[3]) / 2;
    const int zoom = LeastZoom();
    // The middle in tile units of the least zoom.
    const double x = std::ldexp((longitude + 180.0) / 360.0, zoom);
    const double radians = latitude * std::numbers::pi / 180.0;
    const double y = std::ldexp((1.0 - std::asinh(std::tan(radians)) / std::numbers::pi) / 2.0, zoom);
    const TileKey* nearest = &m_least.front();
    double nearestDistance = std::numeric_limits<double>::infinity();
    for (const TileKey& tile : m_least) {
      if (x >= tile.column && x < tile.column + 1.0 && y >= tile.row && y < tile.row + 1.0)
        return {longitude, latitude};
      const double dx = tile.column + 0.5 - x;
      const double dy = tile.row + 0.5 - y;
      if (dx * dx + dy * dy < nearestDistance) {
        nearestDistance = dx * dx + dy * dy;
        nearest = &tile;
      }
    }
    return {Longitude(nearest->column + 0.5, zoom), Latitude(nearest->row + 0.5, zoom)};
  }

  // "6 to 8", "9", or the zooms one by one when some between are missing.
  QString ZoomsText() const {
    const int least = LeastZoom();
    const int greatest = GreatestZoom();
    if (least == greatest) return QString::number(least);
    QStringList zooms;
    for (int zoom = least; zoom <= greatest; ++zoom)
      if (Holds(zoom)) zooms << QString::number(zoom);
    if (zooms.size() == greatest - least + 1) return QStringLiteral("%1 to %2").arg(least).arg(greatest);
    return zooms.join(QStringLiteral(", "));
  }

 private:
  // Columns and rows of one zoom; none while east < 0.
  struct Extent {
    int west = INT_MAX, east = -1, north = INT_MAX, south = -1;
  };
  std::array<Extent, kDeepestZoom + 1> m_extents{};
  std::vector<TileKey> m_least;
};

bool IsGsiMap(const TileLayer& layer) {
  const QString folder = FolderOf(layer);
  return !layer.File && (folder == u"std" || folder == u"pale" || folder == u"english");
}

std::vector<std::pair<QString, QString>> MetadataOf(const MBTilesExport& job, const WrittenTiles& written) {
  const std::array<double, 4> bounds = written.Bounds();
  const auto [longitude, latitude] = written.Center();
  const QString name = job.layerName.isEmpty() ? FolderOf(job.layer) : job.layerName;
  const QString ext = job.layer.FileExt.toLower();
  const QString format = ext == u".png" ? QStringLiteral("png") : QStringLiteral("jpg");
  // The credit's lines, as one line.
  const QString attribution = job.credit.text.split(u'\n', Qt::SkipEmptyParts).join(QStringLiteral(", "));
  QString description = QStringLiteral("%1, zoom %2, from the tile cache of tileviewer").arg(name, written.ZoomsText());
  if (IsGsiMap(job.layer))
    description += QStringLiteral(". ") + SurveyActNotice(job.layer) + u' ' + SurveyActNoticeInEnglish(job.layer);
  return {
      {QStringLiteral("name"), name},
      {QStringLiteral("format"), format},
      {QStringLiteral("bounds"),
       QStringList{Degrees(bounds[0]), Degrees(bounds[1]), Degrees(bounds[2]), Degrees(bounds[3])}.join(u',')},
      {QStringLiteral("center"),
       QStringList{Degrees(longitude), Degrees(latitude), QString::number(written.LeastZoom())}.join(u',')},
      {QStringLiteral("minzoom"), QString::number(written.LeastZoom())},
      {QStringLiteral("maxzoom"), QString::number(written.GreatestZoom())},
      {QStringLiteral("attribution"), attribution},
      {QStringLiteral("type"), QStringLiteral("baselayer")},
      // This tileset's own revision; the format's is in the application id.
      {QStringLiteral("version"), QStringLiteral("1")},
      {QStringLiteral("description"), description},
  };
}

constexpr const char* kSchema =
    "PRAGMA journal_mode = OFF;"  // the whole file is thrown away on a failure
    "PRAGMA synchronous = OFF;"   // the file is synced once, before its rename
    "PRAGMA application_id = 1297105496;"  // 0x4d504258, "MPBX", as MBTiles 1.3 asks
    "CREATE TABLE metadata (name text, value text);"
    "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
    "CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);";

QString NoTileProblem(const MBTilesExport& job) {
  const QString zooms = job.minZoom == job.maxZoom ? QString::number(job.minZoom)
                                                   : QStringLiteral("%1 to %2").arg(job.minZoom).arg(job.maxZoom);
  return QStringLiteral("the cache holds no tile of the %1 layer in the area at zoom %2; %3 is not written")
      .arg(FolderOf(job.layer), zooms, QDir::toNativeSeparators(job.file));
}

// One run: the file being made, and the walk over the cache that fills it.
class Writer {
 public:
  Writer(const MBTilesExport& job, const MBTilesGoOn& goOn, MBTilesResult& result)
      : m_job(job), m_goOn(goOn), m_result(result), m_signature(TilePictureSignature(job.layer.FileExt)) {}

  // False with the result's outcome set, when stopped or failed.
  bool Open(const QByteArray& path) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(path.constData(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_db.reset(opened);
    if (rc != SQLITE_OK) return Fail(rc);
    sqlite3_extended_result_codes(m_db.get(), 1);
    // A tile and its row must fit SQLite's longest value.
    m_longestTile = sqlite3_limit(m_db.get(), SQLITE_LIMIT_LENGTH, -1) - 1024;
    if (const int made = sqlite3_exec(m_db.get(), kSchema, nullptr, nullptr, nullptr); made != SQLITE_OK)
      return Fail(made);
    return Prepare("INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)",
                   m_insert);
  }

  // The tiles, then the metadata that tells what they are, in one
  // transaction: the file is renamed into place only after it.
  bool Fill(const Area& area) {
    if (const int rc = sqlite3_exec(m_db.get(), "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) return Fail(rc);
    if (!Walk(area)) return false;
    if (m_written.Empty()) {
      m_result.outcome = MBTilesOutcome::NoTile;
      m_result.problem = NoTileProblem(m_job);
      return false;
    }
    Statement metadata;
    if (!Prepare("INSERT INTO metadata (name, value) VALUES (?1, ?2)", metadata)) return false;
    for (const auto& [name, value] : MetadataOf(m_job, m_written)) {
      const QByteArray nameText = name.toUtf8();
      const QByteArray valueText = value.toUtf8();
      sqlite3_bind_text(metadata.get(), 1, nameText.constData(), int(nameText.size()), SQLITE_STATIC);
      sqlite3_bind_text(metadata.get(), 2, valueText.constData(), int(valueText.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(metadata.get());
      sqlite3_reset(metadata.get());
      if (rc != SQLITE_DONE) return Fail(rc);
    }
    if (const int rc = sqlite3_exec(m_db.get(), "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) return Fail(rc);
    return true;
  }

  // Every zoom written, with the usable tiles counted (and inserted unless
  // only counting).
  bool Walk(const Area& area) {
    for (int zoom = m_job.minZoom; zoom <= m_job.maxZoom; ++zoom)
      if (Writes(m_job.zooms, zoom) && !WriteZoom(area, zoom)) return false;
    return true;
  }
  void CountOnly() { m_countOnly = true; }

  // Closed before its file is synced and renamed.
  bool Close() {
    m_insert.reset();
    const int rc = sqlite3_close(m_db.get());
    if (rc != SQLITE_OK) return Fail(rc);
    (void)m_db.release();
    return true;
  }

 private:
  // The cached files of one zoom that the area covers, by column and row,
  // found by reading the folders: a large area of which little is cached
  // costs what is cached, not what the area holds. Below the root nothing
  // is reached through a link: a linked folder or file is not in the cache.
  bool WriteZoom(const Area& area, int zoom) {
    const platform::OwnedFd root(::open(QFile::encodeName(m_job.mapRoot).constData(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Open()) return true;
    const platform::OwnedFd layerDir = platform::OpenDirectoryAt(root.Get(), QFile::encodeName(FolderOf(m_job.layer)).constData());
    if (!layerDir.Open()) return true;
    const platform::OwnedFd zoomDir = platform::OpenDirectoryAt(layerDir.Get(), QByteArray::number(zoom).constData());
    if (!zoomDir.Open()) return true;
    std::vector<int> columns;
    for (const std::string& name : platform::NamesIn(zoomDir.Get())) {
      int column = 0;
      if (ParsePlain(QString::fromStdString(name), column) && area.CoversColumn(zoom, column)) columns.push_back(column);
    }
    std::sort(columns.begin(), columns.end());
    const QString ext = m_job.layer.FileExt;
    for (const int column : columns) {
      if (!GoOn()) return false;
      const platform::OwnedFd columnDir = platform::OpenDirectoryAt(zoomDir.Get(), QByteArray::number(column).constData());
      if (!columnDir.Open()) continue;
      std::vector<int> rows;
      for (const std::string& entry : platform::NamesIn(columnDir.Get())) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry));
        int row = 0;
        if (name.size() > ext.size() && name.endsWith(ext) && ParsePlain(QStringView(name).chopped(ext.size()), row) &&
            area.Covers(TileKey(zoom, column, row)))
          rows.push_back(row);
      }
      std::sort(rows.begin(), rows.end());
      const QByteArray extName = QFile::encodeName(ext);
      for (const int row : rows) {
        if (!GoOn()) return false;
        const TileKey tile(zoom, column, row);
        qint64 size = 0;
        const platform::OwnedFd file =
            platform::OpenRegularAt(columnDir.Get(), (QByteArray::number(row) + extName).constData(), &size);
        if (!file.Open() || size < UsableTileBytes || size > m_longestTile) continue;
        if (m_countOnly) {
          if (!IsUsableTile(file.Get())) continue;
        } else {
          const QByteArray data = UsableTile(file.Get(), size);
          if (data.isEmpty()) continue;
          if (!Insert(tile, data)) return false;
          m_written.Add(tile);
        }
        ++m_progress.written;
      }
    }
    m_result.written = m_progress.written;
    return true;
  }

  // The bytes of a file of size bytes, judged usable by its size, when it
  // starts as a tile of the layer and still has that size; empty otherwise.
  QByteArray UsableTile(int fd, qint64 size) const {
    QByteArray data = platform::ReadUpTo(fd, size, m_longestTile);
    if (data.size() != size || !data.startsWith(m_signature)) return {};
    return data;
  }

  // The same judgement from the first bytes alone, its size judged already.
  bool IsUsableTile(int fd) const { return platform::ReadUpTo(fd, m_signature.size(), m_signature.size() - 1) == m_signature; }

  bool Insert(const TileKey& tile, const QByteArray& data) {
    sqlite3_stmt* insert = m_insert.get();
    // Rows counted from the south, as TMS has them; the zoom is at most 30.
    const std::int64_t tmsRow = (std::int64_t{1} << tile.zoom) - 1 - tile.row;
    sqlite3_bind_int(insert, 1, tile.zoom);
    sqlite3_bind_int(insert, 2, tile.column);
    sqlite3_bind_int64(insert, 3, tmsRow);
    sqlite3_bind_blob(insert, 4, data.constData(), int(data.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    return rc == SQLITE_DONE || Fail(rc);
  }

  bool GoOn() {
    ++m_progress.seen;
    m_result.written = m_progress.written;
    if (!m_goOn || m_goOn(m_progress)) return true;
    m_result.outcome = MBTilesOutcome::Stopped;
    return false;
  }

  bool Prepare(const char* sql, Statement& statement) {
    sqlite3_stmt* made = nullptr;
    const int rc = sqlite3_prepare_v2(m_db.get(), sql, -1, &made, nullptr);
    statement.reset(made);
    return rc == SQLITE_OK || Fail(rc);
  }

  bool Fail(int rc) {
    const QString reason = ReasonOf(m_db.get(), rc);
    const int error = m_db ? sqlite3_system_errno(m_db.get()) : 0;
    m_result.outcome = MBTilesOutcome::Failed;
    m_result.problem = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(m_job.file), reason);
    // SQLite says a full disk in its own code, whatever the system said.
    const platform::FailureKind kind = Primary(rc) == SQLITE_FULL
                                           ? platform::FailureKind::DiskFull
                                           : platform::FileFailureKind(error, platform::FailureKind::CannotWrite);
    m_result.failure = platform::Failure{kind, QDir::toNativeSeparators(m_job.file), {}, {}, reason};
    return false;
  }

  const MBTilesExport& m_job;
  const MBTilesGoOn& m_goOn;
  MBTilesResult& m_result;
  const QByteArray m_signature;
  MBTilesProgress m_progress;
  qint64 m_longestTile = std::numeric_limits<int>::max();
  bool m_countOnly = false;
  WrittenTiles m_written;
  Connection m_db;
  Statement m_insert;
};

// Why the job cannot be done, before anything is made; empty when it can.
QString RefusalOf(const MBTilesExport& job) {
  const QString file = QDir::toNativeSeparators(job.file);
  if (TilePictureSignature(job.layer.FileExt).isEmpty())
    return QStringLiteral("the %1 layer's tiles (%2) are no pictures; an MBTiles file holds PNG or JPEG tiles")
        .arg(FolderOf(job.layer), job.layer.FileExt);
  if (job.minZoom < 0 || job.maxZoom > kDeepestZoom || job.minZoom > job.maxZoom)
    return QStringLiteral("no zoom from %1 to %2: zooms run from 0 to %3")
        .arg(job.minZoom)
        .arg(job.maxZoom)
        .arg(kDeepestZoom);
  if (job.area.empty()) return QStringLiteral("no area to write to %1").arg(file);
  for (const TileKey& tile : job.area)
    if (!tile.InWorld()) return QStringLiteral("tile %1 is outside the world").arg(tile.Text());
  if (job.file.isEmpty()) return QStringLiteral("no file to write to");
  return {};
}

bool FileThere(const MBTilesExport& job) { return !job.force && QFileInfo::exists(job.file); }

}  // namespace

std::int64_t AreaTileCount(const std::vector<TileKey>& area, int minZoom, int maxZoom) {
  return CountOf(Area(area), std::max(minZoom, 0), std::min(maxZoom, kDeepestZoom));
}

std::int64_t AreaTileCount(const MBTilesExport& job) {
  return CountOf(Area(job.area), std::max(job.minZoom, 0), std::min(job.maxZoom, kDeepestZoom), job.zooms);
}

namespace {

MBTilesResult FailedWith(QString problem) {
  MBTilesResult result;
  result.outcome = MBTilesOutcome::Failed;
  result.problem = std::move(problem);
  return result;
}

MBTilesResult FileThereResult(const MBTilesExport& job) {
  MBTilesResult result = FailedWith(QStringLiteral("%1 exists already").arg(QDir::toNativeSeparators(job.file)));
  result.fileThere = true;
  return result;
}

// The file could not be made or put in place.
MBTilesResult FileFailed(const QString& file, const QString& reason, int error, platform::FailureKind otherwise) {
  MBTilesResult result = FailedWith(QStringLiteral("cannot write %1: %2").arg(file, reason));
  result.failure = platform::Failure{platform::FileFailureKind(error, otherwise), file, {}, {}, reason};
  return result;
}

}  // namespace

MBTilesResult CountMBTiles(const MBTilesExport& job, const MBTilesGoOn& goOn) {
  MBTilesExport counted = job;
  // Counting makes no file: any name passes, and none is looked at.
  if (counted.file.isEmpty()) counted.file = QStringLiteral("counted.mbtiles");
  counted.force = true;
  if (QString refusal = RefusalOf(counted); !refusal.isEmpty()) return FailedWith(refusal);
  MBTilesResult result;
  const Area area(job.area);
  Writer walker(counted, goOn, result);
  walker.CountOnly();
  if (!walker.Walk(area)) return result;
  result.notInCache = CountOf(area, job.minZoom, job.maxZoom, job.zooms) - result.written;
  return result;
}

MBTilesResult ExportMBTiles(const MBTilesExport& job, const MBTilesGoOn& goOn) {
  if (QString refusal = RefusalOf(job); !refusal.isEmpty()) return FailedWith(refusal);
  if (FileThere(job)) return FileThereResult(job);
  const Area area(job.area);
  // An area without a tile at the zooms asked makes no file at all.
  if (CountOf(area, job.minZoom, job.maxZoom, job.zooms) == 0) {
    MBTilesResult result;
    result.outcome = MBTilesOutcome::NoTile;
    result.problem = NoTileProblem(job);
    return result;
  }
  const QString file = QDir::toNativeSeparators(job.file);
  RemoveStalePartFiles(QFileInfo(job.file).absolutePath());
  PartFile part(job.file);
  if (QString reason; !part.Make(reason))
    return FileFailed(file, reason, part.Error(), platform::FailureKind::CannotCreate);
  Reached(MBTilesStep::PartMade);
  MBTilesResult result;
  {
    Writer writer(job, goOn, result);
    if (!writer.Open(part.Path()) || !writer.Fill(area) || !writer.Close()) return result;
  }
  // A file may have come meanwhile: it stays unless it may be replaced.
  if (FileThere(job)) return FileThereResult(job);
  Reached(MBTilesStep::Rename);
  if (QString reason; !part.Commit(reason))
    return FileFailed(file, reason, part.Error(), platform::FailureKind::CannotWrite);
  result.notInCache = CountOf(area, job.minZoom, job.maxZoom, job.zooms) - result.written;
  return result;
}

void SetMBTilesStepHook(MBTilesStepHook hook) { g_stepHook.store(hook); }

int RemoveStalePartFiles(const QString& folder) {
  return platform::RemoveStaleOwnedFiles(folder, QByteArray(kPartInfix));
}

QString SurveyActNotice(const TileLayer& layer) {
  if (!IsGsiMap(layer)) return {};
  return QStringLiteral(
      "この地図は自分で使うためのものです。複製を他の人に渡すには、測量法に基づく国土地理院の承認が必要になることがあります。");
}

QString SurveyActNoticeInEnglish(const TileLayer& layer) {
  if (!IsGsiMap(layer)) return {};
  return QStringLiteral(
      "This map is for your own use; handing copies of it to others may need the approval of GSI "
      "(the Geospatial Information Authority of Japan) under the Survey Act (測量法).");
}
