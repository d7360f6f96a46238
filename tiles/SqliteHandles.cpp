/*
 * Turns an errno value into text through the standard generic category.
 */
#include "tiles/SqliteHandles.h"

#include <system_error>

namespace sqlite {

QString SystemReason(int error) { return QString::fromStdString(std::error_code(error, std::generic_category()).message()); }

}  // namespace sqlite
