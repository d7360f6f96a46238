/*
 * Takes timings and memory readings, runs child programs, and turns the numbers into text. Timings
 * use the steady Clock through SecondsSince, and Median reduces samples to one value, also as the
 * last step of PairedRatio. RunChild spawns a program with its output sent to files in a temporary
 * folder, polls until it ends or overruns its limit, and loads the files into a ChildRun, which
 * Describe then puts into words.
 */
#include "bench/Measure.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench {
namespace {

// A line such as "VmRSS:   1234 kB" is trimmed after the colon and its first word, 1234, is
// parsed. Matching the colon too keeps a name from hitting a longer field that starts with it. An
// unreadable file, an absent field and a value that is no number all give -1.
std::int64_t StatusFieldKb(const char* name) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  const QByteArray prefix = QByteArray(name) + ':';
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith(prefix)) continue;
    bool ok = false;
    const qint64 kb = line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong(&ok);
    return ok ? kb : -1;
  }
  return -1;
}

// Pairs init with destroy, so the actions are released even when RunChild throws after a failed
// spawn. Copying is deleted because two copies would destroy the same actions twice.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Taken by value because sorting reorders it. For {9, 1, 4, 2} the sorted middle index is 2, so
// the result is (2 + 4) / 2 = 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Surplus entries of the longer list and pairs whose baseline is not above 0 are dropped. {2, 9,
// 3} against {1, 3, 0} leaves the ratios 2 and 3, giving 2.5; with no usable pair the result is 0.
double PairedRatio(const std::vector<double>& measured, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (size_t i = 0; i < measured.size() && i < baseline.size(); ++i)
    if (baseline[i] > 0) ratios.push_back(measured[i] / baseline[i]);
  return Median(std::move(ratios));
}

std::int64_t PeakResidentKb() { return StatusFieldKb("VmHWM"); }
std::int64_t ResidentKb() { return StatusFieldKb("VmRSS"); }

QString ChildRun::Describe(const QString& program) const {
  QString text = ended ? QStringLiteral("%1 ended with exit code %2").arg(program).arg(exitCode)
                       : QStringLiteral("%1 did not end in time and was killed").arg(program);
  const QByteArray said = errors.trimmed();
  if (!said.isEmpty()) text += QStringLiteral(": ") + QString::fromLocal8Bit(said.right(600));
  return text;
}

ChildRun RunChild(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                  double timeoutSeconds) {
  // Files rather than pipes take the output, so a child that writes a lot cannot block on a full
  // pipe while this side only polls. The folder goes when this object does, so the files must be
  // read before returning.
  QTemporaryDir capture;
  if (!capture.isValid()) throw std::runtime_error("cannot make a temporary folder for a child's output");
  const QByteArray outPath = QFile::encodeName(capture.filePath(QStringLiteral("stdout")));
  const QByteArray errPath = QFile::encodeName(capture.filePath(QStringLiteral("stderr")));
  const QByteArray directory = QFile::encodeName(workingDirectory);

  std::vector<std::string> words{QFile::encodeName(program).toStdString()};
  for (const QString& argument : arguments) words.push_back(argument.toLocal8Bit().toStdString());
  // argv points into the strings of words, so words must not change once this is filled; the
  // closing null marks the end for posix_spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the change of directory comes after both
  // files are opened.
  if (!directory.isEmpty()) posix_spawn_file_actions_addchdir_np(&files.actions, directory.constData());

  ChildRun run;
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it takes argv[0] as a path
  // without searching PATH.
  const int failed = posix_spawn(&pid, argv[0], &files.actions, nullptr, argv.data(), environ);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(failed));
  }
  int status = 0;
  for (;;) {
    // With WNOHANG the result is 0 while the child still runs, which falls through to the time
    // check and the sleep.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.seconds = SecondsSince(start);
      // WEXITSTATUS has meaning only after a normal exit; a child ended by a signal leaves ended
      // false and exitCode -1.
      run.ended = WIFEXITED(status);
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error("lost the child " + words[0]);
    // Checked after waitpid, so a child already found finished is not killed. The blocking wait
    // after the kill reaps it, and ended and exitCode keep their defaults.
    if (SecondsSince(start) > timeoutSeconds) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.seconds = SecondsSince(start);
      break;
    }
    // A tenth of a millisecond late at most, against starts of many milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  run.output = ReadAll(capture.filePath(QStringLiteral("stdout")));
  run.errors = ReadAll(capture.filePath(QStringLiteral("stderr")));
  return run;
}

QString FormatSeconds(double seconds) {
  const auto format = [](double value, const char* unit) {
    // 0.0123 s becomes 12.3 and gets one decimal, 0.00045 s becomes 450 and gets none. The unit is
    // picked before rounding, so 0.9996 s reads "1000 ms".
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return QString::number(value, 'f', decimals) + QString::fromUtf8(unit);
  };
  if (seconds >= 1) return format(seconds, " s");
  if (seconds >= 1e-3) return format(seconds * 1e3, " ms");
  if (seconds >= 1e-6) return format(seconds * 1e6, " µs");
  return format(seconds * 1e9, " ns");
}

QString FormatRatio(double ratio) { return QString::number(ratio, 'f', 2) + QStringLiteral("×"); }

QString FormatMegabytes(double kb) { return QString::number(kb / 1024.0, 'f', 1) + QStringLiteral(" MB"); }

// Hands back the same object, so the check can sit inside an expression; ownership stays with the
// caller.
QTemporaryDir& Checked(QTemporaryDir& dir) {
  if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder: " + dir.errorString().toStdString());
  return dir;
}

}  // namespace bench
