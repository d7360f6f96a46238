#include "tiles/TileStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <map>
#include <sys/stat.h>

#include "platform/FetchEngine.h"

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

QString TileUrl(const TileLayer& layer, const TileKey& tile) { return layer.BaseUrl + tile.Text() + layer.FileExt; }

TileStore::TileStore(platform::FetchEngine& engine, DirectoryFailure onDirectoryFailure)
    : m_engine(engine), m_onDirectoryFailure(std::move(onDirectoryFailure)) {}

void TileStore::StartRound() {
  m_engine.ForgetUnansweredHosts();
  m_reported.clear();
}

void TileStore::MakeDirectory(const QString& path, const QString& failureMessage) {
  if (QFileInfo(path).isDir()) return;
  // One level only: when an upper level failed, every lower one fails too.
  if (!QDir().mkdir(path) && !QFileInfo(path).isDir() && m_onDirectoryFailure &&
      m_reported.insert(failureMessage).second) {
    m_onDirectoryFailure(failureMessage);
  }
}

bool TileStore::Prepare(const QString& mapRoot, const TileLayer& layer, const TileKey& tile, EnsuredTile& ensured,
                        bool& hadFile) {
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
    const bool usable = ::lstat(text, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= UsableTileBytes;
    hadFile = false;
    if (!usable) ensured.result = TileResult::NotKept;
    return false;
  }
  for (int level = 0; level < 4; ++level) {
    char& end = text[levelEnds[level]];
    const char kept = end;
    end = '\0';
    // The root may be a link the user made (to another disk); below it the
    // cache is a tree of plain directories, and a link there is replaced.
    struct stat info {};
    const int found = level == 0 ? ::stat(text, &info) : ::lstat(text, &info);
    if (found == 0 && S_ISLNK(info.st_mode)) ::unlink(text);
    const bool isDirectory = found == 0 && S_ISDIR(info.st_mode);
    end = kept;
    if (!isDirectory)
      MakeDirectory(QFile::decodeName(native.left(levelEnds[level])), QString::fromLatin1(failures[level]));
  }

  // Only a plain file is a tile: a link at its path is never read through,
  // and is replaced when the tile is written.
  struct stat info {};
  hadFile = ::lstat(text, &info) == 0 && S_ISREG(info.st_mode);
  ensured = EnsuredTile{};
  ensured.path = QFile::decodeName(native);
  if (hadFile && info.st_size >= UsableTileBytes) return false;
  if (hadFile) ::unlink(text);  // a failed deletion shows at the replacing rename, if anywhere
  return true;
}

EnsuredTile TileStore::EnsureLayerTile(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  return EnsureLayerTiles(mapRoot, {{layer, tile}}).front();
}

namespace {

TileResult ResultOf(platform::FetchEngine::Outcome outcome) {
  using Outcome = platform::FetchEngine::Outcome;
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

TileResult TileResultOf(platform::FetchEngine::Outcome outcome, bool hadFile) {
  const TileResult result = ResultOf(outcome);
  return result == TileResult::Fetched && hadFile ? TileResult::Refetched : result;
}

TileStore::Lookup TileStore::LookUp(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  Lookup found;
  found.mustFetch = Prepare(mapRoot, layer, tile, found.ensured, found.hadFile);
  return found;
}

std::vector<EnsuredTile> TileStore::EnsureLayerTiles(const QString& mapRoot, const std::vector<LayerTile>& tiles,
                                                     const Arrived& arrived, const std::function<void()>& idle) {
  std::vector<EnsuredTile> ensured(tiles.size());
  std::vector<bool> hadFile(tiles.size(), false);
  std::vector<platform::FetchEngine::Job> jobs;
  std::vector<std::vector<size_t>> askedBy;  // per job, the tiles it answers
  std::map<QString, size_t> jobOfPath;
  int done = 0;  // usable already, or fetched
  for (size_t i = 0; i < tiles.size(); ++i) {
    bool removed = false;
    if (!Prepare(mapRoot, tiles[i].layer, tiles[i].tile, ensured[i], removed)) {
      ++done;
      continue;
    }
    hadFile[i] = removed;
    if (const auto same = jobOfPath.find(ensured[i].path); same != jobOfPath.end()) {
      askedBy[same->second].push_back(i);
      continue;
    }
    jobOfPath.emplace(ensured[i].path, jobs.size());
    jobs.push_back(
        {TileUrl(tiles[i].layer, tiles[i].tile), ensured[i].path, TilePictureSignature(tiles[i].layer.FileExt)});
    askedBy.push_back({i});
  }
  const int total = static_cast<int>(tiles.size());
  const auto settle = [&](size_t job, const platform::FetchEngine::Result& fetched) {
    const TileResult result = ResultOf(fetched.outcome);
    for (size_t i : askedBy[job]) {
      ensured[i].result = result == TileResult::Fetched && hadFile[i] ? TileResult::Refetched : result;
      ensured[i].problem = fetched.problem;
      ++done;
      if (arrived) arrived(i, ensured[i], done, total);
    }
  };
  // A cached tile, as most of a redraw's are, costs no turn of the engine.
  if (!jobs.empty()) m_engine.Run(jobs, settle, idle);
  return ensured;
}
