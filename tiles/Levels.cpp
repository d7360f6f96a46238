#include "tiles/Levels.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t Saturated = std::numeric_limits<std::int64_t>::max();

// Tiles of one cell at level, for cells at zoom; level >= zoom. Saturates for
// zooms far below any the program asks for.
std::int64_t TilesPerCell(int zoom, int level) {
  const std::int64_t steps = static_cast<std::int64_t>(level) - zoom;
  if (steps > 31) return Saturated;
  return std::int64_t{1} << (2 * steps);
}

std::int64_t SaturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : Saturated;
  }
  return product;
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : Saturated;
  return sum;
}

// Deeper zooms have tile numbers past an int.
constexpr int kDeepestZoom = 30;

// A number as the store writes it: decimal digits without sign or leading
// zero, below limit.
bool ParsePlain(std::string_view text, std::int64_t limit, std::int64_t& value) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value < limit;
}

// A directory read entry by entry, closed at the end of its scope.
class Listing {
 public:
  // name below parent, never through a link; parent -1: name is a path.
  Listing(int parent, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent >= 0 ? O_NOFOLLOW : 0);
    const int fd = parent >= 0 ? ::openat(parent, name, flags) : ::open(name, flags);
    if (fd < 0) return;
    m_dir = ::fdopendir(fd);
    if (!m_dir) ::close(fd);
  }
  ~Listing() {
    if (m_dir) ::closedir(m_dir);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool Open() const { return m_dir != nullptr; }
  int Fd() const { return ::dirfd(m_dir); }
  // The next name but . and ..; null at the end.
  const char* Next() {
    while (const dirent* entry = ::readdir(m_dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry->d_name;
    }
    return nullptr;
  }

 private:
  DIR* m_dir = nullptr;
};

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

}  // namespace

std::optional<double> SampleLevelMean(const QString& layerFolder, const QString& fileExt, int level, int most,
                                      const std::atomic<bool>* stop) {
  if (level < 0 || level > kDeepestZoom || most <= 0 || layerFolder.isEmpty() || fileExt.isEmpty()) return std::nullopt;
  Listing top(-1, QFile::encodeName(layerFolder).constData());
  if (!top.Open()) return std::nullopt;
  Listing columns(top.Fd(), QByteArray::number(level).constData());
  if (!columns.Open()) return std::nullopt;
  const QByteArray extBytes = QFile::encodeName(fileExt);
  const std::string_view ext(extBytes.constData(), static_cast<size_t>(extBytes.size()));
  const std::int64_t side = std::int64_t{1} << level;
  // Names that are no tiles count too, so a folder full of them costs no more.
  std::int64_t namesLeft = std::int64_t{most} * 16;
  std::int64_t files = 0;
  double bytes = 0;
  std::int64_t number = 0;
  while (const char* columnName = columns.Next()) {
    if (files >= most || --namesLeft < 0 || Stopped(stop)) break;
    if (!ParsePlain(columnName, side, number)) continue;
    Listing rows(columns.Fd(), columnName);
    if (!rows.Open()) continue;
    while (const char* name = rows.Next()) {
      if (files >= most || --namesLeft < 0 || Stopped(stop)) break;
      const std::string_view file(name);
      if (file.size() <= ext.size() || file.substr(file.size() - ext.size()) != ext) continue;
      if (!ParsePlain(file.substr(0, file.size() - ext.size()), side, number)) continue;
      struct stat info {};
      if (::fstatat(rows.Fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        continue;
      ++files;
      bytes += static_cast<double>(info.st_size);
    }
  }
  if (files == 0) return std::nullopt;
  return bytes / static_cast<double>(files);
}

LevelMeans SampleLevelMeans(const QString& layerFolder, const QString& fileExt, int most,
                            const std::atomic<bool>* stop) {
  LevelMeans means;
  // Only the levels whose folders are there are walked.
  std::vector<int> levels;
  {
    Listing top(-1, QFile::encodeName(layerFolder).constData());
    if (!top.Open()) return means;
    std::int64_t level = 0;
    while (const char* name = top.Next())
      if (ParsePlain(name, kDeepestZoom + 1, level)) levels.push_back(static_cast<int>(level));
  }
  for (const int level : levels) {
    if (Stopped(stop)) break;
    if (const std::optional<double> mean = SampleLevelMean(layerFolder, fileExt, level, most, stop)) means[level] = *mean;
  }
  return means;
}

std::optional<double> MeanNear(const LevelMeans& means, int level) {
  if (means.empty()) return std::nullopt;
  const auto above = means.lower_bound(level);  // the first at level or deeper
  if (above != means.end() && above->first == level) return above->second;
  if (above == means.begin()) return above->second;
  const auto below = std::prev(above);
  if (above == means.end()) return below->second;
  // Distances of levels from 0 to 30 and any int: no overflow in 64 bits.
  const std::int64_t up = std::int64_t{level} - below->first;
  const std::int64_t down = std::int64_t{above->first} - level;
  return up <= down ? below->second : above->second;
}

int DeepestTicked(const LevelFlags& levels) {
  for (int level = HighestLevel; level >= LowestLevel; --level)
    if (levels[LevelIndex(level)]) return level;
  return 0;
}

LevelCounts CountLevels(int requestZoom, int requestCount, const LevelFlags& selected,
                        const std::vector<LevelCompanion>& companions, const TileSizes& sizes) {
  LevelCounts counts;
  bool someCached = false;
  bool someByRule = false;
  double bytes = 0;
  // A layer's tiles of one level, sized.
  const auto add = [&](const LevelMeans* means, int level, std::int64_t tiles) {
    const std::optional<double> mean = means ? MeanNear(*means, level) : std::nullopt;
    (mean ? someCached : someByRule) = true;
    bytes += static_cast<double>(tiles) * mean.value_or(RuleTileBytes);
  };
  for (int level = std::max(requestZoom, LowestLevel); level <= HighestLevel; ++level) {
    // The marked cells' own tiles are fetched whether or not their level is ticked.
    if (!selected[LevelIndex(level)] && level != requestZoom) continue;
    LevelCount count{level, TilesPerCell(requestZoom, level), {}};
    for (size_t i = 0; i < companions.size(); ++i)
      if (level <= companions[i].upToZoom) count.companions.push_back(static_cast<int>(i));
    const std::int64_t each = SaturatingMultiply(count.perCell, requestCount);  // tiles of each layer
    const std::int64_t layers = 1 + static_cast<std::int64_t>(count.companions.size());
    counts.total = SaturatingAdd(counts.total, SaturatingMultiply(each, layers));
    add(&sizes.layer, level, each);
    for (const int companion : count.companions) {
      const auto at = static_cast<size_t>(companion);
      add(at < sizes.companions.size() ? &sizes.companions[at] : nullptr, level, each);
    }
    counts.levels.push_back(std::move(count));
  }
  counts.megabytes = bytes / 1e6;
  counts.basis = !someCached ? SizeBasis::Rule : someByRule ? SizeBasis::PartlyCached : SizeBasis::Cached;
  return counts;
}

