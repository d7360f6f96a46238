/*
 * Checks folders for write access and creates missing ones from the top level down, turning errno
 * values into the system's message text.
 */
#include "platform/Folders.h"

#include <QFile>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

QString Reason(int error) { return QString::fromStdString(std::error_code(error, std::generic_category()).message()); }

}  // namespace

bool CanWriteFolder(const QString& path) {
  // Making or removing an entry takes search permission on the folder as well as write permission.
  return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

FolderProblem PrepareWritableFolder(const QString& path) {
  QByteArray native = QFile::encodeName(path);
  while (native.size() > 1 && native.endsWith('/')) native.chop(1);
  if (native.isEmpty()) return {FolderProblem::Kind::CannotMake, Reason(ENOENT)};
  // Each level in turn, so that the reason is that of the level that failed.
  for (qsizetype end = native.indexOf('/', 1); ; end = native.indexOf('/', end + 1)) {
    // For /a/b this gives /a, then /a/b; searching from 1 keeps a leading slash from yielding an
    // empty level.
    const QByteArray level = end < 0 ? native : native.left(end);
    struct stat info {};
    if (::stat(level.constData(), &info) != 0) {
      // EEXIST passes because another process may have made the level since the stat.
      if (::mkdir(level.constData(), 0777) != 0 && errno != EEXIST) return {FolderProblem::Kind::CannotMake, Reason(errno)};
    } else if (!S_ISDIR(info.st_mode)) {
      return {FolderProblem::Kind::CannotMake, Reason(ENOTDIR)};
    }
    if (end < 0) break;
  }
  if (::access(native.constData(), W_OK | X_OK) != 0) return {FolderProblem::Kind::CannotWrite, Reason(errno)};
  return {};
}

}  // namespace platform
