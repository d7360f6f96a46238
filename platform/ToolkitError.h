#pragma once

#include <QString>
#include <stdexcept>

namespace platform {

// The one failure type of the program. Handlers let it escape; the
// application object shows its text and the program goes on.
class ToolkitError : public std::runtime_error {
 public:
  explicit ToolkitError(const QString& message)
      : std::runtime_error(message.toStdString()), m_message(message) {}

  const QString& Message() const { return m_message; }

 private:
  QString m_message;
};

}  // namespace platform
