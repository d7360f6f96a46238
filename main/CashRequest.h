#pragma once

#include <QString>
#include <memory>

#include "main/MapView.h"
#include "tiles/TileIndex.h"
#include "tiles/TileLayer.h"
#include "platform/HttpClient.h"

class TFormDownload;
class TFormDounloading;

// What an area download of the marked cells needs from the window.
struct CashContext {
  const MapView& view;
  const LayerTable& layers;
  const QString& mapRoot;
  const platform::HttpOptions& httpOptions;
  const std::shared_ptr<TileIndex>& index;
  const CacheSettings& cache;
  const QString& cacheProblem;  // why the cache cannot take tiles; empty when it can
};

// "Cash": says why the view's layer or marks allow no download, else asks
// for the levels, confirms a large request and runs it in the progress
// dialog. Without the dialogs nothing runs.
void RunCashRequest(const CashContext& context, TFormDownload* levels, TFormDounloading* progress);
