#pragma once

#include <QString>
#include <array>

// What one redraw met on its way, told once the view is complete: the map
// cells it left empty and why, for the status bar, and the real failures,
// for one message box.
class RedrawNotes {
 public:
  // Why a cell shows no map.
  enum class Empty { NotOnServer, NoAnswer, Untrusted, Failed, NotKept };

  void EmptyCell(Empty why);
  // A failure past the server's answer: a GET that failed, a file that
  // could not be written or does not decode.
  void Failure(const QString& message);

  int EmptyCells() const;
  // The status bar's last panel: the count and the weightiest reason, in a
  // few words; empty when every cell has its tile.
  QString PanelText() const;
  // Each reason with its count, a line each.
  QString PanelToolTip() const;
  // The first failure and how many more there were; empty when none.
  QString FailureMessage() const;

 private:
  int Count(Empty why) const { return m_counts[static_cast<size_t>(why)]; }

  std::array<int, 5> m_counts{};  // by Empty
  QString m_firstFailure;
  int m_failures = 0;
};
