#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

namespace platform {

// A file that appears whole or not at all: written under a temporary name
// of ours beside its path, put on disk, then renamed over the path. The
// rename replaces whatever stands at the path, a symbolic link included,
// instead of writing through it. Failures say why in the system's words.
//
// A temporary file left by a process that ended without finishing (a crash,
// a power cut) is removed the first time this process writes into its
// directory.
class AtomicFile {
 public:
  explicit AtomicFile(QString path);
  ~AtomicFile();  // cancels what was not committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool Open();
  bool Write(const char* data, std::size_t size);
  // Syncs, closes and renames; the file is in place when this returns true.
  bool Commit();
  // Removes the temporary file; the path is left as it was.
  void Cancel();

  // The reason of the last failure, such as "No space left on device".
  QString ErrorString() const { return m_error; }

 private:
  bool Fail(int error);

  QString m_path;
  QByteArray m_native;
  QByteArray m_temporary;  // empty unless a temporary file exists
  int m_fd = -1;
  QString m_error;
};

}  // namespace platform
