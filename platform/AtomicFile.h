#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace platform {

// A file that appears whole or not at all: written under a temporary name
// of ours beside its path, put on disk, then renamed over the path. The
// rename replaces whatever stands at the path, a symbolic link included,
// instead of writing through it. Failures say why in the system's words.
//
// The temporary name carries its owner: the process id, the process's start
// time and the system's boot id, since a process id alone is soon given to
// another process, and after a reboot even its start time may recur. A
// temporary file left by a process that ended without finishing (a crash, a
// power cut) is removed by a StaleTemporarySweep over the tree it lies in,
// or by RemoveStaleTemporaries for one path.
class AtomicFile {
 public:
  explicit AtomicFile(QString path);
  ~AtomicFile();  // cancels what was not committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // mode is the new file's permission bits; -1 gives 0666 less the umask.
  bool Open(int mode = -1);
  // Open makes the file's folder again, and up to levels - 1 folders above
  // it, where they went since the caller made them (a cache's upkeep removes
  // the folders it empties); a folder above those must be there. 0, the
  // default: a missing folder fails the open.
  void RemakeFolders(int levels) { m_remakeLevels = levels; }
  bool Write(const char* data, std::size_t size);
  // Syncs, closes and renames; the file is in place when this returns true.
  bool Commit();
  // Commits several files with one sync of each file system they lie on
  // (syncfs) instead of one a file, so the disk's flush is waited for once
  // for all; each file is renamed only after that sync. Where it fails, each
  // file there is synced alone, so each says its own failure; a single file
  // is always synced alone. Whether each file is in place, in the order given.
  static std::vector<bool> CommitTogether(const std::vector<AtomicFile*>& files);
  // Removes the temporary file; the path is left as it was.
  void Cancel();

  // The reason of the last failure, such as "No space left on device".
  QString ErrorString() const { return m_error; }
  // Its errno, so that a full disk can be told from a folder closed to us.
  int ErrorNumber() const { return m_errorNumber; }

  // Removes the temporary files of ended processes that were meant for path,
  // from path's directory only; returns how many went.
  static int RemoveStaleTemporaries(const QString& path);

 private:
  bool Fail(int error);
  // Commit's closing and renaming; synced: its file system was synced after the last write.
  bool Finish(bool synced);

  QString m_path;
  QByteArray m_native;
  QByteArray m_temporary;  // empty unless a temporary file exists
  int m_fd = -1;
  int m_remakeLevels = 0;
  QString m_error;
  int m_errorNumber = 0;
};

// "<pid>-<start>-<boot>", the owner the temporary names of this process
// carry, for other files of ours that must name their owner too; the start
// or the boot is left out where it cannot be known. Asked anew each time,
// since a forked child is another owner.
QByteArray OwnerTag();
// Removes from folder only (not below it) the files named
// "<stem><infix><owner>-<six small letters or digits>", stem not empty, whose
// owner, written by OwnerTag with its start and boot, has ended as
// StaleTemporarySweep tells it. Returns how many went.
int RemoveStaleOwnedFiles(const QString& folder, const QByteArray& infix);

// The points at which a test makes a write fail, or its process end, to see
// that the path then holds the old file or the new one and never a mix.
enum class AtomicStep { Write, Sync, Rename };
// Returns 0 to go on, or the errno that the step then fails with.
using AtomicFaultHook = int (*)(AtomicStep);
// For tests only; nullptr takes the hook away.
void SetAtomicFaultHook(AtomicFaultHook hook);

// Removes, on a thread of its own, the temporary files of ended processes
// anywhere below a root: those a crash left in directories this process
// will not write into. An owner is ended when its name carries another boot
// id than this system's, when no process of its id runs, or when the one that
// runs started at another time. Names from earlier versions carry no boot id,
// or the process id alone; the latter are kept while a process of that id
// runs. Follows no symbolic link. Stops when destroyed. first, when given,
// runs on the sweep's thread before the tree is gone through: a few other
// folders of ours to clear off the caller's thread.
class StaleTemporarySweep {
 public:
  explicit StaleTemporarySweep(QString root, std::function<void()> first = {});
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
