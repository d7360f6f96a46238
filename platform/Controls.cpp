/*
 * Supplies the program's window parts: a drawable image that reports the mouse, a status bar whose
 * panels wrap into rows, a clickable label, and helpers that size and place controls by their
 * text. The image view paints from a surface that its canvas draws on, and a drawing operation
 * schedules the repaint. In the status bar a new text is measured first, then panels are arranged
 * into rows, given their geometry, and last the elastic panel's text is cut to what is left. The
 * placing helpers take the designed sizes as minimums and widen or push controls where the text
 * needs more.
 */
#include "platform/Controls.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <climits>

namespace platform {
namespace {

// Less than this left on its row and the elastic panel takes the next one.
constexpr int kElasticRoom = 40;  // a count and a word

MouseButton ToMouseButton(Qt::MouseButton button) {
  switch (button) {
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return MouseButton::Left;
  }
}

// Must be asked before ToMouseButton, which turns every button it does not know into Left: a side
// button would otherwise be reported as a left press.
bool IsClassicButton(Qt::MouseButton button) {
  return button == Qt::LeftButton || button == Qt::RightButton || button == Qt::MiddleButton;
}

// Event positions are real numbers; the handlers work in whole pixels.
int PixelX(const QMouseEvent* event) { return qFloor(event->position().x()); }
// Floored, not truncated: -0.5 gives -1 and so stays outside the widget, where truncation would
// give 0, a point inside.
int PixelY(const QMouseEvent* event) { return qFloor(event->position().y()); }

}  // namespace

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// The surface is made at the first call; until then there is nothing to paint or resize. The
// canvas holds a bare pointer to the surface, so the QImage object must stay at its address while
// its contents may be replaced.
Canvas& ImageView::GetCanvas() {
  if (!m_surface) {
    m_surface = std::make_unique<QImage>(qMax(1, width()), qMax(1, height()), QImage::Format_RGB32);
    m_surface->fill(palette().color(QPalette::Window));
    m_canvas = std::make_unique<Canvas>(m_surface.get());
    m_canvas->SetOnChange([this] { update(); });
  }
  return *m_canvas;
}

void ImageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_surface && m_surface->size() != size()) {
    // At least 1 by 1, so that a widget of no width or height still leaves the canvas a real
    // image. The old drawing is not carried over.
    QImage resized(qMax(1, width()), qMax(1, height()), QImage::Format_RGB32);
    resized.fill(palette().color(QPalette::Window));
    *m_surface = std::move(resized);  // the canvas keeps pointing at it
  }
  // Sent after the surface is replaced, so a handler can redraw on the new one at once.
  Q_EMIT Resized(size());
}

QSize ImageView::SurfaceSize() const { return m_surface ? m_surface->size() : QSize(); }

void ImageView::paintEvent(QPaintEvent*) {
  if (!m_surface) return;
  QPainter painter(this);
  painter.drawImage(0, 0, *m_surface);
}

void ImageView::mousePressEvent(QMouseEvent* event) {
  if (!IsClassicButton(event->button())) return;
  Q_EMIT MouseDown(ToMouseButton(event->button()), event->modifiers(), PixelX(event), PixelY(event));
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
  Q_EMIT MouseMove(event->buttons(), event->modifiers(), PixelX(event), PixelY(event));
}

void ImageView::mouseReleaseEvent(QMouseEvent* event) {
  if (!IsClassicButton(event->button())) return;
  const int x = PixelX(event);
  const int y = PixelY(event);
  // The click comes before the release, as the classic toolkits deliver it,
  // so its handler still sees the position of the press.
  if (event->button() == Qt::LeftButton && rect().contains(x, y)) Q_EMIT Click();
  // Sent wherever the button is let go, so x and y may be negative or past the widget's size.
  Q_EMIT MouseUp(ToMouseButton(event->button()), event->modifiers(), x, y);
}

StatusBar::StatusBar(const std::vector<int>& panelWidths, int rowHeight, QWidget* parent)
    : QWidget(parent),
      m_givenWidths(panelWidths),
      m_widths(panelWidths),
      m_textWidths(panelWidths.size(), 0),
      m_texts(panelWidths.size()),
      m_rowHeight(std::max(1, rowHeight)) {
  for (size_t i = 0; i < panelWidths.size(); ++i) {
    auto* panel = new QLabel(this);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setTextFormat(Qt::PlainText);
    m_panels.push_back(panel);
  }
  PlacePanels();
}

// The whole text, even while the elastic panel shows it cut. An index out of range, a negative one
// included, makes at() throw.
QString StatusBar::PanelText(int index) const { return m_texts.at(static_cast<size_t>(index)); }

void StatusBar::SetPanelText(int index, const QString& text) {
  QLabel* panel = Panel(index);
  const auto i = static_cast<size_t>(index);
  if (m_texts.at(i) == text) return;
  m_texts[i] = text;
  panel->setText(text);
  // Measured after setText, since the first measurement takes the label's own size hint, which
  // must be for this same text.
  m_textWidths[i] = MeasureText(*panel, text);
  if (index == m_elastic) return PlacePanels();
  // Widths only grow here, so a shorter text does not shift the panels after it; a change of the
  // bar's width lets them shrink again.
  if (m_textWidths[i] > m_widths[i]) m_widths[i] = m_textWidths[i];
  // A text that now passes the end of its row moves its panel to the next.
  if (m_widths[i] != panel->width() || panel->x() + m_textWidths[i] > width()) PlacePanels();
}

int StatusBar::MeasureText(const QLabel& panel, const QString& text) {
  // The font's advance and what the label adds around it, found once: this
  // runs at every pointer move, and the label's size hint lays the text out
  // in full.
  if (text.isEmpty()) return 0;
  const int advance = panel.fontMetrics().horizontalAdvance(text);
  // Found from the first text that is not empty and then used for all panels, which share one
  // frame style. A hint of 46 for an advance of 40 gives 6.
  if (m_around < 0) m_around = std::max(0, WidthForText(panel) - advance);
  return advance + m_around;
}

// Needs the panel's x, so it runs after the geometry is set. In a bar 200 wide with the panel at
// 120 and 6 around the text, a text width of 96 ends at 216, so the text is elided to 74.
void StatusBar::FitElastic() {
  if (m_elastic < 0 || m_elastic >= PanelCount()) return;
  QLabel* panel = Panel(m_elastic);
  const QString& whole = m_texts[static_cast<size_t>(m_elastic)];
  const int room = width() - panel->x() - std::max(0, m_around);
  const QString shown = panel->x() + m_textWidths[static_cast<size_t>(m_elastic)] > width()
                            ? panel->fontMetrics().elidedText(whole, Qt::ElideRight, std::max(0, room))
                            : whole;
  if (panel->text() != shown) panel->setText(shown);
}

// Gives x in pixels but y as a row number. With width 300 and two panels of 100 placed, a third
// whose text needs 120 would end at 320 and starts row 1; one needing 90 stays, even if its panel
// is 150 wide.
std::vector<QPoint> StatusBar::Arrange(int width) const {
  std::vector<QPoint> places;
  int left = 0;
  int row = 0;
  for (size_t i = 0; i < m_panels.size(); ++i) {
    // A panel may run past the end of its row, its text may not, but the
    // elastic one's, cut, while a little room is left.
    const bool fits = left + m_textWidths[i] <= width || (static_cast<int>(i) == m_elastic && width - left >= kElasticRoom);
    // The first panel of a row stays there however long its text, so no row is left empty.
    if (left > 0 && !fits) {
      left = 0;
      ++row;
    }
    places.emplace_back(left, row);
    left += m_widths[i];
  }
  return places;
}

int StatusBar::HeightFor(int width) const {
  const std::vector<QPoint> places = Arrange(width);
  // Row numbers never fall along the list, so the last panel tells the row count.
  return (places.empty() ? 1 : places.back().y() + 1) * m_rowHeight;
}

void StatusBar::PlacePanels() {
  const std::vector<QPoint> places = Arrange(width());
  for (size_t i = 0; i < m_panels.size(); ++i)
    m_panels[i]->setGeometry(places[i].x(), places[i].y() * m_rowHeight, m_widths[i], m_rowHeight);
  FitElastic();
  // Comes last because the callback may resize the bar, which enters this method again; that ends
  // once the height matches.
  if (HeightFor(width()) != height() && m_onHeightWanted) m_onHeightWanted();
}

void StatusBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A change of height alone, such as one that answers m_onHeightWanted, keeps the grown widths.
  if (event->oldSize().width() != width()) {
    for (size_t i = 0; i < m_panels.size(); ++i) m_widths[i] = std::max(m_givenWidths[i], m_textWidths[i]);
  }
  PlacePanels();
}

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, Qt::blue);
  setPalette(colours);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT Clicked();
  QLabel::mouseReleaseEvent(event);
}

// Returns 0 for a control that makes no demand, which leaves PlaceRow at the designed width. Push
// buttons are tested first because they are QAbstractButtons too.
int WidthForText(const QWidget& control) {
  if (const auto* button = qobject_cast<const QPushButton*>(&control)) {
    // The style's own size hint has a least width of its own; only the text counts here.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // A trial width of 100 shows what the style takes for itself: contents of 88 mean 12, so a
    // text of 50 asks for 62.
    option.rect = QRect(0, 0, 100, std::max(1, button->height()));
    const int room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    return button->fontMetrics().horizontalAdvance(button->text()) + (100 - room);
  }
  if (qobject_cast<const QAbstractButton*>(&control)) return control.sizeHint().width();
  // A wrapping label asks for no width; HeightForText gives it height instead.
  if (const auto* label = qobject_cast<const QLabel*>(&control)) return label->wordWrap() ? 0 : label->sizeHint().width();
  if (qobject_cast<const QComboBox*>(&control)) return control.sizeHint().width();
  return 0;
}

int HeightForText(const QWidget& control, int width) {
  const auto* label = qobject_cast<const QLabel*>(&control);
  if (!label) return 0;
  return label->wordWrap() ? label->heightForWidth(width) : label->sizeHint().height();
}

// Expects the places from left to right. A control at 10 that needs 70 ends at 80 and pushes one
// designed at 70 to 80, while one at 100 stays. An empty row returns INT_MIN.
int PlaceRow(const std::vector<DesignedPlace>& row) {
  int right = INT_MIN;
  for (const DesignedPlace& place : row) {
    const int left = std::max(place.left, right);
    const int width = std::max(place.width, WidthForText(*place.control));
    const int height = std::max(place.height, HeightForText(*place.control, width));
    place.control->setGeometry(left, place.top, width, height);
    right = left + width;
  }
  return right;
}

QFont WindowFont() {
  // Only families really installed: fontconfig would otherwise answer the
  // first name with whatever it substitutes, skipping closer matches below.
  static const QStringList preferred = {
      QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"),       QStringLiteral("IPAPGothic"),
      QStringLiteral("IPAexGothic"),     QStringLiteral("VL PGothic"),       QStringLiteral("Takao PGothic"),
      QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Source Han Sans JP"), QStringLiteral("Droid Sans Fallback"),
  };
  QStringList families;
  for (const QString& family : preferred)
    if (QFontDatabase::hasFamily(family)) families << family;
  QFont font;
  // With none of them installed the default family stays, guided by the style hint.
  if (!families.isEmpty()) font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  return font;
}

void SetUpFixedDialog(QWidget* dialog, const QString& title, QSize size) {
  dialog->setWindowTitle(title);
  // Changing the flags hides a visible widget, so this belongs before the dialog is shown.
  dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint);
  dialog->setFont(WindowFont());
  QPalette colours = dialog->palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  dialog->setPalette(colours);
  dialog->setFixedSize(size);
}

// In an editable box the typed text can differ from the current item. The current item is tried
// first, so among duplicates the chosen one wins; -1 means no item has this text.
int ComboItemIndex(const QComboBox& box) {
  const int current = box.currentIndex();
  if (current >= 0 && box.itemText(current) == box.currentText()) return current;
  return box.findText(box.currentText(), Qt::MatchExactly);
}

}  // namespace platform
