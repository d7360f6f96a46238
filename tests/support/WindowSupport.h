#pragma once

class TForm1;
class TForm2;

namespace support {

// Gives the window its terms dialog and shows it, answering "了解しました"
// if the dialog comes up; true when it did. Then serves the events the show
// left waiting, so messages held for the window's show have been told.
bool ShowAcceptingTerms(TForm1& form, TForm2& terms, int timeoutMs = 10000);

}  // namespace support
