/*
 * Shows a window while a timer armed beforehand clicks the button of its terms dialog.
 */
#include "tests/support/WindowSupport.h"

#include <QCoreApplication>
#include <QPushButton>

#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "tests/support/ViewerFixture.h"

namespace support {

bool ShowAcceptingTerms(TForm1& form, TForm2& terms, int timeoutMs) {
  form.SetTermsDialog(&terms);
  bool shown = false;
  // Armed before form.show(), since a modal dialog opened during the show would hold up the lines
  // after it.
  AnswerNextModal(
      [&](QWidget*) {
        shown = true;
        terms.Button1->click();
      },
      timeoutMs);
  form.show();
  QCoreApplication::processEvents();
  return shown;
}

}  // namespace support
