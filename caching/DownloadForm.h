#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

#include "tiles/Levels.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// Asks once more before a request of more tiles than confirmTiles, the
// settings' ConfirmTiles; true when the request goes ahead.
bool ConfirmLargeRequest(std::int64_t tiles, double megabytes, int confirmTiles);

// The memo's lines for a request: the cells, each counted level with its
// tiles for all the cells (and its companions'), the total and the size.
QStringList LevelLines(const LevelCounts& counts, int requestCount, const std::vector<LevelCompanion>& companions);

// The level dialog of a cache request. Every showing counts the request it
// is shown for; the ticks carry over from one request to the next.
class TFormDownload : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;
  static constexpr int mrExport = 3;  // the ticks stored as for OK; the area is to be written to a file

  explicit TFormDownload(QWidget* parent = nullptr);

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
  LevelFlags LevelSelected{};
  std::int64_t TotalTiles = 0;
  double TotalMegabytes = 0;  // the size estimate of TotalTiles

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void AlignControls();
  // Stores the ticks and the total they make, as OK and the export hand them on.
  void KeepRequest();
  void TickOffered(bool ticked);

  bool m_ticking = false;  // several boxes change at once: one recount after them
};
