#include "main/ConFirmForm.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <vector>

#include "tiles/TileLayer.h"
#include "platform/Guarded.h"
#include "platform/Controls.h"
#include "platform/Shell.h"

namespace {

QLabel* MakeLabel(QWidget* parent, const QString& text, bool wrap) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// The rows of the notice from top to bottom, at their designed places. Each
// row is as high as its texts need; the rows below move down by what the
// ones above grew, and the dialog grows with them, so every line shows whole.
QSize PlaceRows(const std::vector<std::vector<platform::DesignedPlace>>& rows, QSize designed) {
  int shift = 0;
  int right = designed.width();
  for (const auto& row : rows) {
    std::vector<platform::DesignedPlace> moved = row;
    int designedBottom = 0;
    for (platform::DesignedPlace& place : moved) {
      designedBottom = std::max(designedBottom, place.top + place.height);
      place.top += shift;
    }
    platform::PlaceRow(moved);
    int bottom = 0;
    for (const platform::DesignedPlace& place : moved) {
      bottom = std::max(bottom, place.control->geometry().bottom() + 1);
      // A margin on the right as the widest designed row has.
      right = std::max(right, place.control->geometry().right() + 1 + 5);
    }
    shift = std::max(shift, bottom - designedBottom);
  }
  return {right, designed.height() + shift};
}

}  // namespace

TForm2::TForm2(QString termsUrl, QWidget* parent) : QDialog(parent), m_termsUrl(std::move(termsUrl)) {
  platform::SetUpFixedDialog(this, QStringLiteral("注意事項"), QSize(376, 341));
  move(192, 132);

  Button1 = new QPushButton(QStringLiteral("了解しました"), this);
  Button2 = new QPushButton(QStringLiteral("やめます"), this);
  // Return and Enter press the button that has the focus, and "了解しました"
  // when neither has it.
  for (QPushButton* button : {Button1, Button2}) button->setAutoDefault(true);
  Button1->setDefault(true);

  Label1 = MakeLabel(this, QStringLiteral("このソフトは国土地理院の地理院タイルを利用します。"), true);
  Label2 = MakeLabel(this, QStringLiteral("地理院タイルのご利用について"), false);
  Label3 = new platform::LinkLabel(m_termsUrl, this);
  StaticText1 = MakeLabel(this,
                          QStringLiteral("「The bathymetric contours are derived from those contained within the GEBCO "
                                         "Digital Atlas, published by the BODC on behalf of IOC and IHO (2003) "
                                         "(https://www.gebco.net/)"),
                          true);
  // Wrapped, as the others: in a wider font its end would be cut off.
  StaticText2 = MakeLabel(this, QStringLiteral("海上保安庁許可第292502号（水路業務法第25条に基づく類似刊行物）」"), true);
  StaticText3 = MakeLabel(this,
                          QStringLiteral("Shoreline data is derived from: United States. National Imagery and Mapping "
                                         "Agency. \"Vector Map Level 0 (VMAP0).\" Bethesda, MD: Denver, CO: The "
                                         "Agency;  USGS Information Services, 1997."),
                          true);
  Label4 = MakeLabel(this, QStringLiteral("をよく読み、理解納得して利用に沿った手続きをしてからご使用ください。"), true);

  // The two other providers, their credits and where their rules are.
  Label5 = MakeLabel(this, QStringLiteral("OpenStreetMap と OpenTopoMap の地図も、それぞれの条件に従ってご使用ください。"),
                     true);
  Label6 = MakeLabel(this, QStringLiteral("OpenStreetMap: © OpenStreetMap contributors（著作権とライセンス、タイル利用規約）"),
                     true);
  Label7 = new platform::LinkLabel(OsmCopyrightUrl(), this);
  Label8 = new platform::LinkLabel(OsmTilePolicyUrl(), this);
  Label9 = MakeLabel(this, QStringLiteral("OpenTopoMap: © OpenTopoMap (CC-BY-SA) · © OpenStreetMap contributors"), true);
  Label10 = new platform::LinkLabel(TopoAboutUrl(), this);

  const QSize size = PlaceRows(
      {
          {{Label1, 8, 8, 297, 17}},
          {{Label2, 24, 32, 158, 12}},
          {{Label3, 24, 48, 243, 12}},
          {{StaticText1, 8, 72, 361, 41}},
          {{StaticText2, 8, 120, 363, 16}},
          {{StaticText3, 8, 136, 361, 41}},
          {{Label4, 8, 184, 362, 12}},
          {{Label5, 8, 204, 361, 12}},
          {{Label6, 8, 220, 361, 12}},
          {{Label7, 24, 236, 243, 12}},
          {{Label8, 24, 252, 243, 12}},
          {{Label9, 8, 268, 361, 12}},
          {{Label10, 24, 284, 243, 12}},
          {{Button1, 16, 308, 177, 25}, {Button2, 232, 308, 137, 25}},
      },
      QSize(376, 341));
  setFixedSize(size);

  setTabOrder(Button1, Button2);
  connect(Button1, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });
  connect(Label3, &platform::LinkLabel::Clicked, this, platform::Handler(this, &TForm2::Label3Click));
  for (platform::LinkLabel* link : {Label7, Label8, Label10}) {
    connect(link, &platform::LinkLabel::Clicked, this, [link] { platform::OpenUrl(link->text()); });
  }
}

int TForm2::ShowModal() {
  // The close box rejects, which gives 0; anything but OK counts as Cancel.
  return exec() == mrOk ? mrOk : mrCancel;
}

void TForm2::Label3Click() { platform::OpenUrl(m_termsUrl); }

void TForm2::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->ignore();
    return;
  }
  QDialog::keyPressEvent(event);
}
