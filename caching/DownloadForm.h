#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tiles/Levels.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// Asks once more before a request of more tiles than confirmTiles, the
// settings' ConfirmTiles, saying what the size estimate rests on; true when
// the request goes ahead.
bool ConfirmLargeRequest(std::int64_t tiles, double megabytes, SizeBasis basis, int confirmTiles);

// What an estimate rests on, as the confirmation says it, and shorter, as the memo does.
QString SizeBasisText(SizeBasis basis);
QString SizeBasisNote(SizeBasis basis);

// The memo's lines for a request: the cells, each counted level with its
// tiles for all the cells (and its companions'), the total and the size.
QStringList LevelLines(const LevelCounts& counts, int requestCount, const std::vector<LevelCompanion>& companions);

// The level dialog of a cache request. Every showing counts the request it
// is shown for; the ticks carry over from one request to the next. The size
// estimate rests on the mean size of the tiles the cache holds of each layer
// counted, sampled once a showing on a thread of its own: until the sample
// is in, and for a layer of which nothing is cached, a tile counts 70 kB.
class TFormDownload : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;
  static constexpr int mrExport = 3;  // the ticks stored as for OK; the area is to be written to a file

  explicit TFormDownload(QWidget* parent = nullptr);
  ~TFormDownload() override;

  // mrOk, mrExport or mrCancel.
  int ShowModal();

  void FormCreate();
  void FormShow();
  void CheckBox9Click();
  void Button1Click();
  void ExportButtonClick();
  // Tick every level on offer, or none; one recount for all.
  void AllLevelsButtonClick();
  void NoLevelsButtonClick();
  void StoreLevelSelection();
  std::int64_t RecountLevels();
  // True from a showing until the cache's sizes are in.
  bool Sampling() const { return m_sampling; }

  std::array<QCheckBox*, NumberOfLevels> LevelBoxes{};  // CheckBox1 .. CheckBox14, levels 5 to 18
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* Label1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* AllLevelsButton = nullptr;
  QPushButton* NoLevelsButton = nullptr;
  QPushButton* ExportButton = nullptr;

  int RequestZoom = LowestLevel;
  int RequestCount = 1;
  int LayerMaxZoom = HighestLevel;
  int LayerMinZoom = LowestLevel;
  std::vector<LevelCompanion> Companions;  // cached beside the layer's tiles
  QString MapRoot;      // the cache the sizes are sampled from; empty: none, the rule alone
  QString LayerFolder;  // the layer's folder under MapRoot
  QString LayerExt;     // with its dot
  LevelFlags LevelSelected{};
  std::int64_t TotalTiles = 0;
  double TotalMegabytes = 0;  // the size estimate of TotalTiles
  SizeBasis TotalBasis = SizeBasis::Rule;

 Q_SIGNALS:
  // The cache's sizes are in and the memo counts with them.
  void SizesSampled();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void AlignControls();
  // Stores the ticks and the total they make, as OK and the export hand them on.
  void KeepRequest();
  void TickOffered(bool ticked);
  void StartSampling();
  void StopSampling();
  void TakeSizes(int showing, TileSizes sizes);

  bool m_ticking = false;  // several boxes change at once: one recount after them
  TileSizes m_sizes;       // this showing's; empty until the sample is in
  int m_showing = 0;       // counts showings, so a late sample of an earlier one is dropped
  bool m_sampling = false;
  std::atomic<bool> m_stopSampling{false};
  std::thread m_sampler;  // reads only what it was given, and m_stopSampling
};
