#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

// Files of the cache reached without following a symbolic link: below the
// cache root a link is never ours, whatever it points at.
namespace platform {

// A descriptor that closes itself.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : m_fd(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int Get() const { return m_fd; }
  bool Open() const { return m_fd >= 0; }

 private:
  int m_fd;
};

// What a path names, its last part not followed.
enum class EntryKind {
  Absent,
  Regular,
  Other,  // a link, a folder, a device, a FIFO, a socket
  Unknown,  // lstat failed otherwise (no permission to look)
};
EntryKind KindAt(const QString& path);

// A directory below parent, never through a link; -1 otherwise.
OwnedFd OpenDirectoryAt(int parent, const char* name);
// A regular file below directory, for reading, never through a link and
// without waiting on a FIFO; -1 for anything else. size, when given, is set
// to the file's size at the open.
OwnedFd OpenRegularAt(int directory, const char* name, qint64* size = nullptr);
// The names in a directory but "." and "..", read from its start.
std::vector<std::string> NamesIn(int directory);
// The bytes of a file opened so, size of them as it had at the open (or all
// it holds, when it has shrunk since), at most limit plus one: a file longer
// than limit shows as such. Empty when it cannot be read.
QByteArray ReadUpTo(int fd, qint64 size, qint64 limit);

// Renames path to aside, or to aside with ".1" … ".9" when aside is taken by
// something that cannot be replaced (a folder with files). The entry itself
// moves, whatever it is: a link is never followed. False when it stays.
bool MoveAside(const QString& path, const QString& aside);

}  // namespace platform
