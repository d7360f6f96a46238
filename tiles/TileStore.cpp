#include "tiles/TileStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <map>
#include <vector>
#include <sys/stat.h>

#include "tiles/FetchEngine.h"
#include "platform/HttpDate.h"

namespace {

// The one layout of the cache tree, encoded for the file system, with the
// ends of the four directory levels on the tile's way: the root, the
// layer's directory, the zoom and the column.
struct NativeTilePath {
  QByteArray bytes;
  qsizetype levelEnds[4] = {};
};

NativeTilePath LayOut(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  NativeTilePath path;
  QByteArray& native = path.bytes;
  native = QFile::encodeName(mapRoot);
  path.levelEnds[0] = native.size();
  native += QFile::encodeName(layer.SubDir);
  path.levelEnds[1] = native.size();
  native += '/' + QByteArray::number(tile.zoom);
  path.levelEnds[2] = native.size();
  native += '/' + QByteArray::number(tile.column);
  path.levelEnds[3] = native.size();
  native += '/' + QByteArray::number(tile.row) + QFile::encodeName(layer.FileExt);
  return path;
}

}  // namespace

QByteArray TilePictureSignature(const QString& fileExt) {
  const QString ext = fileExt.toLower();
  if (ext == u".png") return QByteArray("\x89PNG\r\n\x1a\n", 8);
  if (ext == u".jpg" || ext == u".jpeg") return QByteArray("\xff\xd8\xff", 3);
  return {};
}

QString TilePath(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  return QFile::decodeName(LayOut(mapRoot, layer, tile).bytes);
}

QString TileUrl(const TileLayer& layer, const TileKey& tile) {
  if (!layer.UrlTemplate.isEmpty()) return OwnTileUrl(layer.UrlTemplate, tile);
  return layer.BaseUrl + tile.Text() + layer.FileExt;
}

TileStore::TileStore(FetchEngine& engine, DirectoryFailure onDirectoryFailure)
    : m_engine(engine), m_onDirectoryFailure(std::move(onDirectoryFailure)) {}

void TileStore::StartRound() {
  m_engine.ForgetUnansweredHosts();
  m_reported.clear();
}

bool TileStore::MakeDirectory(const QByteArray& path, int& error) {
  error = 0;
  if (::mkdir(path.constData(), 0777) == 0) return true;
  error = errno;
  struct stat info {};
  return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool TileStore::Prepare(const QString& mapRoot, const TileLayer& layer, const TileKey& tile, EnsuredTile& ensured,
                        bool& hadFile, std::int64_t& fileTime) {
  // The path is encoded once and each level is tested on a prefix of it:
  // a cached tile then costs its five file-system look-ups and little else.
  NativeTilePath laidOut = LayOut(mapRoot, layer, tile);
  QByteArray& native = laidOut.bytes;
  const qsizetype* const levelEnds = laidOut.levelEnds;

  static const char* const failures[4] = {"Can'tMakeDirectory Root", "Can'tMakeDirectory Maps",
                                          "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"};
  char* text = native.data();
  if (m_readOnly) {
    struct stat info {};
    ensured = EnsuredTile{};
    ensured.path = QFile::decodeName(native);
    // Nor through a linked layer, zoom or column folder, which is not replaced here.
    bool plainFolders = true;
    for (int level = 1; level < 4 && plainFolders; ++level) {
      char& end = text[levelEnds[level]];
      const char kept = end;
      end = '\0';
      plainFolders = ::lstat(text, &info) == 0 && S_ISDIR(info.st_mode);
      end = kept;
    }
    const bool usable =
        plainFolders && ::lstat(text, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= UsableTileBytes;
    hadFile = false;
    fileTime = usable ? static_cast<std::int64_t>(info.st_mtime) : 0;
    if (!usable) ensured.result = TileResult::NotKept;
    return false;
  }
  // The size limit removes the z and x directories it empties, maybe just
  // after this made one: a level whose parent went meanwhile is made again
  // from the top, a few times, before any failure is said.
  constexpr int kPasses = 3;
  for (int attempt = 0; attempt < kPasses; ++attempt) {
    bool parentThere = true;  // the level above is a directory, as far as this pass knows
    bool vanished = false;
    std::vector<int> failed;
    for (int level = 0; level < 4; ++level) {
      char& end = text[levelEnds[level]];
      const char kept = end;
      end = '\0';
      // The root may be a link the user made (to another disk); below it the
      // cache is a tree of plain directories, and a link there is replaced.
      struct stat info {};
      const int found = level == 0 ? ::stat(text, &info) : ::lstat(text, &info);
      if (found == 0 && S_ISLNK(info.st_mode)) ::unlink(text);
      bool isDirectory = found == 0 && S_ISDIR(info.st_mode);
      int error = 0;
      if (!isDirectory) isDirectory = MakeDirectory(QByteArray(text), error);
      end = kept;
      if (!isDirectory && error == ENOENT && parentThere && level > 0 && attempt + 1 < kPasses) {
        vanished = true;
        break;
      }
      if (!isDirectory) failed.push_back(level);
      parentThere = isDirectory;
    }
    if (vanished) continue;
    // One message a level: when an upper level failed, every lower one fails too.
    for (const int level : failed) {
      const QString message = QString::fromLatin1(failures[level]);
      if (m_onDirectoryFailure && m_reported.insert(message).second) m_onDirectoryFailure(message);
    }
    break;
  }

  // Only a plain file is a tile: a link at its path is never read through,
  // and is replaced when the tile is written.
  struct stat info {};
  hadFile = ::lstat(text, &info) == 0 && S_ISREG(info.st_mode);
  ensured = EnsuredTile{};
  ensured.path = QFile::decodeName(native);
  fileTime = hadFile ? static_cast<std::int64_t>(info.st_mtime) : 0;
  if (hadFile && info.st_size >= UsableTileBytes) return false;
  if (hadFile) ::unlink(text);  // a failed deletion shows at the replacing rename, if anywhere
  return true;
}

EnsuredTile TileStore::EnsureLayerTile(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  return EnsureLayerTiles(mapRoot, {{layer, tile}}).front();
}

namespace {

TileResult ResultOf(FetchEngine::Outcome outcome) {
  using Outcome = FetchEngine::Outcome;
  switch (outcome) {
    case Outcome::Written:
      return TileResult::Fetched;
    case Outcome::NotOnServer:
      return TileResult::NotOnServer;
    case Outcome::NoAnswer:
      return TileResult::NoAnswer;
    case Outcome::Untrusted:
      return TileResult::Untrusted;
    case Outcome::Rejected:
      return TileResult::Rejected;
    case Outcome::Failed:
      return TileResult::Failed;
    case Outcome::Stopped:
      return TileResult::Stopped;
    case Outcome::NotModified:
      return TileResult::NotModified;
  }
  return TileResult::Failed;
}

}  // namespace

TileResult TileResultOf(FetchEngine::Outcome outcome, bool hadFile) {
  const TileResult result = ResultOf(outcome);
  return result == TileResult::Fetched && hadFile ? TileResult::Refetched : result;
}

TileStore::Lookup TileStore::LookUp(const QString& mapRoot, const TileLayer& layer, const TileKey& tile,
                                    bool waitForIndex) {
  Lookup found;
  std::int64_t fileTime = 0;
  // Before the file is looked at: the size limit leaves it from now on.
  if (m_index) m_index->Showing(FolderOf(layer), tile);
  found.mustFetch = Prepare(mapRoot, layer, tile, found.ensured, found.hadFile, fileTime);
  if (found.mustFetch || !HasFile(found.ensured.result)) return found;
  if (!waitForIndex && m_index && !m_index->HasOpened())
    found.unjudged = true;
  else
    found.stale = Stale(layer, tile, fileTime, found.validators);
  return found;
}

bool TileStore::Stale(const TileLayer& layer, const TileKey& tile, std::int64_t fileTime,
                      Validators& validators) const {
  if (!m_index) return false;
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  if (const std::optional<TileRecord> row = m_index->Find(FolderOf(layer), tile)) {
    validators.etag = row->etag;
    // With neither validator the time it was fetched still asks whether it changed since.
    validators.ifModifiedSince = !row->lastModified.isEmpty() ? row->lastModified
                                 : row->etag.isEmpty()        ? platform::FormatHttpDate(row->fetched)
                                                              : QString();
    return now >= row->expires;
  }
  // Without a row the file is all there is: fetched when it was written,
  // with no validators but its time.
  validators.etag.clear();
  validators.ifModifiedSince = platform::FormatHttpDate(fileTime);
  return now >= ExpiryOf({}, fileTime, m_bounds);
}

void TileStore::Record(const TileLayer& layer, const TileKey& tile, const FetchEngine::Result& result,
                       bool area, std::int64_t shown) {
  using Outcome = FetchEngine::Outcome;
  if (!m_index || (result.outcome != Outcome::Written && result.outcome != Outcome::NotModified)) return;
  const QString folder = FolderOf(layer);
  platform::CacheHeaders headers = result.cache;
  // A 304 need not repeat the validators; those the tile had still hold.
  if (result.outcome == Outcome::NotModified && (headers.etag.isEmpty() || headers.lastModified.isEmpty())) {
    if (const std::optional<TileRecord> row = m_index->Find(folder, tile)) {
      if (headers.etag.isEmpty()) headers.etag = row->etag;
      if (headers.lastModified.isEmpty()) headers.lastModified = row->lastModified;
    }
  }
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  m_index->Stored(folder, tile, {headers.etag, headers.lastModified, ExpiryOf(headers, now, m_bounds), now, shown, area});
}

void TileStore::MarkArea(const TileLayer& layer, const TileKey& tile, std::int64_t fileTime) {
  if (!m_index) return;
  const QString folder = FolderOf(layer);
  std::optional<TileRecord> row = m_index->Find(folder, tile);
  if (row && row->area) return;
  TileRecord record = row ? *row : TileRecord{{}, {}, ExpiryOf({}, fileTime, m_bounds), fileTime, 0, true};
  record.area = true;
  m_index->Stored(folder, tile, record);
}

TileStore::Begun TileStore::BeginTile(const QString& mapRoot, const LayerTile& asked) {
  Begun begun;
  std::int64_t fileTime = 0;
  Validators validators;
  EnsuredTile& ensured = begun.ensured;
  if (!Prepare(mapRoot, asked.layer, asked.tile, ensured, begun.hadFile, fileTime)) {
    const bool kept = HasFile(ensured.result);
    if (!kept || !m_revalidate || !Stale(asked.layer, asked.tile, fileTime, validators)) {
      if (kept && m_area) MarkArea(asked.layer, asked.tile, fileTime);
      return begun;
    }
    ensured.revalidated = true;
  }
  FetchEngine::Job job{TileUrl(asked.layer, asked.tile), ensured.path, TilePictureSignature(asked.layer.FileExt)};
  job.ifNoneMatch = validators.etag;
  job.ifModifiedSince = validators.ifModifiedSince;
  begun.job = std::move(job);
  return begun;
}

namespace {

// What a fetch came to for one tile that asked for it.
EnsuredTile Settled(const TileStore::Begun& begun, const FetchEngine::Result& fetched) {
  EnsuredTile ensured = begun.ensured;
  const TileResult result = ResultOf(fetched.outcome);
  if (ensured.revalidated)
    ensured.result = result == TileResult::Fetched ? TileResult::Updated : result;
  else
    ensured.result = result == TileResult::Fetched && begun.hadFile ? TileResult::Refetched : result;
  ensured.problem = fetched.problem;
  ensured.failure = fetched.failure;
  return ensured;
}

}  // namespace

EnsuredTile TileStore::SettleTile(const LayerTile& asked, const Begun& begun, const FetchEngine::Result& fetched) {
  Record(asked.layer, asked.tile, fetched, m_area, 0);
  return Settled(begun, fetched);
}

std::vector<EnsuredTile> TileStore::EnsureLayerTiles(const QString& mapRoot, const std::vector<LayerTile>& tiles,
                                                     const Arrived& arrived, const std::function<void()>& idle) {
  std::vector<EnsuredTile> ensured(tiles.size());
  std::vector<Begun> begun(tiles.size());
  std::vector<FetchEngine::Job> jobs;
  std::vector<std::vector<size_t>> askedBy;  // per job, the tiles it answers
  std::map<QString, size_t> jobOfPath;
  int done = 0;  // usable already, or fetched
  for (size_t i = 0; i < tiles.size(); ++i) {
    begun[i] = BeginTile(mapRoot, tiles[i]);
    if (!begun[i].job) {
      ensured[i] = begun[i].ensured;
      ++done;
      continue;
    }
    const QString& path = begun[i].ensured.path;
    if (const auto same = jobOfPath.find(path); same != jobOfPath.end()) {
      askedBy[same->second].push_back(i);
      continue;
    }
    jobOfPath.emplace(path, jobs.size());
    jobs.push_back(std::move(*begun[i].job));
    askedBy.push_back({i});
  }
  const int total = static_cast<int>(tiles.size());
  const auto settle = [&](size_t job, const FetchEngine::Result& fetched) {
    const LayerTile& first = tiles[askedBy[job].front()];
    Record(first.layer, first.tile, fetched, m_area, 0);
    for (size_t i : askedBy[job]) {
      ensured[i] = Settled(begun[i], fetched);
      ++done;
      if (arrived) arrived(i, ensured[i], done, total);
    }
  };
  // A cached tile, as most of a redraw's are, costs no turn of the engine.
  if (!jobs.empty()) m_engine.Run(jobs, settle, idle);
  return ensured;
}
