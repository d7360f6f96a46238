#include "platform/AtomicFile.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <optional>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

// ".<name>.tileviewer-<pid>-<start>-<boot>-XXXXXX": hidden, named for its
// file, and owned by one run of one process. <start> is the process's start
// time in clock ticks after boot (field 22 of /proc/<pid>/stat), and <boot>
// the first hex digits of the system's boot id, since after a reboot the
// same pid may start at the same tick. Names without <boot>, or without
// <start> too, come from earlier versions, or from a system without /proc.
constexpr char kMarker[] = ".tileviewer-";
constexpr int kBootDigits = 16;

// The mode a file the program makes itself gets. umask can only be read by
// setting it, so that is done once, as the program loads, before any thread.
const mode_t kFileMode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}();

std::atomic<AtomicFaultHook> g_faultHook{nullptr};

int Injected(AtomicStep step) {
  const AtomicFaultHook hook = g_faultHook.load();
  return hook ? hook(step) : 0;
}

QByteArray DirectoryOf(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  if (slash < 0) return ".";
  if (slash == 0) return "/";
  return path.left(slash);
}

QByteArray NameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

// Reads decimal digits into value; false when there are none or too many.
bool ReadNumber(const char*& text, std::uint64_t& value) {
  const char* begin = text;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (text - begin >= 19) return false;  // 19 digits always fit 64 bits
    value = value * 10 + std::uint64_t(*text - '0');
  }
  return text > begin;
}

// The start time of a running process, or nothing when it cannot be read
// (no such process, or no /proc). Plain system calls: the sweep's thread
// uses it too. The process's name in parentheses may hold anything, so the
// fields are counted from its last ')'.
std::optional<std::uint64_t> StartTimeOf(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  qsizetype size = 0;
  while (size < qsizetype(sizeof buffer - 1)) {
    const ssize_t got = ::read(fd, buffer + size, sizeof buffer - 1 - std::size_t(size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += got;
  }
  ::close(fd);
  buffer[size] = '\0';
  const char* field = std::strrchr(buffer, ')');
  if (!field) return std::nullopt;
  ++field;
  for (int number = 3; number <= 22; ++number) {  // field 2 ends at the ')'
    if (*field != ' ') return std::nullopt;
    ++field;
    if (number == 22) {
      std::uint64_t start = 0;
      if (!ReadNumber(field, start)) return std::nullopt;
      return start;
    }
    while (*field != ' ' && *field != '\0') ++field;
  }
  return std::nullopt;
}

// The boot id's first hex digits, lower case; empty without /proc. Read
// once: it holds until the system stops. Plain system calls, as above.
const QByteArray& BootId() {
  static const QByteArray id = [] {
    QByteArray digits;
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return digits;
    char buffer[64];
    ssize_t got;
    do got = ::read(fd, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    for (ssize_t i = 0; i < got && digits.size() < kBootDigits; ++i) {
      const char c = buffer[i];
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
      else if (c >= 'A' && c <= 'F') digits += char(c - 'A' + 'a');
    }
    if (digits.size() < kBootDigits) digits.clear();
    return digits;
  }();
  return id;
}

// "<pid>-<start>-<boot>" for this process; without <boot> when the boot id
// is unknown, and the pid alone when its start time is too. Asked at each
// Open, since a forked child is another owner.
QByteArray OwnTag() {
  const pid_t self = ::getpid();
  QByteArray tag = QByteArray::number(self);
  const auto start = StartTimeOf(self);
  if (!start) return tag;
  tag += '-' + QByteArray::number(qulonglong(*start));
  if (!BootId().isEmpty()) tag += '-' + BootId();
  return tag;
}

struct Owner {
  pid_t pid = 0;
  std::optional<std::uint64_t> start;  // empty in names of earlier versions
  QByteArray boot;                     // likewise
};

bool IsBootDigits(const char* text, std::size_t size) {
  if (size != std::size_t(kBootDigits)) return false;
  for (std::size_t i = 0; i < size; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// The owner at text, "<pid>[-<start>[-<boot>]]-", which rest is left to
// follow; nothing when text holds no owner.
std::optional<Owner> OwnerAt(const char* text, const char*& rest) {
  std::uint64_t pid = 0;
  if (!ReadNumber(text, pid) || pid == 0 || pid > 0x7fffffff || *text++ != '-') return std::nullopt;
  Owner owner{static_cast<pid_t>(pid), std::nullopt, {}};
  // mkstemp's six characters are letters and digits, never '-'.
  if (std::strchr(text, '-')) {
    std::uint64_t start = 0;
    if (!ReadNumber(text, start) || *text++ != '-') return std::nullopt;
    owner.start = start;
  }
  if (const char* dash = std::strchr(text, '-')) {
    if (!IsBootDigits(text, std::size_t(dash - text))) return std::nullopt;
    owner.boot = QByteArray(text, dash - text);
    text = dash + 1;
  }
  rest = text;
  return owner;
}

// The owner of a temporary name of ours; nothing for any other name.
std::optional<Owner> OwnerOf(const char* name) {
  if (name[0] != '.') return std::nullopt;
  const char* marker = std::strstr(name, kMarker);
  if (!marker) return std::nullopt;
  const char* rest = nullptr;
  auto owner = OwnerAt(marker + sizeof kMarker - 1, rest);
  if (!owner || *rest == '\0' || std::strchr(rest, '-')) return std::nullopt;
  return owner;
}

// An owner that is gone. Those of a live owner, this process included, are
// its own business.
bool IsGone(const Owner& owner) {
  // Made before the system last started: whatever runs under its pid now is another process.
  if (!owner.boot.isEmpty() && !BootId().isEmpty() && owner.boot != BootId()) return true;
  if (!owner.start && owner.pid == ::getpid()) return false;
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return true;
  if (!owner.start) return false;
  // A start time that cannot be read is no proof of another owner.
  const auto running = StartTimeOf(owner.pid);
  return running && *running != *owner.start;
}

// A temporary file whose owner is gone.
bool IsStale(const char* name) {
  const auto owner = OwnerOf(name);
  return owner && IsGone(*owner);
}

// A name "<stem><infix><pid>-<start>-<boot>-<six small letters or digits>"
// whose owner is gone.
// The last infix counts: the stem may hold one too.
bool IsStaleOwned(const char* name, const QByteArray& infix) {
  const char* found = nullptr;
  for (const char* at = std::strstr(name, infix.constData()); at; at = std::strstr(at + 1, infix.constData())) found = at;
  if (!found || found == name) return false;
  const char* rest = nullptr;
  const auto owner = OwnerAt(found + infix.size(), rest);
  // Only the whole owner that OwnerTag writes: a name of someone else's is
  // all the less likely to match.
  if (!owner || !owner->start || owner->boot.isEmpty() || std::strlen(rest) != 6) return false;
  for (const char* c = rest; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z'))) return false;
  return IsGone(*owner);
}

// Removes the entries of folder that stale says are ours and gone; how many went.
template <typename Stale>
int RemoveIn(const QByteArray& folder, const Stale& stale) {
  const int directory = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  DIR* dir = ::fdopendir(directory);
  if (!dir) {
    ::close(directory);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (stale(name) && ::unlinkat(directory, name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// Makes folder and up to levels - 1 of the folders above it where they are
// missing, top first; false, errno set, when one cannot be made.
bool MakeFolders(const QByteArray& folder, int levels) {
  std::vector<QByteArray> chain{folder};
  while (static_cast<int>(chain.size()) < levels && chain.back() != "/" && chain.back() != ".")
    chain.push_back(DirectoryOf(chain.back()));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (::mkdir(it->constData(), 0777) != 0 && errno != EEXIST) return false;
  return true;
}

// Deeper than any cache tree; bounds the descriptors a sweep holds open.
constexpr int kDeepestSweep = 16;

}  // namespace

AtomicFile::AtomicFile(QString path) : m_path(std::move(path)), m_native(QFile::encodeName(m_path)) {}

AtomicFile::~AtomicFile() { Cancel(); }

bool AtomicFile::Fail(int error) {
  m_errorNumber = error;
  m_error = QString::fromStdString(std::error_code(error, std::generic_category()).message());
  return false;
}

void SetAtomicFaultHook(AtomicFaultHook hook) { g_faultHook.store(hook); }

bool AtomicFile::Open(int mode) {
  Cancel();
  const QByteArray pattern = DirectoryOf(m_native) + '/' + '.' + NameOf(m_native) + kMarker + OwnTag() + "-XXXXXX";
  QByteArray name = pattern;
  m_fd = ::mkostemp(name.data(), O_CLOEXEC);
  // A folder removed again as soon as it is made: a few tries, not a fight.
  for (int tries = 0; m_fd < 0 && errno == ENOENT && m_remakeLevels > 0 && tries < 3; ++tries) {
    if (!MakeFolders(DirectoryOf(m_native), m_remakeLevels)) break;
    name = pattern;
    m_fd = ::mkostemp(name.data(), O_CLOEXEC);
  }
  if (m_fd < 0) return Fail(errno);
  m_temporary = name;
  ::fchmod(m_fd, mode < 0 ? kFileMode : static_cast<mode_t>(mode & 07777));  // not mkstemp's 0600
  return true;
}

bool AtomicFile::Write(const char* data, std::size_t size) {
  if (m_fd < 0) return Fail(EBADF);
  if (const int error = Injected(AtomicStep::Write)) return Fail(error);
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

bool AtomicFile::Commit() { return Finish(false); }

std::vector<bool> AtomicFile::CommitTogether(const std::vector<AtomicFile*>& files) {
  // One file costs one flush either way, and its own sync waits for nothing else.
  if (files.size() == 1) return {files.front()->Commit()};
  std::vector<dev_t> synced;
  std::vector<dev_t> failed;
  std::vector<bool> onSynced(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat info {};
    if (files[i]->m_fd < 0 || ::fstat(files[i]->m_fd, &info) != 0) continue;
    const auto seen = [&info](const std::vector<dev_t>& devices) {
      return std::find(devices.begin(), devices.end(), info.st_dev) != devices.end();
    };
    if (!seen(synced) && !seen(failed)) (::syncfs(files[i]->m_fd) == 0 ? synced : failed).push_back(info.st_dev);
    onSynced[i] = seen(synced);
  }
  std::vector<bool> done(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) done[i] = files[i]->Finish(onSynced[i]);
  return done;
}

bool AtomicFile::Finish(bool synced) {
  if (m_fd < 0) return Fail(EBADF);
  // On disk before it replaces anything: a power cut leaves the old file or
  // the whole new one, never a cut one.
  if (const int error = Injected(AtomicStep::Sync)) return Fail(error);
  if (!synced && ::fdatasync(m_fd) != 0) return Fail(errno);
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) return Fail(errno);
  if (const int error = Injected(AtomicStep::Rename)) return Fail(error);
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

int AtomicFile::RemoveStaleTemporaries(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const QByteArray prefix = '.' + NameOf(native) + kMarker;
  return RemoveIn(DirectoryOf(native), [&prefix](const char* name) {
    return std::strncmp(name, prefix.constData(), std::size_t(prefix.size())) == 0 && IsStale(name);
  });
}

QByteArray OwnerTag() { return OwnTag(); }

int RemoveStaleOwnedFiles(const QString& folder, const QByteArray& infix) {
  if (infix.isEmpty()) return 0;
  return RemoveIn(QFile::encodeName(folder), [&infix](const char* name) { return IsStaleOwned(name, infix); });
}

StaleTemporarySweep::StaleTemporarySweep(QString root, std::function<void()> first)
    : m_root(QFile::encodeName(root)), m_thread([this, first = std::move(first)] {
        if (first) first();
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
