#include "caching/DownloadForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>

#include "platform/Guarded.h"
#include "platform/Controls.h"
#include "platform/Format.h"
#include "platform/MessageDialogs.h"

namespace {

struct BoxPlace {
  const char* caption;
  int left;
  int top;
};

// CheckBox k stands for level k + 4; the captions are the program's own.
constexpr BoxPlace BoxPlaces[NumberOfLevels] = {
    {"Level5", 16, 16},  {"Levle6", 88, 16},  {"Levl7", 160, 16},   {"Level8", 232, 16},
    {"Levl9", 16, 40},   {"Level10", 88, 40}, {"Levl11", 160, 40},  {"Level12", 232, 40},
    {"Level13", 16, 64}, {"Level14", 88, 64}, {"Level15", 160, 64}, {"Levl16", 16, 88},
    {"Level17", 88, 88}, {"Levl18", 160, 88},
};

}  // namespace

bool ConfirmLargeRequest(std::int64_t tiles, double megabytes, int confirmTiles) {
  if (tiles <= confirmTiles) return true;
  return platform::Messages().Question(QStringLiteral("%1 枚のタイル（予想容量 %2 Mbyte）を取得します。よろしいですか？")
                                           .arg(tiles)
                                           .arg(platform::FloatToStr(megabytes)));
}

TFormDownload::TFormDownload(QWidget* parent) : QDialog(parent) {
  platform::SetUpFixedDialog(this, QStringLiteral("取得するレベルの選択"), QSize(315, 345));

  for (size_t i = 0; i < LevelBoxes.size(); ++i) {
    auto* box = new QCheckBox(QString::fromLatin1(BoxPlaces[i].caption), this);
    LevelBoxes[i] = box;
  }
  Memo1 = new QPlainTextEdit(this);
  Memo1->setGeometry(8, 120, 289, 153);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Label1 = new QLabel(QStringLiteral("取得枚数"), this);
  Label1->setTextFormat(Qt::PlainText);
  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  // Return and Enter press the focused button, and OK from a check box or the memo.
  Button1->setAutoDefault(true);
  Button2->setAutoDefault(true);
  Button1->setDefault(true);
  AlignControls();

  // toggled, not clicked: a tick changed from code recounts as a click does,
  // and setting the state a box already has raises nothing.
  for (QCheckBox* box : LevelBoxes) {
    connect(box, &QCheckBox::toggled, this, platform::Handler(this, &TFormDownload::CheckBox9Click));
  }
  connect(Button1, &QPushButton::clicked, this, platform::Handler(this, &TFormDownload::Button1Click));
  connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });

  platform::Guarded([this] { FormCreate(); });
}

void TFormDownload::AlignControls() {
  // Row by row at the designed places; a box or the total that needs more
  // room for its text pushes what follows it right, and the dialog widens.
  int right = 0;
  std::vector<platform::DesignedPlace> row;
  for (size_t i = 0; i < LevelBoxes.size(); ++i) {
    row.push_back({LevelBoxes[i], BoxPlaces[i].left, BoxPlaces[i].top, 65, 17});
    if (i + 1 == LevelBoxes.size() || BoxPlaces[i + 1].top != BoxPlaces[i].top) {
      right = std::max(right, platform::PlaceRow(row));
      row.clear();
    }
  }
  right = std::max(right, platform::PlaceRow({{Label1, 8, 288, 0, 0}, {Button1, 128, 280, 75, 25},
                                              {Button2, 216, 280, 75, 25}}));
  // The designed margin right of the buttons.
  constexpr int kMargin = 315 - 291;
  setFixedSize(std::max(315, right + kMargin), 345);
}

int TFormDownload::ShowModal() {
  // The close box rejects, which gives 0; anything but OK counts as Cancel.
  return exec() == mrOk ? mrOk : mrCancel;
}

void TFormDownload::FormCreate() {
  QCheckBox* level18 = LevelBoxes.back();
  level18->setChecked(false);
  level18->setEnabled(true);
  for (size_t i = LevelBoxes.size() - 1; i-- > 0;) {
    LevelBoxes[i]->setChecked(true);
    LevelBoxes[i]->setEnabled(true);
  }
}

void TFormDownload::FormShow() {
  // Every showing starts from all levels on offer, so a level ruled out for
  // one request is offered again to the next; the ticks stay as they were.
  for (QCheckBox* box : LevelBoxes) box->setEnabled(true);

  auto ruleOut = [this](int level) {
    QCheckBox* box = LevelBoxes[LevelIndex(level)];
    box->setChecked(false);
    box->setEnabled(false);
  };
  // Levels above the request zoom are what a request can add.
  if (RequestZoom >= LowestLevel + 1 && RequestZoom <= HighestLevel) {
    for (int level = LowestLevel; level < RequestZoom; ++level) ruleOut(level);
  }
  // Levels the layer does not serve.
  for (int level = std::max(LayerMaxZoom, LowestLevel - 1) + 1; level <= HighestLevel; ++level) ruleOut(level);
}

void TFormDownload::CheckBox9Click() { RecountLevels(); }

void TFormDownload::Button1Click() {
  StoreLevelSelection();
  TotalTiles = RecountLevels();
  TotalMegabytes = CountLevels(RequestZoom, RequestCount, LevelSelected, Companions).megabytes;
  done(mrOk);
}

void TFormDownload::StoreLevelSelection() {
  for (size_t i = 0; i < LevelBoxes.size(); ++i) LevelSelected[i] = LevelBoxes[i]->isChecked();
}

std::int64_t TFormDownload::RecountLevels() {
  StoreLevelSelection();
  const LevelCounts counts = CountLevels(RequestZoom, RequestCount, LevelSelected, Companions);
  QStringList lines;
  for (const LevelCount& level : counts.levels) {
    QString line = QStringLiteral("ZLevel") + QString::number(level.level) + QStringLiteral(" 取得枚数:") +
                   QString::number(level.perCell);
    // What an area needs offline comes along, and is said.
    for (int companion : level.companions)
      line += QStringLiteral(" ＋") + Companions[static_cast<size_t>(companion)].name + u' ' +
              QString::number(level.perCell);
    lines << line;
  }
  const QString totalLine = QStringLiteral("総取得枚数:") + QString::number(counts.total);
  lines << totalLine;
  lines << QStringLiteral("予想容量:") + platform::FloatToStr(counts.megabytes) + QStringLiteral("Mbyte");
  Memo1->setPlainText(lines.join(u'\n'));
  Label1->setText(totalLine);
  AlignControls();
  return counts.total;
}

void TFormDownload::showEvent(QShowEvent* event) {
  // Only our own show() starts a showing; the window system's re-shows do not.
  if (!event->spontaneous()) platform::Guarded([this] { FormShow(); });
  QDialog::showEvent(event);
}
