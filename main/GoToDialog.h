#pragma once

#include <QDialog>
#include <optional>

#include "main/PlaceText.h"

class QLabel;
class QLineEdit;
class QPushButton;

// Ctrl+G: asks for a place as text. A text ParsePlace cannot read is said in
// the dialog, which stays open; OK with a readable one closes it.
class GoToDialog : public QDialog {
  Q_OBJECT

 public:
  explicit GoToDialog(QWidget* parent = nullptr);

  // Shows the dialog with start to edit (where the map is); the place chosen,
  // or nullopt after a cancel.
  static std::optional<Place> Ask(QWidget* parent, const QString& start);

  // The place OK took in this showing; nullopt until then, and after a cancel.
  std::optional<Place> Chosen() const { return m_chosen; }

  QLabel* Label1 = nullptr;  // what may be typed
  QLineEdit* Edit1 = nullptr;
  QLabel* Label2 = nullptr;  // why the text was not taken
  QPushButton* Button1 = nullptr;  // OK, the default button
  QPushButton* Button2 = nullptr;  // キャンセル

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void Button1Click();
  void Edit1Change();

  std::optional<Place> m_chosen;
};
