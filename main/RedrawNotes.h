#pragma once

#include <QString>

// What one redraw met on its way, told once the view is complete: the map
// cells it left empty and why, for the status bar, and the real failures,
// for one message box.
class RedrawNotes {
 public:
  // Why a cell shows no map.
  enum class Empty { NotOnServer, NoAnswer, Untrusted, Failed };

  void EmptyCell(Empty why);
  // A failure past the server's answer: a GET that failed, a file that
  // could not be written or does not decode.
  void Failure(const QString& message);

  int EmptyCells() const { return m_notOnServer + m_noAnswer + m_untrusted + m_failed; }
  // The status bar's last panel: the count and the weightiest reason, in a
  // few words; empty when every cell has its tile.
  QString PanelText() const;
  // Each reason with its count, a line each.
  QString PanelToolTip() const;
  // The first failure and how many more there were; empty when none.
  QString FailureMessage() const;

 private:
  int m_notOnServer = 0;
  int m_noAnswer = 0;
  int m_untrusted = 0;
  int m_failed = 0;
  QString m_firstFailure;
  int m_failures = 0;
};
