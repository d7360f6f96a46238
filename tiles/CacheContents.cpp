#include "tiles/CacheContents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tiles/TileIndex.h"
#include "tiles/TileStore.h"
#include "platform/NoFollow.h"

namespace {

constexpr int kRowsBetweenChecks = 256;
// Deeper zooms have tile numbers past an int.
constexpr int kDeepestZoom = 30;

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return m_fd; }
  bool Open() const { return m_fd >= 0; }

 private:
  int m_fd;
};

// A directory below another, never through a link.
int OpenBelow(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The root may be a link itself: the settings chose it.
int OpenRoot(const QString& mapRoot) {
  return ::open(QFile::encodeName(mapRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A number as the store writes it: decimal digits without sign or leading
// zero, no more than an int holds.
bool ParsePlain(std::string_view text, int& value) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  std::int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

bool ParseTileName(std::string_view name, const QByteArray& ext, int& row) {
  const std::string_view suffix(ext.constData(), static_cast<size_t>(ext.size()));
  if (suffix.empty() || name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
    return false;
  return ParsePlain(name.substr(0, name.size() - suffix.size()), row);
}

QByteArray NumberName(int number) { return QByteArray::number(number); }

struct TileFile {
  int layer = 0;  // index in the table
  TileKey tile;
  std::int64_t bytes = 0;
  std::int64_t time = 0;  // the file's modification time
};

struct TileAt {
  int layer = 0;
  TileKey tile;
  friend bool operator==(const TileAt&, const TileAt&) = default;
};

struct TileAtHash {
  size_t operator()(const TileAt& at) const {
    std::uint64_t h = static_cast<std::uint32_t>(at.tile.column);
    h = h * 0x9E3779B97F4A7C15ULL + static_cast<std::uint32_t>(at.tile.row);
    h = h * 0x9E3779B97F4A7C15ULL + static_cast<std::uint32_t>(at.tile.zoom);
    h = h * 0x9E3779B97F4A7C15ULL + static_cast<std::uint32_t>(at.layer);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

using Rows = std::unordered_map<TileAt, TileRecord, TileAtHash>;

std::int64_t AgeOf(const TileFile& file, const Rows& rows) {
  const auto row = rows.find({file.layer, file.tile});
  return row != rows.end() && row->second.fetched > 0 ? row->second.fetched : file.time;
}

std::int64_t LastUseOf(const TileFile& file, const TileRecord* row) {
  return row && row->shown > 0 ? row->shown : file.time;
}

enum class Verdict { Keep, Remove };

// One run over the tree: its progress and stop, its removals and failures.
class TreeWork {
 public:
  TreeWork(const QString& mapRoot, const LayerTable& layers, TileIndex* index, const CacheGoOn& goOn,
           CacheChange& change)
      : m_mapRoot(mapRoot), m_layers(layers), m_index(index && index->Usable() ? index : nullptr), m_shownBy(index),
        m_goOn(goOn), m_change(change) {}

  bool Stopped() const { return m_stopped; }
  // Asks the caller whether to go on; once told to stop, stays stopped.
  bool GoOn() {
    if (!m_stopped && m_goOn && !m_goOn(m_progress)) m_stopped = true;
    return !m_stopped;
  }

  // Every row of the index by tile, in one pass; false when stopped.
  bool ReadRows(const TileIndex* index, Rows& rows) {
    if (!index || !index->Usable()) return true;
    int sinceCheck = 0;
    index->ForEach([&](const TileIndex::Row& row) {
      if (++sinceCheck >= kRowsBetweenChecks) {
        sinceCheck = 0;
        if (!GoOn()) return false;
      }
      const int layer = LayerOfFolder(m_layers, row.layer);
      if (layer >= 0 && row.tile.InWorld()) rows[{layer, row.tile}] = row.record;
      return true;
    });
    return GoOn();
  }

  // WalkLayer over every layer of the table in turn; false when stopped.
  template <typename Visit>
  bool WalkLayers(int root, Visit&& visit) {
    for (int i = 0; i < static_cast<int>(m_layers.size()); ++i)
      if (!WalkLayer(root, i, visit)) return false;
    return true;
  }

  // Visits every tile of a layer in the tree under root; a tile visit
  // judges Remove goes, with its row, and the directories it empties. False
  // when stopped.
  template <typename Visit>
  bool WalkLayer(int root, int layerIndex, Visit&& visit) {
    const TileLayer& layer = m_layers[static_cast<size_t>(layerIndex)];
    const Descriptor top(OpenBelow(root, QFile::encodeName(FolderOf(layer)).constData()));
    if (!top.Open()) return GoOn();  // nothing cached, or a link
    const QByteArray ext = QFile::encodeName(layer.FileExt);
    for (const std::string& zoomName : platform::NamesIn(top.Get())) {
      int zoom = 0;
      if (!ParsePlain(zoomName, zoom) || zoom > kDeepestZoom) continue;
      const Descriptor zoomDir(OpenBelow(top.Get(), zoomName.c_str()));
      if (!zoomDir.Open()) continue;
      const int side = 1 << zoom;
      bool emptiedSome = false;
      for (const std::string& columnName : platform::NamesIn(zoomDir.Get())) {
        int column = 0;
        if (!ParsePlain(columnName, column) || column >= side) continue;
        if (!GoOn()) break;
        bool removedSome = false;
        {
          const Descriptor columnDir(OpenBelow(zoomDir.Get(), columnName.c_str()));
          if (!columnDir.Open()) continue;
          for (const std::string& name : platform::NamesIn(columnDir.Get())) {
            int row = 0;
            if (!ParseTileName(name, ext, row) || row >= side) continue;
            struct stat status {};
            if (::fstatat(columnDir.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode))
              continue;
            const TileFile file{layerIndex, {zoom, column, row}, status.st_size, status.st_mtim.tv_sec};
            ++m_progress.seen;
            if (visit(file) == Verdict::Remove && Remove(columnDir.Get(), name.c_str(), file)) removedSome = true;
            if (!GoOn()) break;
          }
        }
        if (removedSome && ::unlinkat(zoomDir.Get(), columnName.c_str(), AT_REMOVEDIR) == 0) emptiedSome = true;
      }
      if (emptiedSome) ::unlinkat(top.Get(), zoomName.c_str(), AT_REMOVEDIR);
      if (m_stopped) return false;
    }
    return GoOn();
  }

  // Removes a tile found in an earlier walk, going down to it again. The
  // bytes it no longer takes in the tree: its own, or what it had when found
  // if it has gone since; -1 while it stays.
  std::int64_t RemoveFound(int root, const TileFile& file) {
    const TileLayer& layer = m_layers[static_cast<size_t>(file.layer)];
    // Every name first: errno must still be the failed call's when it is read.
    const QByteArray folder = QFile::encodeName(FolderOf(layer));
    const QByteArray zoomName = NumberName(file.tile.zoom);
    const QByteArray columnName = NumberName(file.tile.column);
    const QByteArray name = NumberName(file.tile.row) + QFile::encodeName(layer.FileExt);
    const Descriptor top(OpenBelow(root, folder.constData()));
    const Descriptor zoomDir(top.Open() ? OpenBelow(top.Get(), zoomName.constData()) : -1);
    const Descriptor columnDir(zoomDir.Open() ? OpenBelow(zoomDir.Get(), columnName.constData()) : -1);
    struct stat status {};
    if (!columnDir.Open() || ::fstatat(columnDir.Get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // A directory on its way made a link counts as gone: the tree holds no such tile.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        Failed(file, errno);
        return -1;
      }
      Forget(file);
      return file.bytes;
    }
    if (!S_ISREG(status.st_mode)) return -1;  // put there since: not a tile of ours
    return Remove(columnDir.Get(), name.constData(), {file.layer, file.tile, status.st_size, file.time})
               ? status.st_size
               : -1;
  }

  // RemoveFound, unless a view brought the tile in this run (then -1).
  // Asked with the index's shown tiles held, so that none is brought while
  // its file goes: a view that looks for it after finds it gone and fetches
  // it, as any tile not cached.
  std::int64_t RemoveUnlessShown(int root, const TileFile& file) {
    if (!m_shownBy) return RemoveFound(root, file);
    std::int64_t freed = -1;
    const QString folder = FolderOf(m_layers[static_cast<size_t>(file.layer)]);
    m_shownBy->UnlessShownThisRun(folder, file.tile, [&] { freed = RemoveFound(root, file); });
    return freed;
  }

  // The rows left in rows after a whole walk erased those it met: rows whose
  // files are gone go from the index, in one batch.
  void DropMissing(TileIndex* index, const Rows& unmet) {
    if (!index || !index->Usable() || unmet.empty()) return;
    std::vector<std::pair<QString, TileKey>> tiles;
    tiles.reserve(unmet.size());
    for (const auto& [at, record] : unmet) tiles.emplace_back(FolderOf(m_layers[static_cast<size_t>(at.layer)]), at.tile);
    index->Missing(tiles);
  }

  // Removes the x directories of these tiles, and their z directories, that are empty now.
  void RemoveEmptied(int root, const std::vector<TileAt>& columns) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const TileAt& at = columns[i];
      const Descriptor top(OpenBelow(root, QFile::encodeName(FolderOf(m_layers[static_cast<size_t>(at.layer)])).constData()));
      if (!top.Open()) continue;
      const QByteArray zoomName = NumberName(at.tile.zoom);
      {
        const Descriptor zoomDir(OpenBelow(top.Get(), zoomName.constData()));
        if (zoomDir.Open()) ::unlinkat(zoomDir.Get(), NumberName(at.tile.column).constData(), AT_REMOVEDIR);
      }
      // In order, a zoom's columns come together: its directory is tried after the last.
      const bool lastOfZoom =
          i + 1 == columns.size() || columns[i + 1].layer != at.layer || columns[i + 1].tile.zoom != at.tile.zoom;
      if (lastOfZoom) ::unlinkat(top.Get(), zoomName.constData(), AT_REMOVEDIR);
    }
  }

 private:
  // True when the file is gone, by this call or another's.
  bool Remove(int directory, const char* name, const TileFile& file) {
    if (::unlinkat(directory, name, 0) == 0) {
      ++m_change.removedTiles;
      m_change.removedBytes += file.bytes;
      ++m_progress.removed;
    } else if (errno != ENOENT) {
      Failed(file, errno);
      return false;
    }
    Forget(file);
    return true;
  }

  void Forget(const TileFile& file) {
    if (m_index) m_index->Removed(FolderOf(m_layers[static_cast<size_t>(file.layer)]), file.tile);
  }

  void Failed(const TileFile& file, int error) {
    ++m_change.failures;
    if (!m_change.firstFailure.isEmpty()) return;
    const QString path = QDir::toNativeSeparators(TilePath(m_mapRoot, m_layers[static_cast<size_t>(file.layer)], file.tile));
    m_change.firstFailure = QStringLiteral("%1 を消去できません: %2")
                                .arg(path, QString::fromStdString(std::error_code(error, std::generic_category()).message()));
  }

  const QString& m_mapRoot;
  const LayerTable& m_layers;
  TileIndex* m_index;  // null: no usable index
  TileIndex* m_shownBy;  // knows what this run showed, usable or not; may be null
  const CacheGoOn& m_goOn;
  CacheChange& m_change;
  CacheProgress m_progress;
  bool m_stopped = false;
};

std::int64_t IndexBytes(const TileIndex* index) {
  if (!index) return 0;
  const QString path = index->Path();
  std::int64_t bytes = 0;
  for (const QString& file : {path, path + QStringLiteral("-wal")}) {
    // A link there is no index of ours: its target is not the cache's.
    const QFileInfo info(file);
    if (info.isFile() && !info.isSymLink()) bytes += info.size();
  }
  return bytes;
}

}  // namespace

CacheContents SurveyCache(const QString& mapRoot, const LayerTable& layers, TileIndex* index,
                          const CacheGoOn& goOn) {
  CacheContents contents;
  contents.layers.resize(layers.size());
  CacheChange unused;
  TreeWork work(mapRoot, layers, nullptr, goOn, unused);
  contents.indexBytes = IndexBytes(index);
  Rows rows;
  if (!work.ReadRows(index, rows)) {
    contents.complete = false;
    return contents;
  }
  const Descriptor root(OpenRoot(mapRoot));
  if (!root.Open()) return contents;
  contents.complete = work.WalkLayers(root.Get(), [&](const TileFile& file) {
    LayerContents& layer = contents.layers[static_cast<size_t>(file.layer)];
    const std::int64_t age = AgeOf(file, rows);
    rows.erase({file.layer, file.tile});
    if (layer.tiles == 0 || age < layer.oldest) layer.oldest = age;
    ++layer.tiles;
    layer.bytes += file.bytes;
    return Verdict::Keep;
  });
  if (contents.complete) work.DropMissing(index, rows);
  return contents;
}

CacheChange ClearCachedLayer(const QString& mapRoot, const TileLayer& layer, TileIndex* index,
                             const CacheGoOn& goOn) {
  CacheChange change;
  // The walk knows layers by their place in a table: a table of this one.
  const LayerTable only{layer};
  TreeWork work(mapRoot, only, index, goOn, change);
  const Descriptor root(OpenRoot(mapRoot));
  if (root.Open()) change.complete = work.WalkLayer(root.Get(), 0, [](const TileFile&) { return Verdict::Remove; });
  // Rows whose files had gone already go too; after a failure the rows of
  // the tiles left stay with them.
  if (change.complete && change.failures == 0 && index && index->Usable()) index->RemovedLayer(FolderOf(layer));
  return change;
}

CacheChange ClearCachedOlderThan(const QString& mapRoot, const LayerTable& layers, TileIndex* index,
                                 std::int64_t olderThan, const CacheGoOn& goOn) {
  CacheChange change;
  TreeWork work(mapRoot, layers, index, goOn, change);
  Rows rows;
  if (!work.ReadRows(index, rows)) {
    change.complete = false;
    return change;
  }
  const Descriptor root(OpenRoot(mapRoot));
  if (!root.Open()) return change;
  change.complete = work.WalkLayers(root.Get(), [&](const TileFile& file) {
    const std::int64_t age = AgeOf(file, rows);
    rows.erase({file.layer, file.tile});
    return age < olderThan ? Verdict::Remove : Verdict::Keep;
  });
  if (change.complete) work.DropMissing(index, rows);
  return change;
}

CacheChange KeepCacheWithin(const QString& mapRoot, const LayerTable& layers, TileIndex* index,
                            std::int64_t maxBytes, const CacheGoOn& goOn, const std::vector<LayerTileKey>& kept) {
  CacheChange change;
  if (maxBytes <= 0) return change;
  TreeWork work(mapRoot, layers, index, goOn, change);
  Rows rows;
  if (!work.ReadRows(index, rows)) {
    change.complete = false;
    return change;
  }
  const Descriptor root(OpenRoot(mapRoot));
  if (!root.Open()) return change;

  // Shown in this run by its row; the index's own memory of the run is asked at each removal.
  const std::int64_t runStart = index ? index->MadeAt() : INT64_MAX;
  const std::set<LayerTileKey> keep(kept.begin(), kept.end());
  struct Candidate {
    bool area;
    std::int64_t lastUse;
    TileFile file;
  };
  std::vector<Candidate> candidates;
  std::int64_t total = 0;
  const bool walked = work.WalkLayers(root.Get(), [&](const TileFile& file) {
    total += file.bytes;
    const auto row = rows.find({file.layer, file.tile});
    const TileRecord* record = row != rows.end() ? &row->second : nullptr;
    const bool shownThisRun = record && record->shown >= runStart;
    if (!shownThisRun && !keep.count({file.layer, file.tile}))
      candidates.push_back({record && record->area, LastUseOf(file, record), file});
    if (row != rows.end()) rows.erase(row);
    return Verdict::Keep;
  });
  if (!walked) {
    change.complete = false;
    change.keptBytes = total;
    return change;
  }
  work.DropMissing(index, rows);
  rows = Rows();  // not needed past here

  if (total > maxBytes) {
    // Area tiles after all others; the least recently used first; ties in a
    // fixed order, so that a run is repeatable.
    auto order = [](const Candidate& a, const Candidate& b) {
      return std::tie(a.area, a.lastUse, a.file.layer, a.file.tile.zoom, a.file.tile.column, a.file.tile.row) <
             std::tie(b.area, b.lastUse, b.file.layer, b.file.tile.zoom, b.file.tile.column, b.file.tile.row);
    };
    std::sort(candidates.begin(), candidates.end(), order);
    std::vector<TileAt> columns;
    for (const Candidate& candidate : candidates) {
      if (total <= maxBytes) break;
      if (!work.GoOn()) break;
      const std::int64_t removedBefore = change.removedTiles;
      const std::int64_t freed = work.RemoveUnlessShown(root.Get(), candidate.file);
      if (freed < 0) continue;
      total -= freed;
      if (candidate.area && change.removedTiles > removedBefore) ++change.removedAreaTiles;
      columns.push_back({candidate.file.layer, candidate.file.tile});
    }
    auto byColumn = [](const TileAt& a, const TileAt& b) {
      return std::tie(a.layer, a.tile.zoom, a.tile.column) < std::tie(b.layer, b.tile.zoom, b.tile.column);
    };
    auto sameColumn = [&](const TileAt& a, const TileAt& b) { return !byColumn(a, b) && !byColumn(b, a); };
    std::sort(columns.begin(), columns.end(), byColumn);
    columns.erase(std::unique(columns.begin(), columns.end(), sameColumn), columns.end());
    work.RemoveEmptied(root.Get(), columns);
    change.complete = !work.Stopped();
  }
  change.keptBytes = total;
  return change;
}

CacheUpkeep::CacheUpkeep(QString mapRoot, const LayerTable& layers, TileIndex* index, int maxSizeMB,
                         std::vector<LayerTileKey> kept)
    : m_mapRoot(std::move(mapRoot)), m_layers(layers), m_index(index),
      m_maxBytes(maxSizeMB > 0 ? std::int64_t{maxSizeMB} << 20 : 0), m_kept(std::move(kept)) {
  if (m_maxBytes <= 0) {
    m_finished = true;
    return;
  }
  m_thread = std::thread([this] {
    m_change = KeepCacheWithin(
        m_mapRoot, m_layers, m_index, m_maxBytes, [this](const CacheProgress&) { return !m_stop.load(); }, m_kept);
    if (m_change.failures > 0)
      qWarning("cache size limit: %lld tiles could not be removed; the first: %s",
               static_cast<long long>(m_change.failures), qUtf8Printable(m_change.firstFailure));
    m_finished = true;
  });
}

CacheUpkeep::~CacheUpkeep() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

CacheChange CacheUpkeep::Wait() {
  if (m_thread.joinable()) m_thread.join();
  return m_change;
}
