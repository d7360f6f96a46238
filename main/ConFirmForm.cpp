#include "main/ConFirmForm.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "platform/Guarded.h"
#include "platform/Controls.h"
#include "platform/Shell.h"

namespace {

QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top, int width, int height,
                  bool wrap) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(left, top, width, height);
  return label;
}

}  // namespace

TForm2::TForm2(QString termsUrl, QWidget* parent) : QDialog(parent), m_termsUrl(std::move(termsUrl)) {
  platform::SetUpFixedDialog(this, QStringLiteral("注意事項"), QSize(376, 241));
  move(192, 132);

  Button1 = new QPushButton(QStringLiteral("了解しました"), this);
  Button1->setGeometry(16, 208, 177, 25);
  Button2 = new QPushButton(QStringLiteral("やめます"), this);
  Button2->setGeometry(232, 208, 137, 25);
  for (QPushButton* button : {Button1, Button2}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }

  Label1 = MakeLabel(this, QStringLiteral("このソフトは国土地理院の地理院タイルを利用します。"), 8, 8, 297, 17, true);
  Label2 = MakeLabel(this, QStringLiteral("地理院タイルのご利用について"), 24, 32, 158, 12, false);
  Label3 = new platform::LinkLabel(m_termsUrl, this);
  Label3->setGeometry(24, 48, 243, 12);
  Label3->adjustSize();  // the whole address, whatever the font makes of it
  StaticText1 = MakeLabel(this,
                          QStringLiteral("「The bathymetric contours are derived from those contained within the GEBCO "
                                         "Digital Atlas, published by the BODC on behalf of IOC and IHO (2003) "
                                         "(https://www.gebco.net/)"),
                          8, 72, 361, 41, true);
  StaticText2 = MakeLabel(this, QStringLiteral("海上保安庁許可第292502号（水路業務法第25条に基づく類似刊行物）」"), 8, 120,
                          363, 16, false);
  StaticText3 = MakeLabel(this,
                          QStringLiteral("Shoreline data is derived from: United States. National Imagery and Mapping "
                                         "Agency. \"Vector Map Level 0 (VMAP0).\" Bethesda, MD: Denver, CO: The "
                                         "Agency;  USGS Information Services, 1997."),
                          8, 136, 361, 41, true);
  Label4 = MakeLabel(this, QStringLiteral("をよく読み、理解納得して利用に沿った手続きをしてからご使用ください。"), 8, 184,
                     362, 12, false);

  setTabOrder(Button1, Button2);
  connect(Button1, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });
  connect(Label3, &platform::LinkLabel::Clicked, this, platform::Handler(this, &TForm2::Label3Click));
}

int TForm2::ShowModal() {
  // The close box rejects, which gives 0; anything but OK counts as Cancel.
  return exec() == mrOk ? mrOk : mrCancel;
}

void TForm2::Label3Click() { platform::OpenUrl(m_termsUrl); }

void TForm2::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->ignore();
    return;
  }
  QDialog::keyPressEvent(event);
}
