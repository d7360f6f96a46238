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

// The level dialog of a cache request.
// Asks once more before a request of more tiles than confirmTiles, the
// settings' ConfirmTiles; true when the request goes ahead.
bool ConfirmLargeRequest(std::int64_t tiles, double megabytes, int confirmTiles);

class TFormDownload : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;

  explicit TFormDownload(QWidget* parent = nullptr);

  int ShowModal();

  void FormCreate();
  void FormShow();
  void CheckBox9Click();
  void Button1Click();
  void StoreLevelSelection();
  std::int64_t RecountLevels();

  std::array<QCheckBox*, NumberOfLevels> LevelBoxes{};  // CheckBox1 .. CheckBox14, levels 5 to 18
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* Label1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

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
};
