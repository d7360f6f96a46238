#pragma once

#include <QComboBox>
#include <QImage>
#include <QString>
#include <QWidget>
#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>

#include "main/Locations.h"
#include "main/Navigation.h"
#include "main/RedrawNotes.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"
#include "tiles/TileStore.h"
#include "platform/AtomicFile.h"
#include "platform/Canvas.h"
#include "platform/Controls.h"
#include "platform/FetchEngine.h"

class QCheckBox;
class QFrame;
class QPushButton;
class TForm2;
class TFormDownload;
class TFormDounloading;

// The main window: the 3 x 3 tile view with its tool bar and status bar,
// and all view state.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // A portable program's files: settingsPath, the cache "./Maps" unless the settings name another.
  explicit TForm1(QString settingsPath, QWidget* parent = nullptr);
  explicit TForm1(const FileLocations& where, QWidget* parent = nullptr);
  ~TForm1() override;

  // The other windows of the program; they live as long as this one.
  void SetTermsDialog(TForm2* terms) { m_terms = terms; }
  void SetCacheDialogs(TFormDownload* levels, TFormDounloading* progress) {
    m_levels = levels;
    m_progress = progress;
  }

  const QString& SettingsPath() const { return m_settingsPath; }
  const ServerSettings& Servers() const { return m_servers; }
  // True once the window has closed, also when it closed before it appeared.
  bool IsClosed() const { return m_closed; }
  // The index in Layers of the current layer.
  int CurrentLayerIndex() const { return m_layerIndex; }
  TileLayer CurrentLayer() const;
  const TileLayer& ElevationLayer() const { return Layers[ElevationLayerIndex]; }

  // Operations the handlers share.
  void RedrawView();
  void UpdateStatusBar();
  EnsuredTile EnsureTile(const TileKey& tile);
  EnsuredTile EnsureLayerTile(const TileKey& tile, const TileLayer& layer);
  void FetchTile(const QString& path, const TileKey& tile);
  void FetchLayerTile(const QString& path, const TileKey& tile, const TileLayer& layer);
  // Each draws the tile into TileBitmap, or there the empty cell when it has
  // no tile, and then says why; notes get every failure on the way.
  std::optional<RedrawNotes::Empty> LoadViewTile(const TileKey& tile, RedrawNotes& notes);
  std::optional<RedrawNotes::Empty> LoadElevationTile(const TileKey& tile, const TileLayer& layer, RedrawNotes& notes);
  void DrawTileFile(const QString& path);
  void ViewToWorldPixel(int x, int y, int& worldX, int& worldY) const;
  void ViewToLonLat(int x, int y, double& longitude, double& latitude) const;
  double GroundScaleAt(int x, int y, int& pixelsPerKm) const;
  static double DecodeElevation(std::uint32_t colour) { return geometry::DecodeElevation(colour); }
  // The centre tile at the zoom level.
  TileKey Centre() const;
  void SetCentre(const TileKey& centre);
  // The marked cells as the tiles they stand for, in column order.
  navigation::MarkedTiles MarkedTiles() const;
  // The layers a cache request fetches beside the current one, so that the
  // cached area shows offline as it does online: their index in Layers, and
  // the zoom they go up to.
  std::vector<std::pair<int, int>> CacheCompanions() const;

  // Handlers, one per user event.
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormDestroy();
  void FormMouseWheelUp();
  void FormMouseWheelDown();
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
  // A key pressed while the map or the tool bar has the focus; true when it was used.
  bool FormKeyDown(int key);

  // Controls, in the order of the window's design.
  std::unique_ptr<platform::FetchEngine> IdHTTP1;  // HTTPS, many requests at once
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

  // View state.
  std::unique_ptr<platform::Bitmap> ViewBitmap;
  std::unique_ptr<platform::Bitmap> TileBitmap;
  std::unique_ptr<platform::Bitmap> ElevationBitmap;
  int ZoomLevel = 0;
  int ClickedCellCol = 0;
  int ClickedCellRow = 0;
  int CurrentCol = 0;
  int CurrentRow = 0;
  int TileWidth = 0;
  int TileHeight = 0;
  double MaxLatitude = 0;
  double MaxLongitude = 0;
  double MouseLatitude = 0;
  double MouseLongitude = 0;
  QString MapRoot;
  QString LayerDir;
  QString LayerUrl;
  QString LayerExt;
  int LayerMinZoom = 0;
  int LayerMaxZoom = 0;
  bool ShowTileRects = false;
  bool ShowNextLevelRects = false;
  int MouseX = 0;
  int MouseY = 0;
  int DragStartX = 0;
  int DragStartY = 0;
  int DragEndX = 0;
  int DragEndY = 0;
  platform::MouseButton MouseButton = platform::MouseButton::Left;
  navigation::MarkGrid SelectionGrid = {};
  LayerTable Layers;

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
  std::optional<RedrawNotes::Empty> DrawLayerTile(const TileKey& tile, const TileLayer& layer, RedrawNotes& notes);
  // Makes sure at once of every tile the redraw will read, so that their
  // fetches overlap; the window keeps painting meanwhile.
  void FetchViewTiles();
  // The redraw itself: fetch, compose, overlays, status bar; notes get what it met.
  void ComposeView(RedrawNotes& notes);
  // A tile the redraw reads: as this redraw's batch left it, or made sure of now.
  EnsuredTile EnsureForRedraw(const TileKey& tile, const TileLayer& layer);
  bool ElevationCellHasData(int x, int y) const;
  void Zoom(const navigation::ZoomStep& step);
  void Recentre(const navigation::Cell& step);
  // The tool bar at its designed places, each control as wide as its text.
  void AlignToolBar();
  // The current layer's credit on the tool bar's link.
  void ShowCredit();
  // Asks once more before a request of more tiles than the settings allow unasked.
  bool ConfirmLargeRequest(std::int64_t tiles, double megabytes);
  void AlignControls();
  geometry::ViewState View() const;
  void ApplyOuterBounds(QRect outer);
  QRect OuterBounds() const;
  void CorrectForFrame();
  void ReportSettingsProblem(const QString& message);
  void CheckCacheRoot();

  QString m_settingsPath;
  // Why the cache root cannot take tiles, told once at start; empty when it can.
  QString m_cacheProblem;
  ServerSettings m_servers;
  CacheSettings m_cache;
  std::optional<TileStore> m_store;
  // Clears what a crash left in the cache, after the first redraw.
  std::unique_ptr<platform::StaleTemporarySweep> m_sweep;
  int m_layerIndex = 0;
  // Which cells of the elevation composite hold a tile, [column * 3 + row];
  // none before the first redraw.
  std::array<bool, 9> m_elevationCells{};
  std::map<QString, EnsuredTile> m_fetchedForRedraw;  // by path; empty outside a redraw
  std::map<QString, QImage> m_decodedForRedraw;       // the pictures of those, by path
  bool m_redrawing = false;
  bool m_redrawAgain = false;
  TForm2* m_terms = nullptr;
  TFormDownload* m_levels = nullptr;
  TFormDounloading* m_progress = nullptr;
  bool m_showHandled = false;
  bool m_closed = false;
  std::optional<QRect> m_requestedOuter;  // outer bounds to hold once the frame is known
  int m_frameChecks = 0;
};
