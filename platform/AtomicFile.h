#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstddef>
#include <thread>

namespace platform {

// A file that appears whole or not at all: written under a temporary name
// of ours beside its path, put on disk, then renamed over the path. The
// rename replaces whatever stands at the path, a symbolic link included,
// instead of writing through it. Failures say why in the system's words.
//
// A temporary file left by a process that ended without finishing (a crash,
// a power cut) is removed by a StaleTemporarySweep over the tree it lies in.
class AtomicFile {
 public:
  explicit AtomicFile(QString path);
  ~AtomicFile();  // cancels what was not committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool Open();
  bool Write(const char* data, std::size_t size);
  // Starts putting what was written on disk without waiting for it, so that
  // the Commit of many files started together waits for the disk once, not
  // once a file.
  void StartWriteback();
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

// Removes, on a thread of its own, the temporary files of ended processes
// anywhere below a root: those a crash left in directories this process
// will not write into. Follows no symbolic link. Stops when destroyed.
class StaleTemporarySweep {
 public:
  explicit StaleTemporarySweep(QString root);
  ~StaleTemporarySweep();
  StaleTemporarySweep(const StaleTemporarySweep&) = delete;
  StaleTemporarySweep& operator=(const StaleTemporarySweep&) = delete;

  // Waits until the sweep has gone through the whole tree; for tests.
  void Wait();
  int Removed() const { return m_removed.load(); }

 private:
  void Sweep(int directory, int depth);

  QByteArray m_root;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_removed{0};
  std::thread m_thread;  // last: starts once the rest is made
};

}  // namespace platform
