#include "main/CashRequest.h"

#include <vector>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "platform/MessageDialogs.h"

void RunCashRequest(const CashContext& context, TFormDownload* levels, TFormDounloading* progress) {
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
  // What the view needs of the area offline comes along.
  std::vector<CompanionLayer> companions;
  levels->Companions.clear();
  for (const auto& [index, upToZoom] : view.CacheCompanions()) {
    const TileLayer& companion = context.layers[static_cast<size_t>(index)];
    companions.push_back({companion, upToZoom});
    levels->Companions.push_back({companion.Name, upToZoom});
  }
  if (levels->ShowModal() != TFormDownload::mrOk) return;
  if (!ConfirmLargeRequest(levels->TotalTiles, levels->TotalMegabytes, context.cache.confirmTiles)) return;

  // The run gets its own copy of everything it reads, so nothing it needs
  // can change or vanish while it runs.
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
  progress->ShowModal();
}
