#pragma once

#include <QString>
#include <memory>

#include "main/MapView.h"
#include "tiles/TileIndex.h"
#include "tiles/TileLayer.h"
#include "platform/HttpClient.h"

class QPushButton;
class QWidget;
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
  QWidget* window = nullptr;    // the dialogs are placed over it; the export's file dialog belongs to it
};

// "Cash": says why the view's layer or marks allow no download, or that a
// download is under way, else asks for the levels, confirms a large request
// (いいえ goes back to the levels) and starts it in the progress dialog beside
// the window, returning at once, or hands the area to the export (which
// follows the run when it is fetched first). Without the dialogs nothing runs.
void RunCashRequest(const CashContext& context, TFormDownload* levels, TFormDounloading* progress);

// The "Cash" button for a layer: possible only while the tile rectangles
// are shown and the layer's provider allows bulk downloads; where it does
// not, the tool tip says why and how to use one's own server.
struct CashButtonState {
  bool enabled = false;
  QString toolTip;
};
CashButtonState CashButtonFor(const TileLayer& layer, bool tileRectsShown);
void ShowCashButton(QPushButton& button, const TileLayer& layer, bool tileRectsShown);

// Moves dialog so that it stands centred over window, inside the screen's
// free area.
void PlaceOver(QWidget& dialog, const QWidget* window);
