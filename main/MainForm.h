#pragma once

#include <QComboBox>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "main/Locations.h"
#include "main/MapView.h"
#include "main/Navigation.h"
#include "main/RedrawNotes.h"
#include "tiles/CacheContents.h"
#include "tiles/TileLayer.h"
#include "tiles/TileLoader.h"
#include "tiles/TileMemory.h"
#include "platform/AtomicFile.h"
#include "platform/Controls.h"
#include "platform/HttpClient.h"
#include "platform/MessageBar.h"
#include "platform/WindowPlacement.h"

class QCheckBox;
class QFrame;
class QPushButton;
class TForm2;
class TFormDownload;
class TFormDounloading;

// The main window: the map with its tool bar and status bar. It turns
// events into steps of the view, shows what the view composes and asks the
// loader for what the view lacks; it never waits for a tile.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // A portable program's files: settingsPath, the cache "./Maps" unless the settings name another.
  explicit TForm1(QString settingsPath, QWidget* parent = nullptr);
  explicit TForm1(const FileLocations& where, QWidget* parent = nullptr);
  ~TForm1() override;

  // The other windows of the program; they live as long as this one. The
  // tiles an area download stores are drawn anew where the map shows them.
  void SetTermsDialog(TForm2* terms) { m_terms = terms; }
  void SetCacheDialogs(TFormDownload* levels, TFormDounloading* progress);
  // Closes as the window's close does, without asking whether to stop an
  // area download under way (it is stopped): for a close nobody can answer,
  // such as a terminate signal's.
  void CloseWithoutAsking();

  const QString& SettingsPath() const { return m_settingsPath; }
  const ServerSettings& Servers() const { return m_servers; }
  const QString& CacheRoot() const { return m_mapRoot; }
  // True once the window has closed, also when it closed before it appeared.
  bool IsClosed() const { return m_closed; }
  MapView& View() { return m_view; }
  const MapView& View() const { return m_view; }
  TileMemory& Memory() { return m_memory; }
  // Tiles asked for that have not come yet.
  int TilesOnTheirWay() const;
  // Waits until the start's sweep of what a kill left has gone through; for tests.
  void WaitForSweep() {
    if (m_sweep) m_sweep->Wait();
  }

  // The end of every step: paints at once from what is at hand and asks for
  // what is missing; what comes later repaints.
  void RedrawView();
  void UpdateStatusBar();

  // Handlers, one per user event.
  void FormShow();
  void FormClose();
  void FormMouseWheelUp(QPoint at);
  void FormMouseWheelDown(QPoint at);
  void Image1Click();
  void Image1MouseDown(platform::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void Image1MouseMove(Qt::MouseButtons buttons, Qt::KeyboardModifiers shift, int x, int y);
  void Image1MouseUp(platform::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void CheckBox1Click();
  void CheckBox2Click();
  void ComboBox1Change();
  void Label1Click();
  // MBTiles files shown as layers after the others once the window has
  // shown, the last one chosen; one that cannot be is said and left out.
  void OpenTileFiles(const QStringList& paths);
  // Ctrl+O: one file the user picks.
  void OpenTileFile();
  // Files asked for and not yet shown or said: each is opened off this
  // thread.
  int FilesOpening() const { return static_cast<int>(m_openings.size()); }
  // A key pressed while the map or the tool bar has the focus; true when it was used.
  bool FormKeyDown(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // A close nobody is asked about (a terminate signal): every box and dialog
  // up ends, then the window closes as at its close box.
  void CloseFromSignal();
  // The window system's close while a box is up, which Qt alone would drop:
  // the boxes end, then the window closes.
  void CloseOverModal();
  // A failure found while browsing, on the message bar; cause groups repeats.
  void Notice(const QString& cause, const QString& text);

  // Controls, in the order of the window's design.
  platform::ImageView* Image1 = nullptr;
  platform::StatusBar* StatusBar1 = nullptr;
  QWidget* ToolBar1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QFrame* ToolButton1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QFrame* ToolButton2 = nullptr;
  platform::LinkLabel* Label1 = nullptr;
  // Over the top of the map: failures, and below them what a key did.
  platform::MessageBar* NoticeBar = nullptr;
  platform::MessageBar* QuietBar = nullptr;

  // The layer table the view looks its layer up in.
  LayerTable Layers;

 Q_SIGNALS:
  // Once, when the window has closed and written its settings: the program ends.
  void Closed();

 protected:
  // Runs FormShow before the window first appears, once per run.
  void setVisible(bool visible) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Wheel turns anywhere over the window zoom, as the window sees them first.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  // A tile the loader brought, on this thread.
  void TileArrived(TileLoader::Loaded loaded);
  // Repaints once the events waiting now are served, however many tiles came.
  void RepaintSoon();
  void Repaint(bool askForTiles);
  // The pointer readouts at a view pixel.
  void ShowReadouts(QPoint at);
  void AskTerms();
  void Zoom(bool in, QPoint at);
  void Recentre(const navigation::Cell& step);
  // The tool bar at its designed places, each control as wide as its text.
  void AlignToolBar();
  // The current layer's credit on the tool bar's link.
  void ShowCredit();
  void AlignControls();
  void PlaceBars();
  void CheckCacheRoot();
  void CopyPlace();
  void GoToPlace();
  // Opens the file off this thread; it is added or said once it and those
  // asked before it are done.
  void AddFileLayer(const QString& path);
  // Takes in the opens done at the front of the line.
  void FilesOpened();
  // At the close: opens under way are given up and nothing comes of them.
  void StopOpening();
  // An area download wrote these tiles' files: what memory held of them
  // goes, and those in view are read anew.
  void TilesStored(const std::vector<std::pair<QString, TileKey>>& stored);

  QString m_settingsPath;
  QString m_mapRoot;
  // Why the cache root cannot take tiles, told once at start; empty when it can.
  QString m_cacheProblem;
  QString m_settingsProblem;  // a settings file that cannot be read: said once, never written
  ServerSettings m_servers;
  CacheSettings m_cache;
  platform::HttpOptions m_httpOptions;
  MapView m_view{Layers};
  TileMemory m_memory;
  std::shared_ptr<TileIndex> m_index;  // none when the cache cannot be written
  std::unique_ptr<TileLoader> m_loader;
  std::unique_ptr<CacheUpkeep> m_upkeep;  // the size limit kept at start
  // Clears what a crash left in the cache, after the first redraw.
  std::unique_ptr<platform::StaleTemporarySweep> m_sweep;
  RunFailures m_failures;  // this run's, for the message bar
  TileLoader::HandedOver m_arriving;  // handed over by the loader, not yet taken in
  bool m_repaintPending = false;
  bool m_termsAccepted = false;
  // The pointer over the map, for readouts that follow every step.
  std::optional<QPoint> m_pointer;
  // A left press, and whether it has become a drag; the last point dragged to.
  std::optional<QPoint> m_press;
  bool m_dragging = false;
  QPoint m_dragAt;
  QPoint m_bandStart;
  QPoint m_bandEnd;
  TForm2* m_terms = nullptr;
  TFormDownload* m_levels = nullptr;
  QPointer<TFormDounloading> m_progress;  // a dialog may go first where tests make their own
  QStringList m_filesToOpen;  // until the window first shows
  struct FileOpening;
  std::deque<std::shared_ptr<FileOpening>> m_openings;  // in the order asked
  bool m_showHandled = false;
  bool m_closed = false;
  // The close comes from a signal or over a box: nothing may be asked on the way out.
  bool m_closeWithoutAsking = false;
  platform::OuterPlacement m_placement{*this};
};
