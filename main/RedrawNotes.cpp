#include "main/RedrawNotes.h"

#include <QStringList>

void RedrawNotes::EmptyCell(Empty why) {
  switch (why) {
    case Empty::NotOnServer:
      ++m_notOnServer;
      break;
    case Empty::NoAnswer:
      ++m_noAnswer;
      break;
    case Empty::Untrusted:
      ++m_untrusted;
      break;
    case Empty::Failed:
      ++m_failed;
      break;
  }
}

void RedrawNotes::Failure(const QString& message) {
  if (m_failures++ == 0) m_firstFailure = message;
}

QString RedrawNotes::PanelText() const {
  const int cells = EmptyCells();
  if (cells == 0) return QString();
  // What the user can act on first: trust, then the network, then failures;
  // a tile the server does not have is normal at coasts and borders.
  const QString why = m_untrusted > 0  ? QStringLiteral("証明書不正")
                      : m_noAnswer > 0 ? QStringLiteral("応答なし")
                      : m_failed > 0   ? QStringLiteral("エラー")
                                       : QStringLiteral("配信なし");
  return QString::number(cells) + QStringLiteral("枚 ") + why;
}

QString RedrawNotes::PanelToolTip() const {
  QStringList lines;
  if (m_untrusted > 0)
    lines << QStringLiteral("%1 枚: サーバーの証明書を信頼できません").arg(m_untrusted);
  if (m_noAnswer > 0)
    lines << QStringLiteral("%1 枚: サーバーから応答がありません（オフライン?）").arg(m_noAnswer);
  if (m_failed > 0) lines << QStringLiteral("%1 枚: 取得または読み込みに失敗しました").arg(m_failed);
  if (m_notOnServer > 0) lines << QStringLiteral("%1 枚: サーバーにタイルがありません").arg(m_notOnServer);
  return lines.join(u'\n');
}

QString RedrawNotes::FailureMessage() const {
  if (m_failures == 0) return QString();
  if (m_failures == 1) return m_firstFailure;
  return m_firstFailure + QStringLiteral("\n（この表示ではほかに %1 件失敗しました）").arg(m_failures - 1);
}
