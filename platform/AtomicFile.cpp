#include "platform/AtomicFile.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

// ".<name>.tileviewer-<pid>-XXXXXX": hidden, named for its tile, and owned
// by a process that can be asked whether it still runs.
constexpr char kMarker[] = ".tileviewer-";

// The mode a file the program makes itself gets. umask can only be read by
// setting it, so that is done once, as the program loads, before any thread.
const mode_t kFileMode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}();

QByteArray DirectoryOf(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  if (slash < 0) return ".";
  if (slash == 0) return "/";
  return path.left(slash);
}

QByteArray NameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

// The owner's process id of a temporary name of ours, or 0.
pid_t OwnerOf(const char* name) {
  if (name[0] != '.') return 0;
  const char* marker = std::strstr(name, kMarker);
  if (!marker) return 0;
  const char* digits = marker + sizeof kMarker - 1;
  pid_t pid = 0;
  for (; *digits >= '0' && *digits <= '9'; ++digits) {
    if (pid > 100000000) return 0;
    pid = pid * 10 + (*digits - '0');
  }
  return *digits == '-' ? pid : 0;
}

// A temporary file of a process that is gone. Those of a live process, this
// one included, are its own business.
bool IsStale(const char* name) {
  const pid_t owner = OwnerOf(name);
  if (owner <= 0 || owner == ::getpid()) return false;
  return ::kill(owner, 0) != 0 && errno == ESRCH;
}

// Deeper than any cache tree; bounds the descriptors a sweep holds open.
constexpr int kDeepestSweep = 16;

}  // namespace

AtomicFile::AtomicFile(QString path) : m_path(std::move(path)), m_native(QFile::encodeName(m_path)) {}

AtomicFile::~AtomicFile() { Cancel(); }

bool AtomicFile::Fail(int error) {
  m_error = QString::fromStdString(std::error_code(error, std::generic_category()).message());
  return false;
}

bool AtomicFile::Open() {
  Cancel();
  QByteArray name = DirectoryOf(m_native) + '/' + '.' + NameOf(m_native) + kMarker + QByteArray::number(::getpid()) + "-XXXXXX";
  m_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (m_fd < 0) return Fail(errno);
  m_temporary = name;
  ::fchmod(m_fd, kFileMode);  // not mkstemp's 0600
  return true;
}

bool AtomicFile::Write(const char* data, std::size_t size) {
  if (m_fd < 0) return Fail(EBADF);
  while (size > 0) {
    const ssize_t written = ::write(m_fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void AtomicFile::StartWriteback() {
  // Only a head start: Commit syncs all the same.
  if (m_fd >= 0) ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool AtomicFile::Commit() {
  if (m_fd < 0) return Fail(EBADF);
  // On disk before it replaces anything: a power cut leaves the old file or
  // the whole new one, never a cut one.
  if (::fdatasync(m_fd) != 0) return Fail(errno);
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) return Fail(errno);
  if (::rename(m_temporary.constData(), m_native.constData()) != 0) return Fail(errno);
  m_temporary.clear();
  return true;
}

void AtomicFile::Cancel() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_temporary.isEmpty()) {
    ::unlink(m_temporary.constData());
    m_temporary.clear();
  }
}

StaleTemporarySweep::StaleTemporarySweep(QString root)
    : m_root(QFile::encodeName(root)), m_thread([this] {
        const int top = ::open(m_root.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (top >= 0) Sweep(top, 0);
      }) {}

StaleTemporarySweep::~StaleTemporarySweep() {
  m_stop = true;
  Wait();
}

void StaleTemporarySweep::Wait() {
  if (m_thread.joinable()) m_thread.join();
}

// Takes over the descriptor.
void StaleTemporarySweep::Sweep(int directory, int depth) {
  DIR* dir = ::fdopendir(directory);
  if (!dir) {
    ::close(directory);
    return;
  }
  while (!m_stop) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      if (depth + 1 >= kDeepestSweep) continue;
      const int below = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) {
        Sweep(below, depth + 1);
        continue;
      }
      if (entry->d_type == DT_DIR) continue;
    }
    if (IsStale(name) && ::unlinkat(directory, name, 0) == 0) ++m_removed;
  }
  ::closedir(dir);
}

}  // namespace platform
