#include "main/MainForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "caching/CacheDialog.h"
#include "caching/DownloadingForm.h"
#include "main/AreaExport.h"
#include "main/CashRequest.h"
#include "main/ConFirmForm.h"
#include "main/GoToDialog.h"
#include "main/ViewSettings.h"
#include "tiles/FileLayer.h"
#include "tiles/MBTiles.h"
#include "tiles/Levels.h"
#include "tiles/MBTilesReader.h"
#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Guarded.h"
#include "platform/IniFile.h"
#include "platform/MessageBar.h"
#include "platform/MessageDialogs.h"
#include "platform/Shell.h"
#include "platform/WindowPlacement.h"

namespace {

const QString kForm = QStringLiteral("Form");

constexpr int kToolBarHeight = 29;
constexpr int kStatusBarHeight = 19;
// A left press that moves further than this is a drag, not a click.
constexpr int kDragThreshold = 3;

// A failure told in a box; one that cannot be shown is no reason to stop.
void Tell(const QString& message) {
  platform::Guarded([&] { platform::Messages().Error(message); });
}

}  // namespace

TForm1::TForm1(QString settingsPath, QWidget* parent)
    : TForm1(FileLocations{true, std::move(settingsPath), QStringLiteral("./Maps")}, parent) {}

TForm1::TForm1(const FileLocations& where, QWidget* parent)
    : QWidget(parent), m_settingsPath(where.settingsPath), m_memory(0) {
  platform::SetMainWindow(this);  // no box shows before this window does
  {
    const platform::IniFile settings(m_settingsPath);
    m_settingsProblem = settings.Problem();  // said once; such a file is never written
    if (!m_settingsProblem.isEmpty()) Tell(m_settingsProblem);
    KeepExportFoldersIn(m_settingsProblem.isEmpty() ? m_settingsPath : QString());
    m_servers = ReadServerSettings(settings, Tell);
    m_cache = ReadCacheSettings(settings, Tell);
    m_mapRoot = CacheRootOf(m_cache, where);
    Layers = MakeLayerTable(m_servers, settings, Tell);
  }
  m_memory = TileMemory(qint64{m_cache.memoryMB} << 20);
  m_httpOptions = HttpOptionsFor(m_servers);
  CreateControls();
  // A failure that comes while a box is up is told beside it, not lost.
  platform::SetOnFurtherFailure([this](int, const QString& text) { Notice(text, text); });
  Label1->setToolTip(m_servers.termsUrl);
  m_view.Resize(Image1->size());
  m_view.PlaceClassic({5, 28, 12});
  CheckCacheRoot();

  // Tiles come on the loader's thread and are taken in here; none once the window is gone.
  m_loader = std::make_unique<TileLoader>(
      m_httpOptions, m_mapRoot, !m_cacheProblem.isEmpty(),
      [this](TileLoader::Loaded loaded) {
        m_arriving.Add(loaded);
        QMetaObject::invokeMethod(
            this, [this, loaded = std::move(loaded)]() mutable { TileArrived(std::move(loaded)); },
            Qt::QueuedConnection);
      },
      [this](const QString& message) {
        QMetaObject::invokeMethod(this, [this, message] { Notice(message, message); });
      });
  if (m_cacheProblem.isEmpty()) {
    // Told from the index's thread, which an area download may keep past the
    // window: then in a box, as there is no map to tell it over.
    const QPointer<TForm1> window(this);
    m_index = std::make_shared<TileIndex>(m_mapRoot, [window](const QString& message) {
      QMetaObject::invokeMethod(qApp, [window, message] {
        if (window && !window->IsClosed())
          window->Notice(message, message);
        else
          Tell(message);
      });
    });
    m_loader->SetIndex(m_index.get(), {m_cache.minAgeDays, m_cache.maxAgeDays});
    // The view the last run kept is the first this one shows: the limit leaves its tiles.
    const platform::IniFile kept(m_settingsPath);
    const QSize mapSize = KeptMapSize(kept, size(), size() - QSize(0, kToolBarHeight + kStatusBarHeight),
                                      screen() ? screen()->availableSize() : QSize());
    m_upkeep = std::make_unique<CacheUpkeep>(m_mapRoot, Layers, m_index.get(), m_cache.maxSizeMB,
                                             KeptViewTiles(Layers, kept, mapSize));
  }
}

TForm1::~TForm1() {
  StopOpening();
  KeepExportFoldersIn({});
  qApp->removeEventFilter(this);
  platform::SetOnFurtherFailure({});
  m_loader.reset();
}

void TForm1::CheckCacheRoot() {
  // Once a start: a cache that cannot take tiles is only read, and no tile
  // is asked for that could not be kept.
  const platform::FolderProblem problem = platform::PrepareWritableFolder(m_mapRoot);
  if (problem.kind == platform::FolderProblem::Kind::None) return;
  const QString folder = QDir::toNativeSeparators(QDir(m_mapRoot).absolutePath());
  m_cacheProblem =
      (problem.kind == platform::FolderProblem::Kind::CannotMake
           ? QStringLiteral("タイルを保存するフォルダー %1 を作成できません: %2").arg(folder, problem.reason)
           : QStringLiteral("タイルを保存するフォルダー %1 に書き込めません: %2").arg(folder, problem.reason)) +
      QStringLiteral("\nキャッシュにあるタイルだけを表示し、ほかのタイルは取得しません。");
  Tell(m_cacheProblem);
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
  StatusBar1->SetElastic(8);  // the map's notes, whole in their tool tip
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
  ComboBox1 = new QComboBox(ToolBar1);  // a list to pick from; nothing can be typed into it
  for (const TileLayer& layer : Layers) ComboBox1->addItem(layer.Name);
  ComboBox1->setCurrentIndex(0);
  ToolButton2 = new QFrame(ToolBar1);
  Label1 = new platform::LinkLabel(QStringLiteral("国土地理院 地理院タイル"), ToolBar1);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  NoticeBar = new platform::MessageBar(platform::MessageBar::Level::Failure, Image1);
  QuietBar = new platform::MessageBar(platform::MessageBar::Level::Quiet, Image1);
  connect(NoticeBar, &platform::MessageBar::Changed, this, &TForm1::PlaceBars);
  connect(QuietBar, &platform::MessageBar::Changed, this, &TForm1::PlaceBars);

  AlignToolBar();

  const std::vector<QWidget*> tabOrder{Button1, Button2, Button3, CheckBox1, CheckBox2, ComboBox1};
  for (size_t i = 1; i < tabOrder.size(); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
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
  // After a choice the keys go back to the map.
  connect(ComboBox1, &QComboBox::activated, this, [this] { Image1->setFocus(Qt::OtherFocusReason); });
  connect(Label1, &platform::LinkLabel::Clicked, this, platform::Handler(this, &TForm1::Label1Click));
  connect(Image1, &platform::ImageView::MouseDown, this, platform::Handler(this, &TForm1::Image1MouseDown));
  connect(Image1, &platform::ImageView::MouseMove, this, platform::Handler(this, &TForm1::Image1MouseMove));
  connect(Image1, &platform::ImageView::MouseUp, this, platform::Handler(this, &TForm1::Image1MouseUp));
  connect(Image1, &platform::ImageView::Click, this, platform::Handler(this, &TForm1::Image1Click));
  connect(Image1, &platform::ImageView::Resized, this, [this](QSize size) {
    // Until the stored bounds hold, the place read at start is what stays.
    m_view.Resize(size, !m_placement.Settled());
    PlaceBars();
    if (Image1->HasSurface()) platform::Guarded([this] { RedrawView(); });
  });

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

void TForm1::PlaceBars() {
  // Laid over the map's top edge, the quiet one under the other when both are up.
  const int width = Image1->width();
  int top = 0;
  for (platform::MessageBar* bar : {NoticeBar, QuietBar}) {
    if (bar->isHidden()) continue;
    const int height = bar->HeightFor(width);
    bar->setGeometry(0, top, width, height);
    top += height;
  }
}

void TForm1::Notice(const QString& cause, const QString& text) {
  if (!m_closed) NoticeBar->Tell(cause, text);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  AlignControls();
}

// ---- Start-up, settings and shut-down

void TForm1::setVisible(bool visible) {
  const bool first = visible && !m_showHandled;
  if (first) {
    m_showHandled = true;
    platform::Guarded([this] { FormShow(); });
  }
  QWidget::setVisible(visible);
  if (!visible) return;
  m_placement.Correct();
  // The window first, then the terms over it.
  if (first && !m_termsAccepted) platform::Guarded([this] { AskTerms(); });
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) m_placement.StateChanged();
}

void TForm1::FormShow() {
  const platform::IniFile settings(m_settingsPath);

  const WindowSettings window = ReadWindowSettings(settings, m_placement.Outer(), Tell);
  const QRect& frame = window.frame;
  m_placement.Apply(platform::ClampedPlacement(frame.left(), frame.top(), frame.width(), frame.height()));
  m_termsAccepted = window.termsAccepted || !m_terms;
  if (window.maximized)
    setWindowState(windowState() | Qt::WindowMaximized);
  else
    setWindowState(windowState() & ~Qt::WindowMaximized);

  m_view.Resize(Image1->size());
  if (const int layer = RestoreView(m_view, Layers, settings, Tell); layer >= 0) {
    const QSignalBlocker quiet(ComboBox1);
    ComboBox1->setCurrentIndex(layer);
    ShowCredit();
  }
  m_view.ClearMarks();
  RedrawView();
  // With the cache, what a kill left beside the settings and in the folders exported into.
  m_sweep = std::make_unique<platform::StaleTemporarySweep>(
      m_mapRoot, [settingsPath = m_settingsPath, exportFolders = KeptExportFolders(settings)] {
        platform::AtomicFile::RemoveStaleTemporaries(settingsPath);
        for (const QString& folder : exportFolders) RemoveStalePartFiles(folder);
      });
  for (const QString& path : std::exchange(m_filesToOpen, {})) AddFileLayer(path);
}

void TForm1::OpenTileFiles(const QStringList& paths) {
  if (!m_showHandled) return void(m_filesToOpen += paths);
  for (const QString& path : paths) AddFileLayer(path);
}

void TForm1::OpenTileFile() {
  const QString path = platform::Messages().OpenFileName(QStringLiteral("MBTiles ファイルを開く"), QDir::homePath(),
                                                         QStringLiteral("MBTiles (*.mbtiles);;すべてのファイル (*)"));
  if (!path.isEmpty()) AddFileLayer(path);
}

// Shared by the window and the thread opening the file, which may outlive
// the window: it touches nothing else.
struct TForm1::FileOpening {
  QString path;
  std::shared_ptr<MBTilesStop> stop = std::make_shared<MBTilesStop>();
  std::mutex mutex;  // guards the four below
  TForm1* window = nullptr;  // none once the window has gone: nothing is posted then
  bool done = false;
  std::optional<FileLayer> opened;
  QString problem;
};

void TForm1::AddFileLayer(const QString& path) {
  if (m_closed) return;
  auto opening = std::make_shared<FileOpening>();
  opening->path = path;
  opening->window = this;
  m_openings.push_back(opening);
  // Not the pool: a thread SQLite keeps is left behind at the end, not waited for.
  std::thread([opening] {
    QString problem;
    std::optional<FileLayer> opened = OpenFileLayer(opening->path, problem, opening->stop);
    const std::lock_guard lock(opening->mutex);
    opening->opened = std::move(opened);
    opening->problem = problem;
    opening->done = true;
    if (TForm1* window = opening->window)
      QMetaObject::invokeMethod(window, [window] { platform::Guarded([window] { window->FilesOpened(); }); },
                                Qt::QueuedConnection);
  }).detach();
}

void TForm1::FilesOpened() {
  while (!m_openings.empty()) {
    std::optional<FileLayer> opened;
    QString problem;
    {
      const std::shared_ptr<FileOpening>& front = m_openings.front();
      const std::lock_guard lock(front->mutex);
      if (!front->done) return;
      opened = std::move(front->opened);
      problem = front->problem;
    }
    // Before the box: the next may come in while it is up.
    m_openings.pop_front();
    if (m_closed) continue;
    if (!opened) {
      Tell(problem);
      continue;
    }
    Layers.push_back(std::move(opened->layer));
    ComboBox1->addItem(Layers.back().Name);
    ComboBox1->setCurrentIndex(static_cast<int>(Layers.size()) - 1);  // shown as a user's choice would be
    if (opened->latitude && opened->longitude) m_view.ShowPlace(*opened->latitude, *opened->longitude, opened->zoom);
    RedrawView();
  }
}

void TForm1::StopOpening() {
  for (const std::shared_ptr<FileOpening>& opening : std::exchange(m_openings, {})) {
    opening->stop->Stop();
    const std::lock_guard lock(opening->mutex);
    opening->window = nullptr;
  }
}

void TForm1::AskTerms() {
  if (m_closed || m_termsAccepted) return;
  m_terms->move(frameGeometry().center() - m_terms->rect().center());  // over the window it is for
  if (m_terms->ShowModal() != TForm2::mrOk) {
    close();
    return;
  }
  m_termsAccepted = true;
  if (m_settingsProblem.isEmpty())
    platform::IniFile(m_settingsPath).WriteInteger(kForm, QStringLiteral("confirm"), 1);
  RedrawView();  // now the servers may be asked
}

void TForm1::SetCacheDialogs(TFormDownload* levels, TFormDounloading* progress) {
  m_levels = levels;
  m_progress = progress;
  if (!progress) return;
  progress->OnTilesStored = [window = QPointer<TForm1>(this)](const std::vector<std::pair<QString, TileKey>>& stored) {
    if (window) window->TilesStored(stored);
  };
}

void TForm1::CloseWithoutAsking() {
  m_closeWithoutAsking = true;
  close();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (m_closed) return event->accept();  // the settings are written once, however many closes come
  // An area download under way ends with the window only if the user says so.
  if (m_progress && m_progress->Running() && !m_closeWithoutAsking) {
    bool stop = false;
    platform::Guarded([&] {
      stop = platform::Messages().Question(QStringLiteral("エリアの取得を実行中です。中止して終了しますか？"));
    });
    if (m_closed) return event->accept();  // closed meanwhile, without asking
    if (!stop) {
      event->ignore();
      return;
    }
  }
  event->accept();
  // The dialog goes with the window; the worker's end is served on the way out.
  if (m_progress && (m_progress->Running() || m_progress->isVisible())) m_progress->StopAndClose();
  // A settings file that cannot be written is reported, and the window
  // closes all the same: nobody should be kept inside the program.
  platform::Guarded([this] { FormClose(); });
  m_closed = true;
  StopOpening();
  m_loader.reset();  // transfers are abandoned; nothing half-written stays
  Q_EMIT Closed();
}

void TForm1::CloseFromSignal() { CloseOverModal(); }

void TForm1::CloseOverModal() {
  // A close over a box, or by a signal, is honoured at once: nothing more is asked.
  m_closeWithoutAsking = true;
  // The boxes' loops return once this call has; what they guard sees a cancel.
  platform::EndModalDialogs();
  close();
}

void TForm1::FormClose() {
  if (!m_settingsProblem.isEmpty()) return;
  platform::IniFile settings(m_settingsPath, platform::IniFile::Writes::Together);  // one new copy at Commit
  settings.WriteInteger(kForm, QStringLiteral("Top"), m_placement.Outer().top());
  settings.WriteInteger(kForm, QStringLiteral("Left"), m_placement.Outer().left());
  settings.WriteInteger(kForm, QStringLiteral("Width"), m_placement.Outer().width());
  settings.WriteInteger(kForm, QStringLiteral("Height"), m_placement.Outer().height());
  settings.WriteBool(kForm, QStringLiteral("InitMax"), (windowState() & Qt::WindowMaximized) != 0);
  KeepView(m_view, settings);
  if (const QStringList exported = FoldersExportedInto(); !exported.isEmpty()) KeepExportFolders(settings, exported);
  settings.Commit();
}

// ---- The map on screen

int TForm1::TilesOnTheirWay() const { return (m_loader ? m_loader->OnTheirWay() : 0) + m_arriving.Count(); }

void TForm1::RedrawView() { Repaint(true); }

void TForm1::RepaintSoon() {
  if (m_repaintPending) return;
  m_repaintPending = true;
  QTimer::singleShot(0, this, [this] {
    if (m_repaintPending) platform::Guarded([this] { Repaint(false); });
  });
}

void TForm1::Repaint(bool askForTiles) {
  m_repaintPending = false;
  if (m_closed) return;
  RedrawNotes notes;
  // A step paints at once; its stand-ins are drawn again smoothly right after.
  if (m_view.Compose(Image1->GetCanvas(), m_memory, notes, askForTiles)) RepaintSoon();
  if (m_loader) {
    // Before the terms are accepted only the cache is read.
    if (askForTiles) m_loader->Wish(m_arriving.Without(m_view.Wanted(m_memory)), !m_termsAccepted);
    const std::vector<QString> hosts = m_loader->UnansweredHosts();
    notes.Unanswered(QStringList(hosts.begin(), hosts.end()));
  }
  m_failures.Note(notes);
  UpdateStatusBar();
  StatusBar1->SetPanelText(8, notes.PanelText());
  StatusBar1->Panel(8)->setToolTip(notes.PanelToolTip());
  if (m_pointer) ShowReadouts(*m_pointer);
  // After the panel, which then already shows the cells the failures left empty.
  for (const RunFailures::Notice& notice : m_failures.TakeNotices()) Notice(notice.cause, notice.text);
}

void TForm1::TileArrived(TileLoader::Loaded loaded) {
  m_arriving.Remove(loaded);
  if (!loaded.picture.isNull())
    m_memory.Put(loaded.key, std::move(loaded.picture), loaded.standIn);
  else if (loaded.standIn)
    m_memory.PutNotCached(loaded.key);  // nothing to say: the cell shows what else there is
  else
    m_memory.PutOutcome(loaded.key, {loaded.result, loaded.problem});
  if (loaded.result == TileResult::Failed || loaded.result == TileResult::Rejected)
    m_failures.Add(loaded.failure, loaded.problem);
  RepaintSoon();
}

void TForm1::UpdateStatusBar() {
  StatusBar1->SetPanelText(0, QStringLiteral("ZLevel ") + QString::number(m_view.Zoom()));
  StatusBar1->SetPanelText(1, QStringLiteral("Col ") + QString::number(m_view.Centre().column));
  StatusBar1->SetPanelText(2, QStringLiteral("Row ") + QString::number(m_view.Centre().row));
}

void TForm1::ShowReadouts(QPoint at) {
  const MapView::Readouts readouts = m_view.ReadoutsAt(at, m_memory);
  StatusBar1->SetPanelText(3, readouts.latitude);
  StatusBar1->SetPanelText(4, readouts.longitude);
  StatusBar1->SetPanelText(5, readouts.view);
  StatusBar1->SetPanelText(6, readouts.world);
  if (readouts.height) StatusBar1->SetPanelText(7, *readouts.height);
}

// ---- Zoom

void TForm1::Button2Click() { Zoom(true, m_view.Middle()); }
void TForm1::Button3Click() { Zoom(false, m_view.Middle()); }

void TForm1::Zoom(bool in, QPoint at) {
  if (m_view.ZoomAbout(in, at)) RedrawView();
}

void TForm1::FormMouseWheelUp(QPoint at) { Zoom(true, at); }
void TForm1::FormMouseWheelDown(QPoint at) { Zoom(false, at); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Leave && watched == Image1) m_pointer.reset();
  if (event->type() != QEvent::Wheel) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this || !isEnabled() || !widget->isEnabled()) return false;
  const auto* wheel = static_cast<QWheelEvent*>(event);
  const int delta = wheel->angleDelta().y();
  if (delta == 0) return false;
  // About the point under the pointer over the map, else about its middle.
  const QPoint onMap = Image1->mapFromGlobal(widget->mapToGlobal(wheel->position().toPoint()));
  const QPoint at = Image1->rect().contains(onMap) ? onMap : m_view.Middle();
  // Handled either way, also at the zoom bounds.
  if (delta > 0)
    platform::Guarded([&] { FormMouseWheelUp(at); });
  else
    platform::Guarded([&] { FormMouseWheelDown(at); });
  event->accept();
  return true;
}

// ---- Panning, dragging and pointer readouts

void TForm1::Image1MouseDown(platform::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  m_bandStart = m_bandEnd = {x, y};
  if (button == platform::MouseButton::Left) {
    m_press = QPoint(x, y);
    m_dragAt = {x, y};
    m_dragging = false;
  }
}

void TForm1::Image1MouseUp(platform::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  if (button == platform::MouseButton::Left) {
    m_press.reset();
    m_dragging = false;
  }
  if (button != platform::MouseButton::Right || !Image1->rect().contains(x, y)) return;
  if (const std::optional<navigation::Cell> step = m_view.TileStepAt({x, y})) Recentre(*step);
}

void TForm1::Image1MouseMove(Qt::MouseButtons buttons, Qt::KeyboardModifiers, int x, int y) {
  m_pointer = QPoint(x, y);
  if (m_press && (buttons & Qt::LeftButton)) {
    if (!m_dragging && (QPoint(x, y) - *m_press).manhattanLength() > kDragThreshold) m_dragging = true;
    if (m_dragging) {
      const QPoint by = QPoint(x, y) - m_dragAt;
      m_dragAt = {x, y};
      if (m_view.PanBy(by)) return RedrawView();  // which shows the readouts at the pointer
    }
  }
  ShowReadouts({x, y});
  if (buttons & Qt::RightButton) {
    platform::Canvas& canvas = Image1->GetCanvas();
    canvas.penMode = platform::PenMode::NotXor;
    canvas.Rectangle(m_bandStart.x(), m_bandStart.y(), m_bandEnd.x(), m_bandEnd.y());
    m_bandEnd = {x, y};
    canvas.Rectangle(m_bandStart.x(), m_bandStart.y(), x, y);
    canvas.penMode = platform::PenMode::Copy;
  }
}

void TForm1::Recentre(const navigation::Cell& step) {
  m_view.Recentre(step);
  RedrawView();
}

// ---- Marking cells

void TForm1::Image1Click() {
  // A drag ends without marking; the press's position is the cell's (the click comes before the release).
  if (m_dragging || !m_press) return;
  const navigation::Cell cell = m_view.CellAt(*m_press);
  m_view.clickedCell = cell;
  m_view.ToggleMark(cell);
  RedrawView();
}

void TForm1::CheckBox1Click() {
  m_view.showTileRects = CheckBox1->isChecked();
  ShowCashButton(*Button1, m_view.Layer(), m_view.showTileRects);
  CheckBox2->setEnabled(CheckBox1->isChecked());
  m_view.clickedCell.reset();
  RedrawView();
}

void TForm1::CheckBox2Click() {
  m_view.showNextLevelRects = CheckBox2->isChecked();
  m_view.clickedCell.reset();
  RedrawView();
}

// ---- Layer choice

void TForm1::ComboBox1Change() {
  const int i = ComboBox1->currentIndex();
  if (i < 0 || i >= static_cast<int>(Layers.size())) return;
  m_view.SetLayer(i);
  ShowCredit();
  RedrawView();
}

void TForm1::ShowCredit() {
  const LayerCredit& credit = m_view.Layer().Credit;
  Label1->setText(credit.text);
  Label1->setToolTip(credit.url);
  ShowCashButton(*Button1, m_view.Layer(), m_view.showTileRects);
  AlignToolBar();
}

void TForm1::Label1Click() { platform::OpenUrl(m_view.Layer().Credit.url); }

// ---- Cache request

void TForm1::Button1Click() {
  RunCashRequest({m_view, Layers, m_mapRoot, m_httpOptions, m_index, m_cache, m_cacheProblem, this}, m_levels,
                 m_progress);
}

void TForm1::TilesStored(const std::vector<std::pair<QString, TileKey>>& stored) {
  if (m_closed) return;
  std::vector<QString> folders;  // by layer; none for a file's layer
  for (const TileLayer& layer : Layers) folders.push_back(layer.File ? QString() : FolderOf(layer));
  std::set<LayerTileKey> forgotten;
  for (const auto& [folder, tile] : stored) {
    for (size_t i = 0; i < folders.size(); ++i) {
      const LayerTileKey key{static_cast<int>(i), tile};
      if (folders[i] == folder && m_memory.Forget(key)) forgotten.insert(key);
    }
  }
  if (forgotten.empty() || !m_loader) return;
  // The loader is asked only when one of them is in view; the frame on
  // screen stays until the new picture comes and repaints its cell.
  std::vector<TileLoader::Want> wanted = m_arriving.Without(m_view.Wanted(m_memory));
  const auto isForgotten = [&](const TileLoader::Want& want) {
    if (forgotten.count(want.key) != 0) return true;
    if (!want.standIns) return false;  // a tile stored above or below may stand in for this one
    const auto stored = [&](const TileKey& tile) { return forgotten.count({want.key.layer, tile}) != 0; };
    return std::any_of(want.standIns->above.begin(), want.standIns->above.end(), stored) ||
           std::any_of(want.standIns->below.begin(), want.standIns->below.end(), stored);
  };
  if (std::any_of(wanted.begin(), wanted.end(), isForgotten)) m_loader->Wish(std::move(wanted), !m_termsAccepted);
}

// ---- Keys

void TForm1::CopyPlace() {
  const QString place = m_view.PlaceTextAt(m_pointer.value_or(m_view.Middle()));
  QGuiApplication::clipboard()->setText(place);
  QuietBar->Flash(place + QStringLiteral(" をコピーしました"));
}

void TForm1::GoToPlace() {
  const std::optional<Place> chosen = GoToDialog::Ask(this, m_view.PlaceTextAt(m_view.Middle()));
  if (!chosen) return;
  const Place place = *chosen;
  if (const auto* tile = std::get_if<TileKey>(&place))
    m_view.CentreOnTile(*tile);
  else
    m_view.CentreOn(std::get<LatLon>(place).latitude, std::get<LatLon>(place).longitude);
  RedrawView();
}

bool TForm1::FormKeyDown(int key, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::ControlModifier) {
    if (key == Qt::Key_C) CopyPlace();
    if (key == Qt::Key_G) GoToPlace();
    if (key == Qt::Key_K) CacheDialog(m_mapRoot, WithoutFileLayers(Layers), m_index.get(), m_settingsPath, this).exec();
    if (key == Qt::Key_O) OpenTileFile();
    return key == Qt::Key_C || key == Qt::Key_G || key == Qt::Key_K || key == Qt::Key_O;
  }
  // An arrow moves the view one tile, no further than the edge of the world.
  static const std::map<int, navigation::Cell> arrows{
      {Qt::Key_Left, {-1, 0}}, {Qt::Key_Right, {1, 0}}, {Qt::Key_Up, {0, -1}}, {Qt::Key_Down, {0, 1}}};
  if (const auto arrow = arrows.find(key); arrow != arrows.end()) {
    if (navigation::KeepsToTheWorld(m_view.Centre(), arrow->second)) Recentre(arrow->second);
    return true;
  }
  switch (key) {
    case Qt::Key_Plus:
      Button2Click();
      return true;
    case Qt::Key_Minus:
      Button3Click();
      return true;
    case Qt::Key_F5:
      // Every tile in view is asked after at once, whatever its age.
      if (m_loader && m_termsAccepted) {
        std::vector<TileLoader::Want> inView = m_view.Needed(TileMemory(0));
        const size_t count = inView.size();
        m_loader->Refresh(std::move(inView));
        QuietBar->Flash(QStringLiteral("表示中の %1 枚を確認しています").arg(count));
      }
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
  platform::Guarded([&] { used = FormKeyDown(event->key(), event->modifiers()); });
  used ? event->accept() : QWidget::keyPressEvent(event);
}
