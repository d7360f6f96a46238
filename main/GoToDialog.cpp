/*
 * Runs one modal question and turns the typed text into a Place. Ask fills the edit and blocks in
 * exec; showEvent leads to FormShow, which clears the previous answer. OK goes through ParsePlace:
 * a failure puts its message in Label2 and keeps the dialog open, a success fills m_chosen and
 * closes it. Ask then reads that answer through Chosen.
 */
#include "main/GoToDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/Controls.h"
#include "platform/Guarded.h"

GoToDialog::GoToDialog(QWidget* parent) : QDialog(parent) {
  platform::SetUpFixedDialog(this, QStringLiteral("場所へ移動"), QSize(320, 120));

  Label1 = new QLabel(QStringLiteral("緯度, 経度（例 35.681236, 139.767125）またはタイル z/x/y（例 12/3638/1612）"), this);
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Edit1 = new QLineEdit(this);
  Label2 = new QLabel(this);
  Label2->setTextFormat(Qt::PlainText);
  Label2->setWordWrap(true);
  QPalette warning = Label2->palette();
  warning.setColor(QPalette::WindowText, Qt::red);
  Label2->setPalette(warning);
  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button2 = new QPushButton(QStringLiteral("キャンセル"), this);
  // Return in the line edit goes to the default button.
  Button1->setDefault(true);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(Edit1);
  layout->addWidget(Label2);
  layout->addLayout(buttons);
  // Undo the designed fixed size: the layout sizes the dialog to its texts.
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // A wrapped label has no fixed width of its own, so this gives the layout a width to break the
  // hint text at.
  Label1->setMinimumWidth(300);
  // The dialog follows the layout's size hint from here on, so it can grow when an error text
  // appears in Label2; the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(Button1, &QPushButton::clicked, this, platform::Handler(this, &GoToDialog::Button1Click));
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  // textEdited comes only from the user's typing, so the setText in Ask does not raise it.
  connect(Edit1, &QLineEdit::textEdited, this, platform::Handler(this, &GoToDialog::Edit1Change));
}

void GoToDialog::FormShow() {
  // Each showing asks afresh; the last text stays, ready to be typed over.
  m_chosen.reset();
  Label2->clear();
  Edit1->selectAll();
  Edit1->setFocus();
}

void GoToDialog::Button1Click() {
  QString error;
  std::optional<Place> place = ParsePlace(Edit1->text(), &error);
  if (!place) {
    Label2->setText(error);
    Edit1->setFocus();
    Edit1->selectAll();
    return;
  }
  // Stored before accept, because Ask reads it as soon as exec returns.
  m_chosen = std::move(place);
  accept();
}

// A message about the text before the edit no longer applies.
void GoToDialog::Edit1Change() { Label2->clear(); }

void GoToDialog::showEvent(QShowEvent* event) {
  // A spontaneous show comes from the window system, as when a minimised window is restored; it
  // must not wipe the message or the selection.
  if (!event->spontaneous()) platform::Guarded([this] { FormShow(); });
  QDialog::showEvent(event);
}

std::optional<Place> GoToDialog::Ask(QWidget* parent, const QString& start) {
  GoToDialog dialog(parent);
  dialog.Edit1->setText(start);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Chosen();
}
