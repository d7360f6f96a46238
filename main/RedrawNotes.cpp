#include "main/RedrawNotes.h"

#include <QStringList>

void RedrawNotes::EmptyCell(Empty why) { ++m_counts[static_cast<size_t>(why)]; }

int RedrawNotes::EmptyCells() const {
  int cells = 0;
  for (const int count : m_counts) cells += count;
  return cells;
}

void RedrawNotes::Failure(const QString& message) {
  if (m_failures++ == 0) m_firstFailure = message;
}

QString RedrawNotes::PanelText() const {
  QStringList parts;
  if (const QString empty = EmptyText(); !empty.isEmpty()) parts << empty;
  if (m_waiting > 0) parts << QStringLiteral("読込中 %1枚").arg(m_waiting);
  if (m_standIns > 0) parts << QStringLiteral("代替 %1枚").arg(m_standIns);
  return parts.join(QStringLiteral("・"));
}

QString RedrawNotes::EmptyText() const {
  const int cells = EmptyCells();
  if (cells == 0) return QString();
  // What the user can act on first: trust, then the network, then failures;
  // a tile the server does not have is normal at coasts and borders.
  const QString why = Count(Empty::Untrusted) > 0  ? QStringLiteral("証明書不正")
                      : Count(Empty::NotKept) > 0  ? QStringLiteral("保存先なし")
                      : Count(Empty::NoAnswer) > 0 ? QStringLiteral("応答なし")
                      : Count(Empty::Failed) > 0   ? QStringLiteral("エラー")
                                                   : QStringLiteral("配信なし");
  return QString::number(cells) + QStringLiteral("枚 ") + why;
}

QString RedrawNotes::PanelToolTip() const {
  QStringList lines;
  const auto add = [&](Empty why, const QString& text) {
    if (Count(why) > 0) lines << QString::number(Count(why)) + QStringLiteral(" 枚: ") + text;
  };
  add(Empty::Untrusted, QStringLiteral("サーバーの証明書を信頼できません"));
  add(Empty::NotKept, QStringLiteral("キャッシュのフォルダーに保存できないため、取得していません"));
  add(Empty::NoAnswer, QStringLiteral("サーバーから応答がありません（オフライン?）"));
  add(Empty::Failed, QStringLiteral("取得または読み込みに失敗しました"));
  add(Empty::NotOnServer, QStringLiteral("サーバーにタイルがありません"));
  if (m_waiting > 0) lines << QStringLiteral("%1 枚: 取得中です").arg(m_waiting);
  if (m_standIns > 0) lines << QStringLiteral("%1 枚: 取得できるまで別の縮尺のタイルで表示しています").arg(m_standIns);
  if (!m_unanswered.isEmpty())
    lines << QStringLiteral("応答のないサーバー: %1（30 秒後にまた問い合わせます）").arg(m_unanswered.join(QStringLiteral(", ")));
  return lines.join(u'\n');
}

QString RedrawNotes::FailureMessage() const {
  if (m_failures == 0) return QString();
  if (m_failures == 1) return m_firstFailure;
  return m_firstFailure + QStringLiteral("\n（この表示ではほかに %1 件失敗しました）").arg(m_failures - 1);
}
