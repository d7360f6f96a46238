#include "main/MainForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/ConFirmForm.h"
#include "main/Overlays.h"
#include "tiles/Levels.h"
#include "platform/Guarded.h"
#include "platform/Controls.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/IniFile.h"
#include "platform/MessageDialogs.h"
#include "platform/Picture.h"
#include "platform/Shell.h"
#include "platform/ToolkitError.h"
#include "platform/WindowPlacement.h"

namespace {

const QString kForm = QStringLiteral("Form");
const QString kView = QStringLiteral("View");

constexpr int kToolBarHeight = 29;
constexpr int kStatusBarHeight = 19;
constexpr int kElevationZoomLimit = 14;

}  // namespace

TForm1::TForm1(QString settingsPath, QWidget* parent)
    : TForm1(FileLocations{true, std::move(settingsPath), QStringLiteral("./Maps")}, parent) {}

TForm1::TForm1(const FileLocations& where, QWidget* parent) : QWidget(parent), m_settingsPath(where.settingsPath) {
  CreateControls();

  // The state as a new window has it.
  TileWidth = 256;
  TileHeight = 256;
  MaxLongitude = 180.0;
  MaxLatitude = geometry::MaxLatitude;
  ShowTileRects = false;
  ShowNextLevelRects = false;
  ClickedCellRow = -1;
  ClickedCellCol = -1;
  ZoomLevel = 5;
  CurrentCol = 28;
  CurrentRow = 12;

  {
    const platform::IniFile settings(m_settingsPath);
    const auto report = [this](const QString& message) { ReportSettingsProblem(message); };
    m_servers = ReadServerSettings(settings, report);
    m_cache = ReadCacheSettings(settings, report);
    MapRoot = CacheRootOf(m_cache, where);
  }
  Layers = MakeLayerTable(m_servers);
  LayerUrl = Layers[0].BaseUrl;
  LayerExt = Layers[0].FileExt;
  LayerMinZoom = Layers[0].MinZoom;
  LayerMaxZoom = Layers[0].MaxZoom;
  LayerDir = Layers[0].SubDir;
  Label1->setToolTip(m_servers.termsUrl);

  IdHTTP1 = std::make_unique<platform::FetchEngine>(HttpOptionsFor(m_servers));
  m_store.emplace(*IdHTTP1, [](const QString& message) { platform::Messages().Error(message); });
  CheckCacheRoot();

  FormCreate();
}

TForm1::~TForm1() {
  qApp->removeEventFilter(this);
  FormDestroy();
}

void TForm1::CheckCacheRoot() {
  // Once a start: a cache that cannot take tiles is only read, and no tile
  // is asked for that could not be kept.
  const platform::FolderProblem problem = platform::PrepareWritableFolder(MapRoot);
  if (problem.kind == platform::FolderProblem::Kind::None) return;
  const QString folder = QDir::toNativeSeparators(QDir(MapRoot).absolutePath());
  m_cacheProblem =
      (problem.kind == platform::FolderProblem::Kind::CannotMake
           ? QStringLiteral("タイルを保存するフォルダー %1 を作成できません: %2").arg(folder, problem.reason)
           : QStringLiteral("タイルを保存するフォルダー %1 に書き込めません: %2").arg(folder, problem.reason)) +
      QStringLiteral("\nキャッシュにあるタイルだけを表示し、ほかのタイルは取得しません。");
  m_store->SetReadOnly(true);
  platform::Guarded([&] { platform::Messages().Error(m_cacheProblem); });
}

void TForm1::ReportSettingsProblem(const QString& message) {
  platform::Guarded([&] { platform::Messages().Error(message); });
}

void TForm1::CreateControls() {
  setWindowTitle(QStringLiteral("地図タイルビューワー"));
  setFont(platform::WindowFont());
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);
  move(230, 53);
  resize(783, 703);

  Image1 = new platform::ImageView(this);
  StatusBar1 = new platform::StatusBar({60, 80, 80, 100, 100, 80, 120, 80, 100}, kStatusBarHeight, this);
  ToolBar1 = new QWidget(this);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setWindowTitle(QStringLiteral("ToolBar1"));

  Button1 = new QPushButton(QStringLiteral("Cash"), ToolBar1);
  Button1->setEnabled(false);
  Button2 = new QPushButton(QStringLiteral("ZoomUp"), ToolBar1);
  Button3 = new QPushButton(QStringLiteral("ZoomDown"), ToolBar1);
  CheckBox1 = new QCheckBox(QStringLiteral("ViewTileRect"), ToolBar1);
  CheckBox2 = new QCheckBox(QStringLiteral("NextLevelRect"), ToolBar1);
  CheckBox2->setEnabled(false);
  ToolButton1 = new QFrame(ToolBar1);
  ComboBox1 = new QComboBox(ToolBar1);
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  ComboBox1->addItems(LayerNames());
  ComboBox1->setCurrentIndex(0);
  ToolButton2 = new QFrame(ToolBar1);
  Label1 = new platform::LinkLabel(QStringLiteral("国土地理院 地理院タイル"), ToolBar1);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  AlignToolBar();

  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Button3);
  setTabOrder(Button3, CheckBox1);
  setTabOrder(CheckBox1, CheckBox2);
  setTabOrder(CheckBox2, ComboBox1);
  // The keys belong to the map: a click on the tool bar leaves the focus
  // there, and the layer list takes it only when clicked, since its own keys
  // (Page Up, the arrows) would change the layer.
  for (QWidget* control : std::initializer_list<QWidget*>{Button1, Button2, Button3, CheckBox1, CheckBox2})
    control->setFocusPolicy(Qt::TabFocus);
  ComboBox1->setFocusPolicy(Qt::ClickFocus);
  Image1->setFocusPolicy(Qt::StrongFocus);
  Image1->setFocus();

  connect(Button1, &QPushButton::clicked, this, platform::Handler(this, &TForm1::Button1Click));
  connect(Button2, &QPushButton::clicked, this, platform::Handler(this, &TForm1::Button2Click));
  connect(Button3, &QPushButton::clicked, this, platform::Handler(this, &TForm1::Button3Click));
  // toggled, not clicked: a state changed from code raises the handler as a
  // user's click does, and setting the state it already has raises nothing.
  connect(CheckBox1, &QCheckBox::toggled, this, platform::Handler(this, &TForm1::CheckBox1Click));
  connect(CheckBox2, &QCheckBox::toggled, this, platform::Handler(this, &TForm1::CheckBox2Click));
  connect(ComboBox1, &QComboBox::currentIndexChanged, this,
          platform::Handler(this, &TForm1::ComboBox1Change));
  connect(ComboBox1, &QComboBox::editTextChanged, this, [this](const QString& text) {
    // A pick from the list changes the index too; only typing counts here.
    if (ComboBox1->currentIndex() >= 0 && ComboBox1->itemText(ComboBox1->currentIndex()) == text) return;
    platform::Guarded([this] { ComboBox1Change(); });
  });
  // After a choice the keys go back to the map.
  connect(ComboBox1, &QComboBox::activated, this, [this] { Image1->setFocus(Qt::OtherFocusReason); });
  connect(Label1, &platform::LinkLabel::Clicked, this, platform::Handler(this, &TForm1::Label1Click));
  connect(Image1, &platform::ImageView::MouseDown, this, platform::Handler(this, &TForm1::Image1MouseDown));
  connect(Image1, &platform::ImageView::MouseMove, this, platform::Handler(this, &TForm1::Image1MouseMove));
  connect(Image1, &platform::ImageView::MouseUp, this, platform::Handler(this, &TForm1::Image1MouseUp));
  connect(Image1, &platform::ImageView::Click, this, platform::Handler(this, &TForm1::Image1Click));

  qApp->installEventFilter(this);
  StatusBar1->SetOnHeightWanted([this] { AlignControls(); });
  AlignControls();
}

void TForm1::AlignToolBar() {
  // In the order of the tool bar; what follows a control that grew moves right.
  platform::PlaceRow({
      {Button1, 0, 2, 75, 20},
      {Button2, 75, 2, 75, 20},
      {Button3, 150, 2, 75, 20},
      {CheckBox1, 225, 2, 88, 20},
      {CheckBox2, 313, 2, 97, 20},
      {ToolButton1, 410, 2, 15, 20},
      {ComboBox1, 425, 2, 152, 20},
      {ToolButton2, 577, 2, 8, 20},
      {Label1, 585, 2, 136, 20},
  });
}

void TForm1::AlignControls() {
  const int w = width();
  const int h = height();
  ToolBar1->setGeometry(0, 0, w, kToolBarHeight);
  // The status bar takes a second row where its texts would pass its end.
  const int statusHeight = StatusBar1->HeightFor(w);
  StatusBar1->setGeometry(0, std::max(kToolBarHeight, h - statusHeight), w, statusHeight);
  Image1->setGeometry(0, kToolBarHeight, w, std::max(0, h - kToolBarHeight - statusHeight));
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  AlignControls();
}

geometry::ViewState TForm1::View() const {
  return geometry::ViewState{ZoomLevel, CurrentCol, CurrentRow, TileWidth, TileHeight};
}

TileKey TForm1::Centre() const { return {ZoomLevel, CurrentCol, CurrentRow}; }

void TForm1::SetCentre(const TileKey& centre) {
  ZoomLevel = centre.zoom;
  CurrentCol = centre.column;
  CurrentRow = centre.row;
}

navigation::MarkedTiles TForm1::MarkedTiles() const {
  return navigation::TilesOfMarks(SelectionGrid, Centre(), ShowNextLevelRects);
}

TileLayer TForm1::CurrentLayer() const {
  return TileLayer{LayerMinZoom, LayerMaxZoom, LayerUrl, LayerExt, LayerDir};
}

// ---- Start-up, settings and shut-down

void TForm1::FormCreate() {
  ViewBitmap.reset();
  TileBitmap.reset();
  ElevationBitmap.reset();
  ViewBitmap = std::make_unique<platform::Bitmap>();
  ViewBitmap->SetSize(3 * TileWidth, 3 * TileHeight);
  TileBitmap = std::make_unique<platform::Bitmap>();
  TileBitmap->SetSize(TileWidth, TileHeight);
  ElevationBitmap = std::make_unique<platform::Bitmap>();
  ElevationBitmap->SetSize(3 * TileWidth, 3 * TileHeight);
}

void TForm1::FormDestroy() {
  ViewBitmap.reset();
  TileBitmap.reset();
  ElevationBitmap.reset();
}

void TForm1::setVisible(bool visible) {
  if (visible && !m_showHandled) {
    m_showHandled = true;
    platform::Guarded([this] { FormShow(); });
    if (m_closed) return;  // the terms were declined: the window never appears
  }
  QWidget::setVisible(visible);
  if (visible) CorrectForFrame();
}

QRect TForm1::OuterBounds() const {
  if (isVisible()) return frameGeometry();
  return m_requestedOuter.value_or(geometry());
}

void TForm1::ApplyOuterBounds(QRect outer) {
  outer = platform::PlacedOnScreens(outer, platform::ScreenGeometries(), platform::PrimaryScreenArea());
  m_requestedOuter = outer;
  const QMargins frame = isVisible() ? QMargins(geometry().left() - frameGeometry().left(),
                                                geometry().top() - frameGeometry().top(),
                                                frameGeometry().right() - geometry().right(),
                                                frameGeometry().bottom() - geometry().bottom())
                                     : QMargins();
  resize(std::max(1, outer.width() - frame.left() - frame.right()),
         std::max(1, outer.height() - frame.top() - frame.bottom()));
  move(outer.topLeft());  // a top-level window's position is that of its frame
  AlignControls();
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A window that started maximized gets its stored bounds when restored.
  if (event->type() == QEvent::WindowStateChange && m_requestedOuter && !isMaximized())
    QTimer::singleShot(0, this, [this] { CorrectForFrame(); });
}

void TForm1::CorrectForFrame() {
  if (!m_requestedOuter || isMaximized() || isFullScreen() || !isVisible()) return;
  // The stored bounds are the outer ones; the frame is known only once the
  // window is up, and some window managers tell it a little later still.
  if (frameGeometry() == geometry() && m_frameChecks < 10) {
    ++m_frameChecks;
    QTimer::singleShot(100, this, [this] { CorrectForFrame(); });
    return;
  }
  const QRect wanted = *m_requestedOuter;
  if (frameGeometry() != wanted) ApplyOuterBounds(wanted);
  m_requestedOuter.reset();
}

void TForm1::FormShow() {
  platform::IniFile settings(m_settingsPath);

  const QRect outer = OuterBounds();
  const int top = settings.ReadInteger(kForm, QStringLiteral("Top"), outer.top());
  const int left = settings.ReadInteger(kForm, QStringLiteral("Left"), outer.left());
  const int width = settings.ReadInteger(kForm, QStringLiteral("Width"), outer.width());
  const int height = settings.ReadInteger(kForm, QStringLiteral("Height"), outer.height());
  ApplyOuterBounds(platform::ClampedPlacement(left, top, width, height));

  const int confirm = settings.ReadInteger(kForm, QStringLiteral("confirm"), 0);
  if (settings.ReadBool(kForm, QStringLiteral("InitMax"), false))
    setWindowState(windowState() | Qt::WindowMaximized);
  else
    setWindowState(windowState() & ~Qt::WindowMaximized);

  CurrentCol = settings.ReadInteger(kView, QStringLiteral("CurrentCol"), CurrentCol);
  CurrentRow = settings.ReadInteger(kView, QStringLiteral("CurrentRow"), CurrentRow);
  ZoomLevel = settings.ReadInteger(kView, QStringLiteral("ZoomLevel"), ZoomLevel);

  if (confirm == 0 && m_terms) {
    if (m_terms->ShowModal() != TForm2::mrOk) {
      close();
      return;
    }
    settings.WriteInteger(kForm, QStringLiteral("confirm"), 1);
  }

  for (auto& column : SelectionGrid) std::fill(std::begin(column), std::end(column), 0);
  RedrawView();
  m_sweep = std::make_unique<platform::StaleTemporarySweep>(MapRoot);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A settings file that cannot be written is reported, and the window
  // closes all the same: nobody should be kept inside the program.
  platform::Guarded([this] { FormClose(); });
  m_closed = true;
  event->accept();
}

void TForm1::FormClose() {
  platform::IniFile settings(m_settingsPath);
  const QRect outer = OuterBounds();
  settings.WriteInteger(kForm, QStringLiteral("Top"), outer.top());
  settings.WriteInteger(kForm, QStringLiteral("Left"), outer.left());
  settings.WriteInteger(kForm, QStringLiteral("Width"), outer.width());
  settings.WriteInteger(kForm, QStringLiteral("Height"), outer.height());
  settings.WriteBool(kForm, QStringLiteral("InitMax"), (windowState() & Qt::WindowMaximized) != 0);
  settings.WriteInteger(kView, QStringLiteral("CurrentCol"), CurrentCol);
  settings.WriteInteger(kView, QStringLiteral("CurrentRow"), CurrentRow);
  settings.WriteInteger(kView, QStringLiteral("ZoomLevel"), ZoomLevel);
}

// ---- Tile store

EnsuredTile TForm1::EnsureTile(const TileKey& tile) { return m_store->EnsureLayerTile(MapRoot, CurrentLayer(), tile); }

EnsuredTile TForm1::EnsureLayerTile(const TileKey& tile, const TileLayer& layer) {
  return m_store->EnsureLayerTile(MapRoot, layer, tile);
}

void TForm1::FetchTile(const QString& path, const TileKey& tile) {
  m_store->FetchLayerTile(path, tile, CurrentLayer());
}

void TForm1::FetchLayerTile(const QString& path, const TileKey& tile, const TileLayer& layer) {
  m_store->FetchLayerTile(path, tile, layer);
}

// ---- Tile loading

std::optional<RedrawNotes::Empty> TForm1::LoadViewTile(const TileKey& tile, RedrawNotes& notes) {
  // A layer whose tiles are no pictures shows the layer that stands in for it;
  // its own tile is still made sure of, and never decoded.
  const int standIn = Layers[static_cast<size_t>(m_layerIndex)].ShownBy;
  if (standIn < 0 || standIn >= LayerCount) return DrawLayerTile(tile, CurrentLayer(), notes);
  try {
    const EnsuredTile own = EnsureForRedraw(tile, CurrentLayer());
    if (own.result == TileResult::Failed) notes.Failure(own.problem);
  } catch (const platform::ToolkitError& failure) {
    notes.Failure(failure.Message());
  }
  return DrawLayerTile(tile, Layers[static_cast<size_t>(standIn)], notes);
}

std::optional<RedrawNotes::Empty> TForm1::LoadElevationTile(const TileKey& tile, const TileLayer& layer,
                                                            RedrawNotes& notes) {
  return DrawLayerTile(tile, layer, notes);
}

std::optional<RedrawNotes::Empty> TForm1::DrawLayerTile(const TileKey& tile, const TileLayer& layer,
                                                        RedrawNotes& notes) {
  for (bool healing = false;; healing = true) {
    EnsuredTile ensured;
    try {
      ensured = healing ? EnsureLayerTile(tile, layer) : EnsureForRedraw(tile, layer);
    } catch (const platform::ToolkitError& failure) {
      notes.Failure(failure.Message());
      overlays::DrawEmptyCell(TileBitmap->GetCanvas(), TileWidth, TileHeight);
      return RedrawNotes::Empty::Failed;
    }
    std::optional<RedrawNotes::Empty> missing;
    switch (ensured.result) {
      case TileResult::Cached:
      case TileResult::Fetched:
      case TileResult::Refetched:
        break;
      case TileResult::NotOnServer:
        missing = RedrawNotes::Empty::NotOnServer;
        break;
      case TileResult::NoAnswer:
        missing = RedrawNotes::Empty::NoAnswer;
        break;
      case TileResult::Untrusted:
        missing = RedrawNotes::Empty::Untrusted;
        break;
      case TileResult::Rejected:
        notes.Failure(ensured.problem);
        missing = RedrawNotes::Empty::Failed;
        break;
      case TileResult::Stopped:  // the view's engine has no stop check
        missing = RedrawNotes::Empty::NoAnswer;
        break;
      case TileResult::Failed:  // from the redraw's batch; a single tile's is thrown
        notes.Failure(ensured.problem);
        missing = RedrawNotes::Empty::Failed;
        break;
      case TileResult::NotKept:
        missing = RedrawNotes::Empty::NotKept;
        break;
    }
    if (missing) {
      overlays::DrawEmptyCell(TileBitmap->GetCanvas(), TileWidth, TileHeight);
      return missing;
    }
    try {
      DrawTileFile(ensured.path);
      return std::nullopt;
    } catch (const platform::ToolkitError& failure) {
      // Nothing undecodable stays in the cache. A damaged cached tile is
      // fetched once more; a fresh one that does not decode is reported.
      QFile::remove(ensured.path);
      if (ensured.result == TileResult::Cached && !healing) continue;
      notes.Failure(failure.Message());
      overlays::DrawEmptyCell(TileBitmap->GetCanvas(), TileWidth, TileHeight);
      return RedrawNotes::Empty::Failed;
    }
  }
}

void TForm1::DrawTileFile(const QString& path) {
  const auto decoded = m_decodedForRedraw.find(path);
  const QImage picture = decoded != m_decodedForRedraw.end() ? decoded->second : platform::LoadPicture(path);
  TileBitmap->GetCanvas().Draw(0, 0, picture);
}

// ---- Geometry

void TForm1::ViewToWorldPixel(int x, int y, int& worldX, int& worldY) const {
  geometry::ViewToWorldPixel(View(), x, y, worldX, worldY);
}

void TForm1::ViewToLonLat(int x, int y, double& longitude, double& latitude) const {
  geometry::ViewToLonLat(View(), x, y, longitude, latitude, MaxLatitude);
}

double TForm1::GroundScaleAt(int x, int y, int& pixelsPerKm) const {
  return geometry::GroundScaleAt(View(), x, y, pixelsPerKm, MaxLatitude);
}

// ---- View composition

EnsuredTile TForm1::EnsureForRedraw(const TileKey& tile, const TileLayer& layer) {
  const auto fetched = m_fetchedForRedraw.find(TilePath(MapRoot, layer, tile));
  if (fetched != m_fetchedForRedraw.end()) return fetched->second;
  return EnsureLayerTile(tile, layer);
}

void TForm1::FetchViewTiles() {
  // In the order the redraw reads them; each map cell's place, for drawing
  // it the moment its tile arrives.
  std::vector<LayerTile> wanted;
  std::vector<int> cellOf;
  std::vector<bool> picture;  // decoded as it arrives; never a tile that is no picture
  const int standIn = Layers[static_cast<size_t>(m_layerIndex)].ShownBy;
  const bool hasStandIn = standIn >= 0 && standIn < LayerCount;
  for (int i = 0; i <= 2; ++i) {
    for (int j = 0; j <= 2; ++j) {
      const TileKey tile = navigation::Recentred(Centre(), {i - 1, j - 1});
      wanted.push_back({CurrentLayer(), tile});
      cellOf.push_back(hasStandIn ? -1 : i * 3 + j);
      picture.push_back(!hasStandIn);
      if (hasStandIn) {
        wanted.push_back({Layers[static_cast<size_t>(standIn)], tile});
        cellOf.push_back(i * 3 + j);
        picture.push_back(true);
      }
    }
  }
  if (ZoomLevel <= kElevationZoomLimit) {
    for (int i = 0; i <= 2; ++i) {
      for (int j = 0; j <= 2; ++j) {
        wanted.push_back({ElevationLayer(), navigation::Recentred(Centre(), {i - 1, j - 1})});
        cellOf.push_back(-1);
        picture.push_back(true);
      }
    }
  }
  const auto arrived = [&](size_t index, const EnsuredTile& tile, int done, int total) {
    StatusBar1->SetPanelText(8, QString::number(done) + u'/' + QString::number(total));
    if (!picture[index] || !HasFile(tile.result)) return;
    // Decoded while the other tiles are still on their way; composing then
    // only draws.
    QImage decoded;
    try {
      decoded = platform::LoadPicture(tile.path);
    } catch (const platform::ToolkitError&) {
      return;  // the composing that follows tells of it
    }
    m_decodedForRedraw.insert_or_assign(tile.path, decoded);
    const int cell = cellOf[index];
    if (cell >= 0) Image1->GetCanvas().Draw(cell / 3 * TileWidth, cell % 3 * TileHeight, decoded);
  };
  // Painting goes on while the tiles come; input waits for the redraw.
  const auto keepPainting = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
  const std::vector<EnsuredTile> ensured = m_store->EnsureLayerTiles(MapRoot, wanted, arrived, keepPainting);
  for (const EnsuredTile& tile : ensured) m_fetchedForRedraw.emplace(tile.path, tile);
}

void TForm1::RedrawView() {
  // Every redraw goes to its end: a tile that is missing or fails leaves an
  // empty cell, and what happened is told once the view is complete. While
  // its tiles come, events are served; a redraw asked for meanwhile follows it.
  if (m_redrawing) {
    m_redrawAgain = true;
    return;
  }
  RedrawNotes notes;
  {
    m_redrawing = true;
    struct Done {
      TForm1* form;
      ~Done() {
        form->m_fetchedForRedraw.clear();
        form->m_decodedForRedraw.clear();
        form->m_redrawing = false;
      }
    } done{this};  // also when a failure leaves early
    ComposeView(notes);
  }
  if (const QString failure = notes.FailureMessage(); !failure.isEmpty()) platform::Messages().Error(failure);
  if (m_redrawAgain) {
    m_redrawAgain = false;
    RedrawView();
  }
}

void TForm1::ComposeView(RedrawNotes& notes) {
  m_store->StartRound();
  FetchViewTiles();
  const int tw = TileWidth;
  const int th = TileHeight;
  const platform::Rect wholeTile{0, 0, tw, th};
  for (int i = 0; i <= 2; ++i) {
    for (int j = 0; j <= 2; ++j) {
      if (const auto empty = LoadViewTile(navigation::Recentred(Centre(), {i - 1, j - 1}), notes))
        notes.EmptyCell(*empty);
      ViewBitmap->GetCanvas().CopyRect({i * tw, j * th, (i + 1) * tw, (j + 1) * th}, TileBitmap->GetCanvas(),
                                       wholeTile);
    }
  }

  platform::Canvas& canvas = Image1->GetCanvas();
  const platform::Rect composite{0, 0, 3 * tw, 3 * th};
  canvas.CopyRect(composite, ViewBitmap->GetCanvas(), composite);

  if (ZoomLevel <= kElevationZoomLimit) {
    for (int i = 0; i <= 2; ++i) {
      for (int j = 0; j <= 2; ++j) {
        m_elevationCells[static_cast<size_t>(i * 3 + j)] =
            !LoadElevationTile(navigation::Recentred(Centre(), {i - 1, j - 1}), ElevationLayer(), notes);
        ElevationBitmap->GetCanvas().CopyRect({i * tw, j * th, (i + 1) * tw, (j + 1) * th},
                                              TileBitmap->GetCanvas(), wholeTile);
      }
    }
  }

  if (ZoomLevel >= overlays::ScaleBarFromZoom) overlays::DrawScaleBar(canvas, View(), MaxLatitude);
  if (ShowTileRects) overlays::DrawTileRects(canvas, SelectionGrid, tw, th, ShowNextLevelRects);

  UpdateStatusBar();
  StatusBar1->SetPanelText(8, notes.PanelText());
  StatusBar1->Panel(8)->setToolTip(notes.PanelToolTip());
}

bool TForm1::ElevationCellHasData(int x, int y) const {
  if (x < 0 || y < 0 || TileWidth <= 0 || TileHeight <= 0) return false;
  const int i = x / TileWidth;
  const int j = y / TileHeight;
  return i < 3 && j < 3 && m_elevationCells[static_cast<size_t>(i * 3 + j)];
}

void TForm1::UpdateStatusBar() {
  StatusBar1->SetPanelText(0, QStringLiteral("ZLevel ") + QString::number(ZoomLevel));
  StatusBar1->SetPanelText(1, QStringLiteral("Col ") + QString::number(CurrentCol));
  StatusBar1->SetPanelText(2, QStringLiteral("Row ") + QString::number(CurrentRow));
}

// ---- Zoom

void TForm1::Button2Click() { Zoom(navigation::ZoomIn(Centre())); }

void TForm1::Button3Click() { Zoom(navigation::ZoomOut(Centre())); }

void TForm1::Zoom(const navigation::ZoomStep& step) {
  SetCentre(step.centre);
  if (!step.moved) return;
  ClickedCellCol = -1;
  ClickedCellRow = -1;
  RedrawView();
}

void TForm1::FormMouseWheelUp() { Button2Click(); }

void TForm1::FormMouseWheelDown() { Button3Click(); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this || !isEnabled() || !widget->isEnabled()) return false;
  const auto* wheel = static_cast<QWheelEvent*>(event);
  const int delta = wheel->angleDelta().y();
  if (delta == 0) return false;
  // Handled either way, also at the zoom bounds.
  if (delta > 0)
    platform::Guarded([this] { FormMouseWheelUp(); });
  else
    platform::Guarded([this] { FormMouseWheelDown(); });
  event->accept();
  return true;
}

// ---- Panning

void TForm1::Image1MouseDown(platform::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  MouseX = DragStartX = DragEndX = x;
  MouseY = DragStartY = DragEndY = y;
  MouseButton = button;
}

void TForm1::Image1MouseUp(platform::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  MouseButton = button;
  MouseX = x;
  MouseY = y;
  if (button != platform::MouseButton::Right) return;
  const std::optional<navigation::Cell> step = navigation::RecentringStep(x, y, TileWidth, TileHeight);
  if (!step) return;
  Recentre(*step);
}

// ---- Pointer readouts

void TForm1::Image1MouseMove(Qt::MouseButtons buttons, Qt::KeyboardModifiers, int x, int y) {
  double longitude = 0;
  double latitude = 0;
  ViewToLonLat(x, y, longitude, latitude);
  StatusBar1->SetPanelText(3, platform::FloatToStr(latitude, "lat ", ""));
  StatusBar1->SetPanelText(4, platform::FloatToStr(longitude, "lon ", ""));
  MouseLatitude = latitude;
  MouseLongitude = longitude;
  StatusBar1->SetPanelText(5, platform::PairText("X", x, " Y", y));
  int worldX = 0;
  int worldY = 0;
  ViewToWorldPixel(x, y, worldX, worldY);
  StatusBar1->SetPanelText(6, platform::PairText("WX", worldX, " WY", worldY));
  if (ZoomLevel <= kElevationZoomLimit) {
    // Beyond the elevation composite, and over a cell without its tile,
    // there is no height to read.
    const std::optional<std::uint32_t> colour = ElevationBitmap->GetCanvas().Pixel(x, y);
    const bool hasData = colour && ElevationCellHasData(x, y);
    StatusBar1->SetPanelText(7, hasData ? platform::FloatToStr(DecodeElevation(*colour), "", "m") : QString());
  }

  if (buttons & Qt::RightButton) {
    platform::Canvas& canvas = Image1->GetCanvas();
    canvas.penMode = platform::PenMode::NotXor;
    canvas.Rectangle(DragStartX, DragStartY, DragEndX, DragEndY);
    MouseX = DragEndX = x;
    MouseY = DragEndY = y;
    canvas.Rectangle(DragStartX, DragStartY, x, y);
    canvas.penMode = platform::PenMode::Copy;
  }
}

// ---- Marking cells

void TForm1::Image1Click() {
  // MouseX and MouseY still hold the press: the click comes before the release.
  const std::optional<navigation::Cell> cell =
      navigation::CellUnder(MouseX, MouseY, TileWidth, TileHeight, ShowNextLevelRects);
  if (!cell) return;
  ClickedCellCol = cell->column;
  ClickedCellRow = cell->row;
  std::uint8_t& mark = SelectionGrid[cell->column][cell->row];
  mark = mark == 0 ? 1 : 0;
  RedrawView();
}

void TForm1::CheckBox1Click() {
  ShowTileRects = CheckBox1->isChecked();
  Button1->setEnabled(CheckBox1->isChecked());
  CheckBox2->setEnabled(CheckBox1->isChecked());
  ClickedCellCol = -1;
  ClickedCellRow = -1;
  RedrawView();
}

void TForm1::CheckBox2Click() {
  ShowNextLevelRects = CheckBox2->isChecked();
  ClickedCellCol = -1;
  ClickedCellRow = -1;
  RedrawView();
}

// ---- Layer choice

void TForm1::ComboBox1Change() {
  const int i = platform::ComboItemIndex(*ComboBox1);
  // While the typed text names no layer, nothing changes.
  if (i < 0 || i >= LayerCount) return;
  m_layerIndex = i;
  const TileLayer& layer = Layers[static_cast<size_t>(i)];
  LayerUrl = layer.BaseUrl;
  LayerExt = layer.FileExt;
  LayerMinZoom = layer.MinZoom;
  LayerMaxZoom = layer.MaxZoom;
  LayerDir = layer.SubDir;
  ShowCredit();
  if (const std::optional<TileKey> climbed = navigation::ClampedToLayer(Centre(), LayerMaxZoom)) {
    SetCentre(*climbed);
    ClickedCellRow = -1;
    ClickedCellCol = -1;
  }
  RedrawView();
}

void TForm1::ShowCredit() {
  const LayerCredit credit = CreditOf(m_layerIndex, m_servers);
  Label1->setText(credit.text);
  Label1->setToolTip(credit.url);
  AlignToolBar();
}

void TForm1::Label1Click() { platform::OpenUrl(CreditOf(m_layerIndex, m_servers).url); }

// ---- Cache request

std::vector<std::pair<int, int>> TForm1::CacheCompanions() const {
  std::vector<std::pair<int, int>> companions;
  const int standIn = Layers[static_cast<size_t>(m_layerIndex)].ShownBy;
  if (standIn >= 0 && standIn < LayerCount) companions.emplace_back(standIn, HighestLevel);
  if (m_layerIndex != ElevationLayerIndex) companions.emplace_back(ElevationLayerIndex, kElevationZoomLimit);
  return companions;
}

void TForm1::Button1Click() {
  if (ForbidsBulkDownload(m_layerIndex, m_servers)) {
    platform::Messages().Information(
        QStringLiteral("OpenStreetMap の公開タイルサーバーからは、オフライン用に範囲をまとめてダウンロードすることが"
                       "利用規約で禁じられています。ダウンロードは行いません（設定 OsmHost に自前のタイルサーバーを指定すれば"
                       "取得できます）。\n%1")
            .arg(OsmTilePolicyUrl()));
    return;
  }
  const navigation::MarkedTiles marked = MarkedTiles();
  const int count = static_cast<int>(marked.tiles.size());
  if (count <= 0) {
    platform::Messages().Information(QStringLiteral("選択されていません"));
    return;
  }
  if (!m_cacheProblem.isEmpty()) {
    platform::Messages().Error(m_cacheProblem);
    return;
  }
  if (!m_levels || !m_progress) return;
  m_levels->RequestZoom = marked.zoom;
  m_levels->LayerMaxZoom = LayerMaxZoom;
  m_levels->LayerMinZoom = LayerMinZoom;
  m_levels->RequestCount = count;
  // What the view needs of the area offline comes along.
  std::vector<CompanionLayer> companions;
  m_levels->Companions.clear();
  for (const auto& [index, upToZoom] : CacheCompanions()) {
    companions.push_back({Layers[static_cast<size_t>(index)], upToZoom});
    m_levels->Companions.push_back({LayerNames().at(index), upToZoom});
  }
  if (m_levels->ShowModal() != TFormDownload::mrOk) return;
  if (!ConfirmLargeRequest(m_levels->TotalTiles, m_levels->TotalMegabytes)) return;

  // The run gets its own copy of everything it reads, so nothing it needs
  // can change or vanish while it runs.
  DownloadRequest request;
  request.layer = CurrentLayer();
  request.mapRoot = MapRoot;
  request.httpOptions = IdHTTP1->Options();
  request.zoom = marked.zoom;
  request.tiles = marked.tiles;
  request.levels = m_levels->LevelSelected;
  request.companions = companions;
  m_progress->RequestZoom = marked.zoom;
  m_progress->TotalTiles = m_levels->TotalTiles;
  m_progress->Request = std::move(request);
  m_progress->ShowModal();
}

bool TForm1::ConfirmLargeRequest(std::int64_t tiles, double megabytes) {
  if (tiles <= m_cache.confirmTiles) return true;
  return platform::Messages().Question(QStringLiteral("%1 枚のタイル（予想容量 %2 Mbyte）を取得します。よろしいですか？")
                                           .arg(tiles)
                                           .arg(platform::FloatToStr(megabytes)));
}

// ---- Keys

void TForm1::Recentre(const navigation::Cell& step) {
  SetCentre(navigation::Recentred(Centre(), step));
  navigation::ShiftMarks(SelectionGrid, step, ShowNextLevelRects);
  RedrawView();
}

bool TForm1::FormKeyDown(int key) {
  // An arrow moves the view as a right click on the border tile that way does.
  std::optional<navigation::Cell> direction;
  switch (key) {
    case Qt::Key_Left:
      direction = navigation::Cell{-1, 0};
      break;
    case Qt::Key_Right:
      direction = navigation::Cell{1, 0};
      break;
    case Qt::Key_Up:
      direction = navigation::Cell{0, -1};
      break;
    case Qt::Key_Down:
      direction = navigation::Cell{0, 1};
      break;
    default:
      break;
  }
  if (direction) {
    if (navigation::KeepsToTheWorld(Centre(), *direction)) Recentre(*direction);
    return true;
  }
  switch (key) {
    case Qt::Key_Plus:
      Button2Click();
      return true;
    case Qt::Key_Minus:
      Button3Click();
      return true;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      return true;  // taken, so that nothing else turns them into a layer change
    default:
      return false;
  }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  bool used = false;
  platform::Guarded([&] { used = FormKeyDown(event->key()); });
  if (used)
    event->accept();
  else
    QWidget::keyPressEvent(event);
}
