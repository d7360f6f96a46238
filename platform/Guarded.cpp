#include "platform/Guarded.h"

#include <QString>
#include <stdexcept>

#include "platform/MessageDialogs.h"
#include "platform/ToolkitError.h"

namespace platform {

void ReportEscapedFailure(std::exception_ptr failure) {
  QString text;
  try {
    std::rethrow_exception(failure);
  } catch (const ToolkitError& error) {
    text = error.Message();
  } catch (const std::exception& error) {
    text = QString::fromLocal8Bit(error.what());
  } catch (...) {
    // Not one of ours: shown with an empty text, but shown.
  }
  try {
    Messages().EscapedFailure(text);
  } catch (...) {
    // A failing message box must not take the program down with it.
  }
}

}  // namespace platform
