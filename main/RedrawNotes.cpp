/*
 * Tallies why map cells stayed empty and which failures occurred, and turns the tallies into a
 * short panel text, a longer tooltip and a failure message. RunFailures groups failures by a cause
 * key built from the failure's kind plus its host, folder or text. Add feeds both the per-cause
 * counts and a queue that TakeNotices empties, while Note passes a repeated latest cause on to a
 * RedrawNotes.
 */
#include "main/RedrawNotes.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <utility>

// The enumerator's value is the index, so each Empty value needs its own slot in m_counts.
void RedrawNotes::EmptyCell(Empty why) { ++m_counts[static_cast<size_t>(why)]; }

int RedrawNotes::EmptyCells() const {
  int cells = 0;
  for (const int count : m_counts) cells += count;
  return cells;
}

// Keeps the first message only; later ones just raise the count that FailureMessage reports.
void RedrawNotes::Failure(const QString& message) {
  if (m_failures++ == 0) m_firstFailure = message;
}

QString RedrawNotes::PanelText() const {
  QStringList parts;
  if (const QString empty = EmptyText(); !empty.isEmpty()) parts << empty;
  if (m_waiting > 0) parts << QStringLiteral("読込中 %1枚").arg(m_waiting);
  if (m_standIns > 0) parts << QStringLiteral("代替 %1枚").arg(m_standIns);
  if (!m_repeatedPanel.isEmpty()) parts << m_repeatedPanel;
  return parts.join(QStringLiteral("・"));
}

// One reason stands for the whole count: 1 Untrusted and 2 NotOnServer cells read "3枚 証明書不正", and
// only the tooltip splits them. The last branch is reached by elimination, so a new Empty value
// without its own test would read as "ファイルになし".
QString RedrawNotes::EmptyText() const {
  const int cells = EmptyCells();
  if (cells == 0) return QString();
  // What the user can act on first: trust, then the network, then failures;
  // a tile the server does not have is normal at coasts and borders.
  const QString why = Count(Empty::Untrusted) > 0  ? QStringLiteral("証明書不正")
                      : Count(Empty::NotKept) > 0  ? QStringLiteral("保存先なし")
                      : Count(Empty::NoAnswer) > 0 ? QStringLiteral("応答なし")
                      : Count(Empty::Failed) > 0   ? QStringLiteral("エラー")
                      : Count(Empty::NotOnServer) > 0 ? QStringLiteral("配信なし")
                                                      : QStringLiteral("ファイルになし");
  return QString::number(cells) + QStringLiteral("枚 ") + why;
}

QString RedrawNotes::PanelToolTip() const {
  QStringList lines;
  // Reasons with no cells get no line; the calls below follow the priority order of EmptyText.
  const auto add = [&](Empty why, const QString& text) {
    if (Count(why) > 0) lines << QString::number(Count(why)) + QStringLiteral(" 枚: ") + text;
  };
  add(Empty::Untrusted, QStringLiteral("サーバーの証明書を信頼できません"));
  add(Empty::NotKept, QStringLiteral("キャッシュのフォルダーに保存できないため、取得していません"));
  add(Empty::NoAnswer, QStringLiteral("サーバーから応答がありません（オフライン?）"));
  add(Empty::Failed, QStringLiteral("取得または読み込みに失敗しました"));
  add(Empty::NotOnServer, QStringLiteral("サーバーにタイルがありません"));
  add(Empty::NotInFile, QStringLiteral("開いた MBTiles ファイルにタイルがありません"));
  if (m_waiting > 0) lines << QStringLiteral("%1 枚: 取得中です").arg(m_waiting);
  if (m_standIns > 0) lines << QStringLiteral("%1 枚: 取得できるまで別の縮尺のタイルで表示しています").arg(m_standIns);
  if (!m_unanswered.isEmpty())
    lines << QStringLiteral("応答のないサーバー: %1（30 秒後にまた問い合わせます）").arg(m_unanswered.join(QStringLiteral(", ")));
  if (!m_repeatedToolTip.isEmpty()) lines << m_repeatedToolTip;
  return lines.join(u'\n');
}

QString RedrawNotes::FailureMessage() const {
  if (m_failures == 0) return QString();
  if (m_failures == 1) return m_firstFailure;
  // The first failure is already spelled out, so 4 failures give its message plus "3 件".
  return m_firstFailure + QStringLiteral("\n（この表示ではほかに %1 件失敗しました）").arg(m_failures - 1);
}

namespace {

QString HostOf(const QString& address) {
  const QUrl url(address);
  return url.host() + u':' + QString::number(url.port(443));
}

// What makes two failures the same: the kind, and the host or the folder.
// One without a kind (a picture that does not decode) is the same only as
// one of the same text.
QString CauseOf(const platform::Failure& failure, const QString& text) {
  using platform::FailureKind;
  const QString kind = QString::number(static_cast<int>(failure.kind)) + u' ';
  const QString host = HostOf(failure.target.isEmpty() ? failure.subject : failure.target);
  switch (failure.kind) {
    case FailureKind::NoAnswer:
    case FailureKind::ConnectTimeLimit:
    case FailureKind::StallTimeLimit:
    case FailureKind::TransferTimeLimit:
    case FailureKind::CutTransfer:
    case FailureKind::HttpStatus:
    case FailureKind::Redirect:
    case FailureKind::NotAPicture:
    case FailureKind::Compressed:
    case FailureKind::TooLarge:
    case FailureKind::Untrusted:
      return kind + host;
    case FailureKind::DiskFull:
      // The cache is one tree on one disk, whichever folder filled it.
      return kind;
    case FailureKind::NoPermission:
    case FailureKind::CannotCreate:
    case FailureKind::CannotWrite:
      return kind + QFileInfo(failure.subject).path();
    // The folder, not the file, so failed writes of many tiles into one folder share a cause.
    case FailureKind::Other:
      return failure.subject.isEmpty() ? QStringLiteral("text ") + text : kind + host + u' ' + failure.detail;
  }
  // Keys by kind start with a number, so the "text " prefix keeps these from colliding with them.
  return QStringLiteral("text ") + text;
}

}  // namespace

void RunFailures::Add(const platform::Failure& failure, const QString& text) {
  const QString cause = CauseOf(failure, text);
  // Creates the entry at a cause's first failure; label and last text are then overwritten each
  // time, so they describe the newest one.
  Said& said = m_said[cause];
  ++said.count;
  said.label = failure.subject.isEmpty() ? QStringLiteral("エラー") : platform::WordsFor(failure).label;
  said.lastText = text;
  m_latest = cause;
  // Repeats are queued too, each with its cause, so the receiver can tell which belong together.
  m_untold.push_back({cause, text});
}

// Leaves the queue empty, so each notice is handed out once; the counts in m_said stay.
std::vector<RunFailures::Notice> RunFailures::TakeNotices() { return std::exchange(m_untold, {}); }

// Speaks only of the latest cause, from its second failure on: after A, A, B nothing is noted, and
// another A then reports 3.
void RunFailures::Note(RedrawNotes& notes) const {
  const auto latest = m_said.find(m_latest);
  if (latest == m_said.end() || latest->second.count < 2) return;
  const Said& said = latest->second;
  notes.Repeated(QStringLiteral("%1 %2件").arg(said.label).arg(said.count),
                 QStringLiteral("同じ原因のエラー %1 件。最後: %2").arg(said.count).arg(said.lastText));
}
