#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <vector>

#include "platform/FailureText.h"

// What the map on screen is made of, for the status bar's last panel: the
// cells left empty and why, those drawn from another level while their own
// tile is on its way or missing, the hosts that do not answer; and the real
// failures met meanwhile, in one message.
class RedrawNotes {
 public:
  // Why a cell shows no map.
  enum class Empty { NotOnServer, NoAnswer, Untrusted, Failed, NotKept, NotInFile };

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
  // A cause of failure told already and come again: a few words for the
  // panel, a line for the tool tip.
  void Repeated(const QString& panel, const QString& toolTip) {
    m_repeatedPanel = panel;
    m_repeatedToolTip = toolTip;
  }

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

  std::array<int, 6> m_counts{};  // by Empty
  int m_standIns = 0;
  int m_waiting = 0;
  QStringList m_unanswered;
  QString m_repeatedPanel;
  QString m_repeatedToolTip;
  QString m_firstFailure;
  int m_failures = 0;
};

// The failures of one run, each with its cause, for the message bar, which
// counts those of one cause as repeats. Once a cause has come again, the last
// panel and its tool tip say it, counted, until a failure of another cause
// comes. A cause is the kind with the host it came from or the folder it
// concerns; a full disk is one cause wherever in the cache it strikes.
class RunFailures {
 public:
  struct Notice {
    QString cause;
    QString text;
  };

  // A tile's failure, and its text as it is told.
  void Add(const platform::Failure& failure, const QString& text);
  // The failures come since the last call, in the order they came.
  std::vector<Notice> TakeNotices();
  // Hands the latest failure's cause to a redraw's notes, once it has come again.
  void Note(RedrawNotes& notes) const;

 private:
  struct Said {
    int count = 0;  // this run
    QString label;
    QString lastText;
  };

  std::vector<Notice> m_untold;
  std::map<QString, Said> m_said;  // by cause
  QString m_latest;  // the cause of the latest failure
};
