/*
 * Opens, lists, reads and moves directory entries without following a symbolic link that stands in
 * the entry's own place. A descriptor from OpenDirectoryAt can serve NamesIn and further opens,
 * and OpenRegularAt yields the descriptor and size that ReadUpTo takes. Failures come back as an
 * OwnedFd that is not open, an empty result, Unknown or false.
 */
#include "platform/NoFollow.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

OwnedFd::~OwnedFd() {
  if (m_fd >= 0) ::close(m_fd);
}

// Leaves other at -1, so that one descriptor is not closed twice.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

EntryKind KindAt(const QString& path) {
  struct stat info {};
  // lstat looks at a link itself, so a link is Other even when it points to a regular file.
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Absent : EntryKind::Unknown;
  return S_ISREG(info.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

OwnedFd OpenDirectoryAt(int parent, const char* name) {
  return OwnedFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

OwnedFd OpenRegularAt(int directory, const char* name, qint64* size) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The fstat below checks the
  // opened file, not its name, which could by then mean another entry.
  OwnedFd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Open()) return fd;
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return OwnedFd();
  if (size) *size = static_cast<qint64>(info.st_size);
  return fd;
}

std::vector<std::string> NamesIn(int directory) {
  std::vector<std::string> names;
  // A descriptor of its own, so that its reading starts at the beginning.
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  // On success dir owns fd and closedir closes it; only after a failure must fd be closed
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

QByteArray ReadUpTo(int fd, qint64 size, qint64 limit) {
  QByteArray data;
  if (size < 0 || limit < 0) return data;
  // The extra byte reveals a longer file: size 10 and limit 4 read up to 5 bytes, more than the
  // limit.
  const qint64 wanted = std::min(size, limit) + 1;
  data.resize(wanted);
  qint64 have = 0;
  while (have < wanted) {
    const ssize_t got = ::read(fd, data.data() + have, static_cast<size_t>(wanted - have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    have += got;
  }
  data.truncate(have);
  return data;
}

bool MoveAside(const QString& path, const QString& aside) {
  const QByteArray from = QFile::encodeName(path);
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Tries aside, then aside.1 to aside.9. rmdir removes only an empty folder, so a full one
    // makes rename fail and the next name is tried.
    const QByteArray to = QFile::encodeName(attempt == 0 ? aside : aside + u'.' + QString::number(attempt));
    struct stat there {};
    // rename replaces a file or a link, not a folder and not with one.
    if (::lstat(to.constData(), &there) == 0 && !S_ISDIR(there.st_mode)) ::unlink(to.constData());
    else if (::lstat(to.constData(), &there) == 0) ::rmdir(to.constData());
    if (::rename(from.constData(), to.constData()) == 0) return true;
    if (errno == ENOENT) return true;  // gone already
  }
  return false;
}

}  // namespace platform
