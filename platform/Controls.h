#pragma once

#include <QComboBox>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Canvas.h"

namespace platform {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// An image control: a drawing surface shown at its top-left corner. The
// surface is made at the control's size when it is first drawn on and keeps
// that size for ever, whatever the control does later.
//
// Mouse events reach the handlers in the classic order: press; moves; for
// the left button released over the control, the click, then the release.
class ImageView : public QWidget {
  Q_OBJECT

 public:
  explicit ImageView(QWidget* parent = nullptr);

  Canvas& GetCanvas();  // makes the surface on first use
  bool HasSurface() const { return m_surface != nullptr; }
  QSize SurfaceSize() const;

 Q_SIGNALS:
  // The surface follows the widget's size; its new pixels wait for a redraw.
  void Resized(QSize size);
  void MouseDown(platform::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);
  void MouseMove(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers, int x, int y);
  void MouseUp(platform::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);
  void Click();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::unique_ptr<QImage> m_surface;
  std::unique_ptr<Canvas> m_canvas;
};

// A status bar of text panels, each at least its given width and as wide as
// its text needs, so that no panel's text runs under the next.
class StatusBar : public QWidget {
 public:
  StatusBar(const std::vector<int>& panelWidths, int rowHeight, QWidget* parent = nullptr);

  int PanelCount() const { return static_cast<int>(m_panels.size()); }
  // The whole text, also where the panel shows it cut.
  QString PanelText(int index) const;
  void SetPanelText(int index, const QString& text);
  // This panel stays on the row of the one before it while a little room is
  // left there, its text cut with "…" where it would pass the end: a text
  // that has its whole in a tool tip need not take a second row.
  void SetElastic(int index) { m_elastic = index; }
  QLabel* Panel(int index) const { return m_panels.at(static_cast<size_t>(index)); }

  // The height the panels take at a width: one row, or more where a panel's
  // text would pass the end of a row.
  int HeightFor(int width) const;
  // Told when the panels want another height than the bar has.
  void SetOnHeightWanted(std::function<void()> wanted) { m_onHeightWanted = std::move(wanted); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int MeasureText(const QLabel& panel, const QString& text);
  // The elastic panel's text, cut to what its row leaves it.
  void FitElastic();
  // Each panel's left and row at a width.
  std::vector<QPoint> Arrange(int width) const;
  void PlacePanels();

  std::vector<QLabel*> m_panels;
  std::vector<int> m_givenWidths;
  // As wide as the widest text each panel has had since the last resize, so
  // that panels do not move under the pointer as their numbers change.
  std::vector<int> m_widths;
  std::vector<int> m_textWidths;  // of the whole texts; 0 for none
  std::vector<QString> m_texts;   // whole, as set
  int m_elastic = -1;
  int m_around = -1;              // frame and margins beside a panel's text; -1 until known
  int m_rowHeight;
  std::function<void()> m_onHeightWanted;
};

// A label that acts as a link: blue, underlined, raises Clicked on a left click.
class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

 Q_SIGNALS:
  void Clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The width a control needs to show its whole text in its own font, with
// what its style draws around the text; 0 for a control without text.
// Word-wrapped labels keep their width and are not counted.
int WidthForText(const QWidget& control);
// The height a label needs for all its lines at a width; 0 for other controls.
int HeightForText(const QWidget& control, int width);

// A control's place as designed.
struct DesignedPlace {
  QWidget* control = nullptr;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
// Places a row of controls, left to right: each at its designed place and
// size, widened (and heightened) to its text where it must be, and moved
// right of the one before it where that one grew into its place. Returns
// the right edge of the last.
int PlaceRow(const std::vector<DesignedPlace>& row);

// The program's window font, 12 pixels high: MS PGothic where it is
// installed, otherwise the closest Japanese proportional sans-serif present.
QFont WindowFont();

// Gives a dialog the program's look: a fixed size (of its inside), a frame
// with only a close box, the window font and the button-face background.
void SetUpFixedDialog(QWidget* dialog, const QString& title, QSize size);

// The index of the item that the box's text names, or -1 while the user's
// typing names none.
int ComboItemIndex(const QComboBox& box);

}  // namespace platform
