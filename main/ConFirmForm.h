#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
namespace platform {
class LinkLabel;
}

// The notice on the use of the tiles that a user accepts before the first use.
class TForm2 : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;

  explicit TForm2(QString termsUrl, QWidget* parent = nullptr);

  // mrOk for "了解しました"; mrCancel for "やめます" or the close box.
  int ShowModal();

  void Label3Click();

  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  platform::LinkLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* StaticText1 = nullptr;
  QLabel* StaticText2 = nullptr;
  QLabel* StaticText3 = nullptr;
  // OpenStreetMap's and OpenTopoMap's credits and rules; the links open them.
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  platform::LinkLabel* Label7 = nullptr;
  platform::LinkLabel* Label8 = nullptr;
  QLabel* Label9 = nullptr;
  platform::LinkLabel* Label10 = nullptr;

 protected:
  // No cancel button: Escape does nothing, the user has to choose.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString m_termsUrl;
};
