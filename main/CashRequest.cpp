#include "main/CashRequest.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/AreaExport.h"
#include "platform/MessageDialogs.h"

namespace {

// The progress dialog is a window of its own beside the map, kept above the
// window it belongs to; a window of that kind does not keep the program
// running once the main window has closed.
void KeepAbove(QWidget& dialog, const QWidget* window) {
  if (!window || !window->windowHandle()) return;
  dialog.winId();  // the dialog's native window, made now so that it can be told
  if (QWindow* handle = dialog.windowHandle()) handle->setTransientParent(window->windowHandle());
}

}  // namespace

void RunCashRequest(const CashContext& context, TFormDownload* levels, TFormDounloading* progress) {
  // One area download at a time: the one under way is shown instead.
  if (progress && progress->Running()) {
    platform::Messages().Information(
        QStringLiteral("エリアの取得を実行中です。終わるか中止してから次を始めてください。"));
    progress->raise();
    progress->activateWindow();
    return;
  }
  const MapView& view = context.view;
  if (const QString& refusal = view.Layer().BulkRefusal; !refusal.isEmpty()) {
    platform::Messages().Information(refusal);
    return;
  }
  const navigation::MarkedTiles marked = view.MarkedTiles();
  const int count = static_cast<int>(marked.tiles.size());
  if (count <= 0) {
    platform::Messages().Information(QStringLiteral("選択されていません"));
    return;
  }
  if (!context.cacheProblem.isEmpty()) {
    platform::Messages().Error(context.cacheProblem);
    return;
  }
  if (!levels || !progress) return;
  levels->RequestZoom = marked.zoom;
  levels->LayerMaxZoom = view.Layer().MaxZoom;
  levels->LayerMinZoom = view.Layer().MinZoom;
  levels->RequestCount = count;
  levels->MapRoot = context.mapRoot;
  levels->LayerFolder = view.Layer().File ? QString() : FolderOf(view.Layer());
  levels->LayerExt = view.Layer().FileExt;
  // What the view needs of the area offline comes along.
  std::vector<CompanionLayer> companions;
  levels->Companions.clear();
  for (const auto& [index, upToZoom] : view.CacheCompanions()) {
    const TileLayer& companion = context.layers[static_cast<size_t>(index)];
    companions.push_back({companion, upToZoom});
    levels->Companions.push_back({companion.Name, upToZoom, FolderOf(companion), companion.FileExt});
  }
  PlaceOver(*levels, context.window);
  auto area = [&] { return AreaToExport{view.Layer(), context.mapRoot, marked.zoom, marked.tiles, levels->LevelSelected}; };

  // いいえ to a large request goes back to the levels, with their ticks.
  bool exportWhenEnded = false;
  for (;;) {
    const int chosen = levels->ShowModal();
    if (chosen == TFormDownload::mrCancel) return;
    if (chosen == TFormDownload::mrExport) {
      if (ExportMarkedArea(context.window, area(), /*offerFetch=*/true) != AreaExportStep::FetchFirst) return;
      exportWhenEnded = true;
    }
    if (ConfirmLargeRequest(levels->TotalTiles, levels->TotalMegabytes, levels->TotalBasis,
                            context.cache.confirmTiles)) break;
    exportWhenEnded = false;
  }

  // The run gets its own copy of everything it reads, so nothing it needs
  // can change or vanish while it runs, however long after this returns.
  DownloadRequest request;
  request.layer = view.Layer();
  request.mapRoot = context.mapRoot;
  request.httpOptions = context.httpOptions;
  request.zoom = marked.zoom;
  request.tiles = marked.tiles;
  request.levels = levels->LevelSelected;
  request.companions = companions;
  request.index = context.index;
  request.freshness = {context.cache.minAgeDays, context.cache.maxAgeDays};
  progress->RequestZoom = marked.zoom;
  progress->TotalTiles = levels->TotalTiles;
  progress->Request = std::move(request);
  progress->OnExport = [window = context.window, exported = area()] { ExportMarkedArea(window, exported, false); };
  progress->ExportWhenEnded = exportWhenEnded;
  if (!progress->isVisible()) PlaceOver(*progress, context.window);
  KeepAbove(*progress, context.window);
  progress->Start();
}

CashButtonState CashButtonFor(const TileLayer& layer, bool tileRectsShown) {
  return {tileRectsShown && layer.BulkRefusal.isEmpty(), layer.BulkRefusal};
}

void ShowCashButton(QPushButton& button, const TileLayer& layer, bool tileRectsShown) {
  const CashButtonState state = CashButtonFor(layer, tileRectsShown);
  button.setEnabled(state.enabled);
  // A greyed button shows its tool tip to a pointer resting on it, as Qt does for any widget.
  button.setToolTip(state.toolTip);
}

void PlaceOver(QWidget& dialog, const QWidget* window) {
  if (!window) return;
  const QRect over = window->frameGeometry();
  // A dialog not shown yet has no frame: it gets one as the window's.
  const QRect inside = window->geometry();
  const QSize frame(over.width() - inside.width(), over.height() - inside.height());
  const QSize size = dialog.size() + frame;
  QRect placed(QPoint(over.x() + (over.width() - size.width()) / 2, over.y() + (over.height() - size.height()) / 2),
               size);
  // A window partly off the screen leaves its dialogs on it.
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect free = screen->availableGeometry();
    placed.moveLeft(std::clamp(placed.left(), free.left(), std::max(free.left(), free.right() - size.width() + 1)));
    placed.moveTop(std::clamp(placed.top(), free.top(), std::max(free.top(), free.bottom() - size.height() + 1)));
  }
  dialog.move(placed.topLeft());
}
