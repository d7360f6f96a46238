// Any bytes as the settings file: every read answers, and a file in another
// encoding than UTF-8 reads as empty and stays as it is. Otherwise one write
// changes only the line of its key (or adds that line, and its section's
// header when the section is new). Every other line stays byte for byte, every other key
// reads as before, and the written key reads back as written.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/IniFile.h"
#include "platform/ToolkitError.h"

namespace {

std::unique_ptr<QTemporaryDir> g_folder;

// What ReadString gives for a missing key: no value can hold a line break.
const QString kMissing = QStringLiteral("\n");

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "IniFileFuzz: %s\n", what);
  std::abort();
}

QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  Check(file.open(QIODevice::ReadOnly), "the settings file cannot be read back");
  return file.readAll();
}

// The file's lines, each with its own ending ("\n", "\r\n" or none at the end).
std::vector<QByteArray> Lines(const QByteArray& bytes) {
  std::vector<QByteArray> lines;
  for (qsizetype pos = 0; pos < bytes.size();) {
    const qsizetype newline = bytes.indexOf('\n', pos);
    const qsizetype next = newline < 0 ? bytes.size() : newline + 1;
    lines.push_back(bytes.mid(pos, next - pos));
    pos = next;
  }
  return lines;
}

QByteArray FirstLineEnding(const QByteArray& bytes) {
  const qsizetype newline = bytes.indexOf('\n');
  if (newline < 0) return "\r\n";
  return newline > 0 && bytes[newline - 1] == '\r' ? "\r\n" : "\n";
}

// Names and a value the file itself uses, so that reads and the write hit
// existing lines as well as missing ones. Read without any INI rules: odd
// names are the point.
void NamesFrom(const QByteArray& bytes, QStringList& sections, QStringList& keys, QStringList& values) {
  int sectionsTaken = 0, keysTaken = 0;
  for (const QByteArray& line : Lines(bytes)) {
    const qsizetype open = line.indexOf('[');
    const qsizetype close = open < 0 ? -1 : line.indexOf(']', open + 1);
    if (close > open && sectionsTaken < 2) {
      sections << QString::fromUtf8(line.mid(open + 1, close - open - 1));
      ++sectionsTaken;
    }
    const qsizetype eq = line.indexOf('=');
    if (eq >= 0 && keysTaken < 3) {
      keys << QString::fromUtf8(line.left(eq));
      if (keysTaken == 0) values << QString::fromUtf8(line.mid(eq + 1));
      ++keysTaken;
    }
  }
}

// Names match after trimming, ignoring ASCII case only.
bool SameName(const QString& a, const QString& b) {
  return a.trimmed().toUtf8().toLower() == b.trimmed().toUtf8().toLower();
}

bool HasLineBreak(const QString& text) {
  return text.contains('\n') || text.contains('\r') || text.contains(QChar(0));
}

struct Reading {
  QString section, key;
  QString text;
};

std::vector<Reading> ReadAll(const platform::IniFile& ini, const QStringList& sections, const QStringList& keys) {
  std::vector<Reading> readings;
  for (const QString& section : sections)
    for (const QString& key : keys) {
      const QString text = ini.ReadString(section, key, kMissing);
      const int withZero = ini.ReadInteger(section, key, 0);
      const int withOne = ini.ReadInteger(section, key, 1);
      Check(withZero == withOne || (withZero == 0 && withOne == 1),
            "ReadInteger gave a default that was not asked for");
      Check(text != kMissing || (withZero == 0 && withOne == 1), "a missing key read as an integer");
      Check(ini.ReadBool(section, key, false) == (withZero != 0), "ReadBool(false) disagrees with ReadInteger");
      Check(ini.ReadBool(section, key, true) == (withOne != 0), "ReadBool(true) disagrees with ReadInteger");
      using Kind = platform::IniFile::Bounded::Kind;
      const platform::IniFile::Bounded wide = ini.ReadBounded(section, key, INT64_MIN, INT64_MAX);
      Check((wide.kind == Kind::Absent) == (text == kMissing || text.isEmpty()),
            "ReadBounded took a value for none, or none for a value");
      Check(withZero != withOne || (wide.kind == Kind::Within && wide.value == withZero),
            "ReadBounded disagrees with ReadInteger");
      const platform::IniFile::Bounded narrow = ini.ReadBounded(section, key, -1, 1);
      Check(narrow.kind != Kind::Within || (narrow.value >= -1 && narrow.value <= 1), "ReadBounded passed its bounds");
      readings.push_back({section, key, text});
    }
  return readings;
}

std::uint32_t Fnv1a(const QByteArray& bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) hash = (hash ^ std::uint8_t(c)) * 16777619u;
  return hash;
}

// after is before with the inserted lines put in at some index. A last line
// without an ending gets one when the insertion comes after it: the file's,
// or CRLF after a lone CR, which would otherwise join the ending.
bool IsInsertion(std::vector<QByteArray> before, const std::vector<QByteArray>& after,
                 const std::vector<QByteArray>& inserted, const QByteArray& eol) {
  if (after.size() != before.size() + inserted.size()) return false;
  std::size_t i = 0;
  while (i < before.size() && before[i] == after[i]) ++i;
  if (i + 1 == before.size() && !before[i].endsWith('\n')) {
    const QByteArray ended = before[i] + (before[i].endsWith('\r') ? QByteArray("\r\n") : eol);
    if (after[i] == ended) before[i++] = ended;
  }
  for (std::size_t k = 0; k < inserted.size(); ++k)
    if (after[i + k] != inserted[k]) return false;
  for (std::size_t k = i; k < before.size(); ++k)
    if (after[k + inserted.size()] != before[k]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = std::make_unique<QTemporaryDir>();
  if (!g_folder->isValid()) {
    std::fprintf(stderr, "IniFileFuzz: no temporary folder: %s\n", qPrintable(g_folder->errorString()));
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray before(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString path = g_folder->filePath(QStringLiteral("tileviewer.INI"));
  {
    QFile file(path);
    Check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(before) == before.size(),
          "the input cannot be saved");
  }

  QStringList sections{"Form", "VIEW", "Servers", " New section "};
  QStringList keys{"confirm", "zoomlevel", "GsiHost", "NewKey"};
  QStringList values{"", "1", " padded value ", "-2147483648", "0x7FFFFFFF", "日本語"};
  NamesFrom(before, sections, keys, values);

  platform::IniFile ini(path);
  const std::vector<Reading> readings = ReadAll(ini, sections, keys);
  if (!ini.Problem().isEmpty()) {
    // A file in another encoding reads as empty and is never written.
    for (const Reading& r : readings) Check(r.text == kMissing, "a file that cannot be read gave a value");
    try {
      ini.WriteString(sections.front(), keys.front(), QStringLiteral("1"));
      Check(false, "a file that cannot be read was written");
    } catch (const platform::ToolkitError& error) {
      Check(error.Message() == ini.Problem(), "a refused write did not say why");
    }
    Check(ReadBytes(path) == before, "a file that cannot be read changed");
    return 0;
  }

  // The bytes pick the write, so that any key, value and way of writing
  // meets any file.
  const std::uint32_t pick = Fnv1a(before);
  const QString section = sections[int(pick % sections.size())];
  const QString key = keys[int((pick >> 8) % keys.size())];
  QString written;
  int writtenInteger = 0;
  bool asInteger = false;
  try {
    switch ((pick >> 16) % 3) {
      case 0: {
        const QString& value = values[int((pick >> 18) % values.size())];
        written = value.trimmed();
        ini.WriteString(section, key, value);
        break;
      }
      case 1:
        writtenInteger = static_cast<int>(pick);  // any int, modular since C++20
        written = QString::number(writtenInteger);
        asInteger = true;
        ini.WriteInteger(section, key, writtenInteger);
        break;
      default:
        written = (pick >> 18) & 1 ? "1" : "0";
        ini.WriteBool(section, key, (pick >> 18) & 1);
        break;
    }
  } catch (const platform::ToolkitError&) {
    // Only a name or value that could not be read back may be refused, and
    // a refused write leaves the file as it was.
    const QString name = key.trimmed();
    Check(name.isEmpty() || name.contains('=') || name.startsWith(';') || name.startsWith('[') ||
              section.contains(']') || HasLineBreak(section.trimmed()) || HasLineBreak(name) || HasLineBreak(written),
          "a write that could be read back was refused");
    Check(ReadBytes(path) == before, "a refused write changed the file");
    return 0;
  }

  const QByteArray after = ReadBytes(path);
  const std::vector<QByteArray> beforeLines = Lines(before);
  const std::vector<QByteArray> afterLines = Lines(after);
  const QByteArray eol = FirstLineEnding(before);
  const QByteArray keyLine = key.trimmed().toUtf8() + '=' + written.toUtf8() + eol;
  const QByteArray header = '[' + section.trimmed().toUtf8() + ']' + eol;

  bool existed = false;
  for (const Reading& r : readings)
    if (SameName(r.section, section) && SameName(r.key, key)) existed = r.text != kMissing;
  if (existed) {
    // One line changes at most, and keeps its key's part and its ending.
    Check(afterLines.size() == beforeLines.size(), "replacing a value changed the number of lines");
    int changed = 0;
    for (std::size_t i = 0; i < beforeLines.size(); ++i) {
      if (afterLines[i] == beforeLines[i]) continue;
      ++changed;
      const QByteArray& old = beforeLines[i];
      const QByteArray ending = old.endsWith("\r\n") ? "\r\n" : old.endsWith('\n') ? "\n" : "";
      Check(old.contains('=') && afterLines[i].startsWith(old.left(old.indexOf('=') + 1)),
            "a line other than the key's changed, or the key's line lost its key");
      Check(afterLines[i].endsWith(ending), "the replaced line lost its ending");
    }
    Check(changed <= 1, "replacing a value changed more than one line");
  } else {
    Check(IsInsertion(beforeLines, afterLines, {keyLine}, eol) ||
              IsInsertion(beforeLines, afterLines, {header, keyLine}, eol),
          "adding a key changed more than the added lines");
  }

  const platform::IniFile reread(path);
  Check(reread.ReadString(section, key, kMissing) == written, "the written key does not read back");
  Check(ini.ReadString(section, key, kMissing) == written, "the object does not read its own write");
  if (asInteger) Check(reread.ReadInteger(section, key, 0) == writtenInteger, "the written integer does not read back");
  for (const Reading& r : readings) {
    if (SameName(r.section, section) && SameName(r.key, key)) continue;
    Check(reread.ReadString(r.section, r.key, kMissing) == r.text, "writing one key changed another key's value");
  }
  return 0;
}
