#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <vector>

class QTemporaryDir;

// Timing, memory and child-process helpers of the benchmark.
namespace bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);
// The middle value; the mean of the two middle ones for an even count. 0 for none.
double Median(std::vector<double> values);

// The median of measured[i] / baseline[i]: each pair ran back to back, so a
// slow spell of the machine touches both sides of a ratio alike.
double PairedRatio(const std::vector<double>& measured, const std::vector<double>& baseline);

// Times `calls` calls of body, `repeats` times over; the median time of one
// call in seconds. A template, so that the call itself costs nothing extra.
template <typename Body>
double MedianPerCall(int repeats, int calls, Body&& body) {
  std::vector<double> perCall;
  for (int r = 0; r < repeats; ++r) {
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < calls; ++c) body();
    perCall.push_back(SecondsSince(start) / calls);
  }
  return Median(std::move(perCall));
}

// The process's peak and current resident size in kB, from /proc/self/status
// (VmHWM, VmRSS); -1 where the kernel does not tell.
std::int64_t PeakResidentKb();
std::int64_t ResidentKb();

struct ChildRun {
  bool ended = false;   // exited by itself within the time limit
  int exitCode = -1;
  double seconds = 0;   // from just before the start to the end
  QByteArray output;    // what it wrote to stdout
  QByteArray errors;    // what it wrote to stderr
  QString Describe(const QString& program) const;  // why a run failed, for a person
};

// Runs program in workingDirectory with this process's environment, its
// stdout and stderr caught; kills it (that one process) once timeoutSeconds
// pass. Throws std::runtime_error when it cannot be started.
ChildRun RunChild(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                  double timeoutSeconds);

// The folder, once it is known to have been made; throws std::runtime_error otherwise.
QTemporaryDir& Checked(QTemporaryDir& dir);

// "12.3 ms", "45 µs", "1.20 s": three significant digits or so.
QString FormatSeconds(double seconds);
QString FormatRatio(double ratio);  // "1.07×"
QString FormatMegabytes(double kb);  // "12.4 MB" from kB

}  // namespace bench
