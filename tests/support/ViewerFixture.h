#pragma once

#include <QByteArray>
#include <QColor>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "platform/MessageDialogs.h"

class QWidget;

namespace support {

// Records message boxes instead of showing them; installed for its lifetime.
class MessageRecorder : public platform::MessageDialogs {
 public:
  enum class Kind { Error, Information, Failure, Question, FileChoice };
  struct Entry {
    Kind kind;
    QString text;
  };

  MessageRecorder();
  ~MessageRecorder() override;

  void Error(const QString& text) override { Add(Kind::Error, text); }
  void Information(const QString& text) override { Add(Kind::Information, text); }
  void EscapedFailure(const QString& text) override { Add(Kind::Failure, text); }
  // Answered with questionAnswer.
  bool Question(const QString& text) override {
    Add(Kind::Question, text);
    return questionAnswer;
  }
  // Answered with fileAnswer; recorded with the caption.
  QString SaveFileName(const QString& caption, const QString&, const QString&) override {
    Add(Kind::FileChoice, caption);
    return fileAnswer;
  }
  QString OpenFileName(const QString& caption, const QString&, const QString&) override {
    Add(Kind::FileChoice, caption);
    return fileAnswer;
  }

  QStringList Texts() const;
  std::vector<Entry> entries;
  bool questionAnswer = false;
  QString fileAnswer;
  // Runs when a message arrives, as the box would be up: tests look at the state then.
  std::function<void(const Entry&)> onMessage;

 private:
  void Add(Kind kind, const QString& text);
};

// Runs action on the next modal dialog that comes up; gives up after timeoutMs.
void AnswerNextModal(std::function<void(QWidget*)> action, int timeoutMs = 10000);

// Serves events until predicate holds or timeoutMs pass; returns the predicate.
bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 20000);

// Serves the events waiting now: what was queued for the next pass of the loop.
void ServeEventsOnce();

// Serves events until no tile is on its way to the window, then once more,
// so the repaint that follows the last tile (and its notices) is done.
// A template, so that suites without the window need not link it.
template <class Window>
bool WaitForTiles(Window& form, int timeoutMs = 20000) {
  const bool settled = WaitFor([&] { return form.TilesOnTheirWay() == 0; }, timeoutMs);
  ServeEventsOnce();
  return settled;
}

// The program run as a user runs it from a shell without a display (or with
// Qt's offscreen one), in workingFolder when one is given; exitCode -1
// when it did not end normally within a minute.
struct ProgramRun {
  int exitCode = -1;
  QString out, err;
};
ProgramRun RunProgram(const QString& program, const QStringList& arguments, const QString& workingFolder = {},
                      bool withDisplay = false);
// The end of a process already started, killed when it has not ended within timeoutMs (exitCode -1 then).
ProgramRun WaitForProgram(QProcess& process, int timeoutMs);

// Files under root, in any folder, whose names mark them as a transfer's
// temporary file.
QStringList TemporaryFilesUnder(const QString& root);

// A plain-coloured 256 x 256 PNG with texture in its bottom 16 rows, so the
// file is well over 1000 bytes; makes the directories on its way.
void WriteTile(const QString& path, QRgb fill);
// A 24-bit PNG of the given colour everywhere (elevation tiles).
void WriteSolidTile(const QString& path, QRgb fill, bool texture = true);
// PNG bytes the decoder accepts, of well over 1000 bytes, padded after the
// picture's end (where no decoder reads) to size. The padding differs at every
// position, so a lost or repeated piece of a transfer shows.
QByteArray PaddedPngTile(qsizetype size = 0);
// data compressed as a gzip member, as a server that compresses sends it.
QByteArray Gzip(const QByteArray& data);
// data as one HTTP/1.1 chunk, then the last chunk.
QByteArray Chunked(const QByteArray& data);
// A colour told apart from the neighbours' for each tile position.
QRgb TileColour(int column, int row);
// Caches the 3 x 3 tiles around (column, row) of one layer directory, in TileColour.
void CacheViewTiles(const QString& mapRoot, const QString& subDir, int zoom, int column, int row);

// A working folder of its own for a test: the current directory while the
// object lives, with the settings file path beside it.
class WorkingFolder {
 public:
  WorkingFolder();
  ~WorkingFolder();
  QString Path(const QString& name = QString()) const;
  QString SettingsPath() const { return Path(QStringLiteral("tileviewer.INI")); }
  QString MapRoot() const { return QStringLiteral("./Maps"); }
  // Writes the settings file; with no servers given the hosts point at a
  // closed port, so nothing uncached can load.
  void WriteSettings(const QString& text) const;
  QString ReadSettings() const;

 private:
  QTemporaryDir m_dir;
  QString m_previous;
};

// Servers section whose hosts refuse every connection.
QString UnreachableServers();

}  // namespace support
