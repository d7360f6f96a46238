#include "tiles/TileStore.h"

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <sys/stat.h>

#include "platform/AtomicFile.h"
#include "platform/HttpClient.h"
#include "platform/ToolkitError.h"

namespace {

QString CannotCreate(const QString& path) {
  return QStringLiteral("ファイル %1 を作成できません").arg(QDir::toNativeSeparators(path));
}

// The first bytes every file of a picture format starts with; empty for
// layers whose tiles are no pictures, which are kept as they come.
QByteArray PictureSignature(const QString& fileExt) {
  const QString ext = fileExt.toLower();
  if (ext == u".png") return QByteArray("\x89PNG\r\n\x1a\n", 8);
  if (ext == u".jpg" || ext == u".jpeg") return QByteArray("\xff\xd8\xff", 3);
  return {};
}

QString NotAPicture(const QString& fileExt, const platform::HttpResponse& answer, const QString& url) {
  const QString format = fileExt.mid(1).toUpper();
  const QString came = answer.contentType.isEmpty() ? QStringLiteral("an answer without a Content-Type")
                                                    : QStringLiteral("Content-Type %1").arg(answer.contentType);
  return QStringLiteral("Not a %1 picture but %2: %3").arg(format, came, url);
}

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

QString TilePath(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  return QFile::decodeName(LayOut(mapRoot, layer, tile).bytes);
}

QString TileUrl(const TileLayer& layer, const TileKey& tile) { return layer.BaseUrl + tile.Text() + layer.FileExt; }

TileStore::TileStore(platform::HttpClient& http, DirectoryFailure onDirectoryFailure)
    : m_http(http), m_onDirectoryFailure(std::move(onDirectoryFailure)) {}

void TileStore::MakeDirectory(const QString& path, const QString& failureMessage) {
  if (QFileInfo(path).isDir()) return;
  // One level only: when an upper level failed, every lower one fails too.
  if (!QDir().mkdir(path) && !QFileInfo(path).isDir() && m_onDirectoryFailure &&
      m_reported.insert(failureMessage).second) {
    m_onDirectoryFailure(failureMessage);
  }
}

EnsuredTile TileStore::EnsureLayerTile(const QString& mapRoot, const TileLayer& layer, const TileKey& tile) {
  // The path is encoded once and each level is tested on a prefix of it:
  // a cached tile then costs its five file-system look-ups and little else.
  NativeTilePath laidOut = LayOut(mapRoot, layer, tile);
  QByteArray& native = laidOut.bytes;
  const qsizetype* const levelEnds = laidOut.levelEnds;

  static const char* const failures[4] = {"Can'tMakeDirectory Root", "Can'tMakeDirectory Maps",
                                          "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"};
  char* text = native.data();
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
  const bool isFile = ::lstat(text, &info) == 0 && S_ISREG(info.st_mode);
  EnsuredTile ensured;
  ensured.path = QFile::decodeName(native);
  if (isFile && info.st_size >= UsableTileBytes) return ensured;
  if (isFile) ::unlink(text);  // a failed deletion shows at the replacing rename, if anywhere
  ensured.result = FetchLayerTile(ensured.path, tile, layer, &ensured.problem);
  if (isFile && ensured.result == TileResult::Fetched) ensured.result = TileResult::Refetched;
  return ensured;
}

TileResult TileStore::FetchLayerTile(const QString& path, const TileKey& tile, const TileLayer& layer,
                                     QString* problem) {
  const QString url = TileUrl(layer, tile);
  const QUrl parsed(url);
  const QString host = parsed.host() + u':' + QString::number(parsed.port(443));
  if (const auto dead = m_unanswered.find(host); dead != m_unanswered.end()) {
    if (problem) *problem = dead->second.problem;
    return dead->second.result;
  }

  const platform::HttpResponse head = m_http.Head(url);
  if (!head.Ok()) {
    if (head.stopped) return TileResult::Stopped;
    if (!head.answered || !head.error.isEmpty()) {
      // Not answered at all, or the answer broke off: the host is taken as
      // gone for the rest of the round.
      const Unanswered gone{head.untrusted ? TileResult::Untrusted : TileResult::NoAnswer, head.Describe(url)};
      m_unanswered.emplace(host, gone);
      if (problem) *problem = gone.problem;
      return gone.result;
    }
    if (head.stopped) return TileResult::Stopped;
    if (head.status != 302) return TileResult::NotOnServer;
    // A 302 is asked once more at its target; the tile itself is then taken
    // from its own address, with whatever cookie the redirect set.
    const QString target = QUrl(url).resolved(QUrl(head.location)).toString();
    const platform::HttpResponse second = m_http.Head(target);
    if (!second.Ok()) {
      // Named by the tile's own address too: the target alone does not say
      // which tile it was, and a Location that is no address gives no target.
      QString message = second.Describe(target.isEmpty() ? head.location : target);
      if (target != url) message += QStringLiteral(" (redirected from %1)").arg(url);
      throw platform::ToolkitError(message);
    }
  }

  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode))
    throw platform::ToolkitError(CannotCreate(path));
  platform::AtomicFile file(path);
  if (!file.Open()) throw platform::ToolkitError(CannotCreate(path) + QStringLiteral(": ") + file.ErrorString());

  // A picture layer keeps pictures only: the first bytes must be the
  // format's signature, judged as soon as they are in.
  const QByteArray signature = PictureSignature(layer.FileExt);
  QByteArray start;
  bool notAPicture = false;
  bool writeFailed = false;
  const platform::HttpResponse get = m_http.Get(url, [&](const char* data, size_t size) {
    if (start.size() < signature.size()) {
      start.append(data, static_cast<qsizetype>(std::min<size_t>(size, size_t(signature.size() - start.size()))));
      if (!signature.startsWith(start)) {
        notAPicture = true;
        return false;
      }
    }
    if (file.Write(data, size)) return true;
    writeFailed = true;
    return false;
  });
  if (writeFailed) {
    throw platform::ToolkitError(
        QStringLiteral("ファイル %1 に書き込めません: %2").arg(QDir::toNativeSeparators(path), file.ErrorString()));
  }
  if (get.stopped) return TileResult::Stopped;
  if (notAPicture || (get.Ok() && start.size() < signature.size())) {
    if (problem) *problem = NotAPicture(layer.FileExt, get, url);
    return TileResult::Rejected;
  }
  if (!get.Ok()) throw platform::ToolkitError(get.Describe(url));
  if (!file.Commit()) {
    throw platform::ToolkitError(
        QStringLiteral("ファイル %1 に書き込めません: %2").arg(QDir::toNativeSeparators(path), file.ErrorString()));
  }
  return TileResult::Fetched;
}
