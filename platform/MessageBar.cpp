/*
 * Turns a list of failures, or one passing text, into the bar's line, details and visibility.
 * Tell, Flash, Dismiss and ToggleDetails change the state and leave the display to Refresh, which
 * rebuilds both texts, shows or hides the bar and emits Changed. The failure form reads m_told,
 * whose last element is the latest; the quiet form shows m_quietText until the timer runs Dismiss.
 */
#include "platform/MessageBar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace platform {
namespace {

// A count of 1 gives the bare text, 3 adds "（3 回）". arg works on the literal alone, so a "%1"
// inside text stays as written.
QString Counted(const QString& text, int count) {
  return count > 1 ? text + QStringLiteral("（%1 回）").arg(count) : text;
}

// One line cut short with an ellipsis where the bar is narrower than it; the
// whole line is its tool tip.
class LineLabel final : public QLabel {
 public:
  explicit LineLabel(QWidget* parent) : QLabel(parent) {}
  void SetLine(const QString& line) {
    m_line = line;
    setToolTip(line);
    Elide();
  }
  const QString& Line() const { return m_line; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Elide();
  }

 private:
  // Starts from m_line, not from the text on show, so a line cut at a narrow width comes back
  // whole when the label grows.
  void Elide() { setText(fontMetrics().elidedText(m_line, Qt::ElideRight, std::max(0, contentsRect().width()))); }

  QString m_line;
};

}  // namespace

MessageBar::MessageBar(Level level, QWidget* parent) : QFrame(parent), m_level(level) {
  setFocusPolicy(Qt::NoFocus);
  // Pointer moves without a button reach only widgets that track them: so
  // that the map's readouts follow the pointer over the bar too.
  setMouseTracking(true);
  setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
  setAutoFillBackground(true);
  QPalette colours = palette();
  const bool failure = level == Level::Failure;
  colours.setColor(QPalette::Window, failure ? QColor(0xfb, 0xe3, 0xe4) : QColor(0xe3, 0xee, 0xfb));
  colours.setColor(QPalette::WindowText, failure ? QColor(0x80, 0x10, 0x10) : QColor(0x10, 0x30, 0x60));
  colours.setColor(QPalette::Light, failure ? QColor(0xd0, 0x60, 0x60) : QColor(0x60, 0x90, 0xd0));
  colours.setColor(QPalette::Dark, colours.color(QPalette::Light));
  setPalette(colours);

  m_icon = new QLabel(this);
  const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  m_icon->setPixmap(style()
                        ->standardIcon(failure ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation,
                                       nullptr, this)
                        .pixmap(side, side));
  m_line = new LineLabel(this);
  m_line->setTextFormat(Qt::PlainText);  // names from servers and files, never markup
  m_line->setWordWrap(false);
  // Ignored lets the layout make the label narrower than its text; otherwise a long line would
  // widen the bar instead of being cut short.
  m_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_details = new QLabel(this);
  m_details->setTextFormat(Qt::PlainText);
  m_details->setWordWrap(true);
  m_details->hide();
  m_detailsButton = new QToolButton(this);
  m_detailsButton->setText(QStringLiteral("詳細"));
  m_detailsButton->setCheckable(true);
  m_closeButton = new QToolButton(this);
  m_closeButton->setText(QStringLiteral("閉じる"));
  for (QWidget* part : std::initializer_list<QWidget*>{m_icon, m_line, m_details, m_detailsButton, m_closeButton})
    part->setFocusPolicy(Qt::NoFocus);
  // The texts pass the pointer on to the map beneath; only the buttons keep it.
  for (QWidget* part : std::initializer_list<QWidget*>{m_icon, m_line, m_details})
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (!failure) {
    m_detailsButton->hide();
    m_closeButton->hide();
  }

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(m_icon);
  row->addWidget(m_line, 1);
  row->addWidget(m_detailsButton);
  row->addWidget(m_closeButton);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 2, 4, 2);
  column->setSpacing(2);
  column->addLayout(row);
  column->addWidget(m_details);

  connect(m_detailsButton, &QToolButton::clicked, this, &MessageBar::ToggleDetails);
  connect(m_closeButton, &QToolButton::clicked, this, &MessageBar::Dismiss);
  m_quietTimer.setSingleShot(true);
  connect(&m_quietTimer, &QTimer::timeout, this, &MessageBar::Dismiss);
  // An explicit hide keeps the bar down when its parent is shown, until Refresh has a line for it.
  hide();
}

// Takes the first line and drops one bracket group at its end: "保存できません (disk full)" gives
// "保存できません". Text after the bracket, or a bracket at position 0, leaves the line whole.
QString MessageBar::Sentence(const QString& text) {
  const QString line = text.section(u'\n', 0, 0);
  for (const auto& [open, close] : {std::pair{QStringLiteral(" ("), u')'}, std::pair{QStringLiteral("（"), u'）'}}) {
    const qsizetype at = line.lastIndexOf(open);
    if (at > 0 && line.endsWith(close)) return line.left(at);
  }
  return line;
}

void MessageBar::Tell(const QString& key, const QString& text) {
  if (m_closed.count(key)) return;
  auto told = std::find_if(m_told.begin(), m_told.end(), [&](const Told& t) { return t.key == key; });
  if (told == m_told.end()) {
    m_told.push_back({key, text, 1});
  } else {
    // Copied first, because erase invalidates the iterator. Moving the entry to the end keeps
    // m_told in the order of the latest telling, which Refresh and Details rely on.
    Told again = *told;
    ++again.count;
    again.text = text;
    m_told.erase(told);
    m_told.push_back(std::move(again));
  }
  Refresh();
}

void MessageBar::Flash(const QString& text, int ms) {
  m_quietText = text;
  // Starting a running timer begins it again, so a second text gets its full ms.
  m_quietTimer.start(ms);
  Refresh();
}

void MessageBar::Dismiss() {
  // The keys must be noted before m_told is cleared. Nothing takes them out of m_closed again, so
  // Tell ignores them for the life of this bar.
  for (const Told& told : m_told) m_closed.insert(told.key);
  m_told.clear();
  m_quietText.clear();
  m_quietTimer.stop();
  // setChecked does not emit clicked, so ToggleDetails does not run and the details are hidden
  // separately.
  m_detailsButton->setChecked(false);
  m_details->hide();
  Refresh();
}

void MessageBar::ToggleDetails() {
  m_details->setVisible(m_detailsButton->isChecked());
  Refresh();
}

void MessageBar::Refresh() {
  QString line;
  if (m_level == Level::Quiet) {
    line = m_quietText;
  } else if (!m_told.empty()) {
    const Told& latest = m_told.back();
    line = Counted(Sentence(latest.text), latest.count);
    if (m_told.size() > 1) line += QStringLiteral("　ほかに %1 件").arg(m_told.size() - 1);
  }
  static_cast<LineLabel*>(m_line)->SetLine(line);
  m_details->setText(Details());
  const bool wanted = !line.isEmpty();
  // Holds only when the wanted state differs from the present one, so raise runs just as the bar
  // comes up. isHidden, unlike isVisible, does not depend on the parent being shown.
  if (wanted == isHidden()) {
    setVisible(wanted);
    if (wanted) raise();
  }
  // Sent even when the visibility stayed the same, since new details can change the height.
  Q_EMIT Changed();
}

QString MessageBar::Text() const { return isHidden() ? QString() : static_cast<const LineLabel*>(m_line)->Line(); }

QString MessageBar::Details() const {
  QStringList lines;
  for (auto told = m_told.rbegin(); told != m_told.rend(); ++told) lines << Counted(told->text, told->count);
  return lines.join(u'\n');
}

int MessageBar::Repeats(const QString& key) const {
  for (const Told& told : m_told)
    if (told.key == key) return told.count;
  return 0;
}

bool MessageBar::DetailsShown() const { return !m_details->isHidden(); }

// Wrapped details make the height depend on the width; while hidden they take no room in the
// layout.
int MessageBar::HeightFor(int width) const {
  return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->totalSizeHint().height();
}

}  // namespace platform
