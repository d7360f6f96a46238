#pragma once

#include <QString>
#include <QStringList>
#include <array>

// What the map on screen is made of, for the status bar's last panel: the
// cells left empty and why, those drawn from another level while their own
// tile is on its way or missing, the hosts that do not answer; and the real
// failures met meanwhile, for one message box.
class RedrawNotes {
 public:
  // Why a cell shows no map.
  enum class Empty { NotOnServer, NoAnswer, Untrusted, Failed, NotKept };

  void EmptyCell(Empty why);
  // A failure past the server's answer: a GET that failed, a file that
  // could not be written or does not decode.
  void Failure(const QString& message);

  // A cell drawn from a tile of another level.
  void StandIn() { ++m_standIns; }
  // An empty cell whose tile is still on its way.
  void Waiting() { ++m_waiting; }
  // Hosts that did not answer lately, named in the tool tip.
  void Unanswered(const QStringList& hosts) { m_unanswered = hosts; }

  int EmptyCells() const;
  int StandIns() const { return m_standIns; }
  int WaitingCells() const { return m_waiting; }
  // The status bar's last panel: the count and the weightiest reason, in a
  // few words; empty when every cell has its tile.
  QString PanelText() const;
  // Each reason with its count, a line each.
  QString PanelToolTip() const;
  // The first failure and how many more there were; empty when none.
  QString FailureMessage() const;

 private:
  QString EmptyText() const;
  int Count(Empty why) const { return m_counts[static_cast<size_t>(why)]; }

  std::array<int, 5> m_counts{};  // by Empty
  int m_standIns = 0;
  int m_waiting = 0;
  QStringList m_unanswered;
  QString m_firstFailure;
  int m_failures = 0;
};
