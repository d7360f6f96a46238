#include "platform/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/ToolkitError.h"

// The file is handled as bytes, never decoded as a whole, so that whatever it
// holds is written back unchanged. Names and values are UTF-8; a file in
// another encoding is not read, and not written over, since a write would
// mix two encodings in one file.
//
// Layout rules for writes:
// - a replaced value keeps everything before it on its line (indentation, the
//   key's spelling, blanks around '=') and the line's own ending;
// - a new key goes right after the last key line of its section (or after
//   the section's header when it has none), so comments and blank lines that
//   end a section stay in front of the next section header;
// - a new section goes at the end of the file;
// - new line endings copy the file's first line ending; a file without any
//   gets "\r\n", the usual ending of this Windows-style format.

namespace platform {
namespace {

enum class LineKind { Other, Section, Key };

struct Line {
  qsizetype end = 0;   // one past the text, before the line ending
  qsizetype next = 0;  // start of the following line
  LineKind kind = LineKind::Other;
  qsizetype nameBegin = 0, nameEnd = 0;    // section or key name, trimmed
  qsizetype valueBegin = 0, valueEnd = 0;  // key value, trimmed
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void Trim(const QByteArray& data, qsizetype& begin, qsizetype& end) {
  while (begin < end && IsBlank(data[begin])) ++begin;
  while (end > begin && IsBlank(data[end - 1])) --end;
}

Line ParseLine(const QByteArray& data, qsizetype pos) {
  Line line;
  const qsizetype newline = data.indexOf('\n', pos);
  if (newline < 0) {
    line.end = line.next = data.size();
  } else {
    line.next = newline + 1;
    line.end = (newline > pos && data[newline - 1] == '\r') ? newline - 1 : newline;
  }
  qsizetype b = pos, e = line.end;
  Trim(data, b, e);
  if (e - b >= 2 && data[b] == '[' && data[e - 1] == ']') {
    line.kind = LineKind::Section;
    line.nameBegin = b + 1;
    line.nameEnd = e - 1;
    Trim(data, line.nameBegin, line.nameEnd);
  } else if (b < e && data[b] != ';') {
    // Searched within the line only: a file of many lines without '=' must
    // not cost a scan to its end per line.
    const void* found = std::memchr(data.constData() + b, '=', std::size_t(e - b));
    if (found) {
      const qsizetype eq = static_cast<const char*>(found) - data.constData();
      line.nameBegin = b;
      line.nameEnd = eq;
      Trim(data, line.nameBegin, line.nameEnd);
      line.valueBegin = eq + 1;
      line.valueEnd = e;
      Trim(data, line.valueBegin, line.valueEnd);
      if (line.nameEnd > line.nameBegin) line.kind = LineKind::Key;
    }
  }
  return line;
}

QByteArray NameBytes(const QString& name) { return name.trimmed().toUtf8(); }

// The first matching key of the first matching section, or, when the key is
// missing, the line a new key goes after: the section's last key line, or its
// header.
struct Lookup {
  std::optional<Line> key;
  std::optional<Line> insertAfter;  // empty when the section is missing too
};

QByteArray Lowered(const char* text, qsizetype size) {
  QByteArray lowered(text, size);
  for (char& c : lowered) c = AsciiLower(c);
  return lowered;
}
QByteArray Lowered(const QByteArray& name) { return Lowered(name.constData(), name.size()); }

}  // namespace

// Every section and key found in one pass over the file, so that a look-up
// costs the same however long the file is: reading a thousand sections is
// then a thousand look-ups, not a thousand scans of the whole file. Only the
// first section of a name counts, and in it the first key of a name, as a
// reader going down the file would find them. Names are lower-cased ASCII.
struct IniFile::Index {
  struct Section {
    Line header;
    std::optional<Line> lastKey;
    QHash<QByteArray, Line> keys;
  };
  QHash<QByteArray, Section> sections;

  explicit Index(const QByteArray& data) {
    Section* current = nullptr;  // null before the first header and in a repeated section
    for (qsizetype pos = 0; pos < data.size();) {
      const Line line = ParseLine(data, pos);
      pos = line.next;
      if (line.kind == LineKind::Section) {
        const QByteArray name = Lowered(data.constData() + line.nameBegin, line.nameEnd - line.nameBegin);
        if (sections.contains(name)) {
          current = nullptr;
        } else {
          current = &sections[name];
          current->header = line;
        }
      } else if (current && line.kind == LineKind::Key) {
        const QByteArray name = Lowered(data.constData() + line.nameBegin, line.nameEnd - line.nameBegin);
        if (!current->keys.contains(name)) current->keys.insert(name, line);
        current->lastKey = line;
      }
    }
  }

  Lookup Find(const QByteArray& section, const QByteArray& key) const {
    Lookup result;
    const auto found = sections.constFind(Lowered(section));
    if (found == sections.cend()) return result;
    const auto line = found->keys.constFind(Lowered(key));
    if (line != found->keys.cend()) result.key = *line;
    result.insertAfter = found->lastKey ? *found->lastKey : found->header;
    return result;
  }
};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text is a 32-bit pattern ("$FFFFFFFF" is -1); decimal text is
// read in 64 bits, without overflow: anything past them is no number.
std::optional<std::int64_t> ParseWide(QByteArrayView text) {
  const qsizetype n = text.size();
  qsizetype i = 0;
  if (n >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    i = 2;
  else if (n >= 1 && text[0] == '$')
    i = 1;
  if (i > 0) {
    if (i == n) return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (; i < n; ++i) {
      const int digit = HexDigit(text[i]);
      if (digit < 0) return std::nullopt;
      if (value == 0 && digit == 0) continue;  // leading zeros do not count
      if (++significant > 8) return std::nullopt;
      value = (value << 4) | std::uint32_t(digit);
    }
    return static_cast<std::int32_t>(value);  // modular since C++20
  }
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n) return std::nullopt;
  // The magnitude, up to 2^63 for a negative number and 2^63 - 1 otherwise.
  const std::uint64_t most = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const unsigned digit = unsigned(text[i] - '0');
    if (value > (most - digit) / 10) return std::nullopt;  // checked before it could wrap
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  return value == most ? INT64_MIN : -static_cast<std::int64_t>(value);
}

std::optional<int> ParseInteger(QByteArrayView text) {
  const auto value = ParseWide(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

QByteArray LineEnding(const QByteArray& data) {
  const qsizetype newline = data.indexOf('\n');
  if (newline < 0) return "\r\n";
  return (newline > 0 && data[newline - 1] == '\r') ? "\r\n" : "\n";
}

// The ending given to a last line that has none. After a lone '\r' only
// "\r\n" keeps that '\r' in the line's text; "\n" would make it part of the
// ending and change the value (or turn "[x]\r" into a header).
QByteArray EndingForLastLine(const QByteArray& data, const QByteArray& eol) {
  return data.endsWith('\r') ? QByteArray("\r\n") : eol;
}

bool HasLineBreak(const QByteArray& bytes) {
  return bytes.contains('\n') || bytes.contains('\r') || bytes.contains('\0');
}

// Why the file or folder may not be written, as an errno; 0 when it may.
// Root passes every permission check of the system, so for root a missing
// owner write bit is taken as the read-only mark it is meant to be.
int WhyNotWritable(const QFileInfo& info) {
  if (::access(QFile::encodeName(info.filePath()).constData(), W_OK) != 0) return errno;
  if (geteuid() == 0 && !info.permission(QFileDevice::WriteOwner)) return EACCES;
  return 0;
}

// The settings' own sentence, then the system's reason in brackets, as the
// other file failures end.
QString CannotWrite(const QString& path, int error) {
  return QStringLiteral("%1 に書き込めません (%2)")
      .arg(path, QString::fromStdString(std::error_code(error, std::generic_category()).message()));
}

bool StartsWith(const QByteArray& bytes, const char* mark, qsizetype size) {
  return bytes.startsWith(QByteArrayView(mark, size));
}

// Names and numbers are ASCII, so UTF-16 text without a byte-order mark has
// a NUL in nearly every other byte, and hardly any in the bytes between.
bool LooksLikeUtf16(const QByteArray& bytes) {
  qsizetype nulsAtEven = 0, nulsAtOdd = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') ++(i % 2 ? nulsAtOdd : nulsAtEven);
  const qsizetype pairs = bytes.size() / 2;
  const qsizetype many = std::max(nulsAtEven, nulsAtOdd), few = std::min(nulsAtEven, nulsAtOdd);
  return pairs >= 2 && many * 2 >= pairs && few * 8 <= many;
}

// UTF-32 puts every character in four bytes, and no character reaches past
// U+10FFFF, so the top byte of each (the last in LE, the first in BE) is
// always NUL, and for the ASCII and Japanese of a settings file the one
// beside it too; the byte at the other end is a NUL only for a NUL character.
bool LooksLikeUtf32(const QByteArray& bytes) {
  const qsizetype quads = bytes.size() / 4;
  if (quads < 2) return false;
  qsizetype nuls[4] = {0, 0, 0, 0};
  for (qsizetype i = 0; i < quads * 4; ++i)
    if (bytes[i] == '\0') ++nuls[i % 4];
  const auto looks = [&](int top, int next, int low) {
    return nuls[top] * 10 >= quads * 9 && nuls[next] * 2 >= quads && nuls[low] * 8 <= nuls[top];
  };
  return looks(3, 2, 0) || looks(0, 1, 3);
}

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool IsUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned lead = p[i];
    qsizetype length = 0;
    unsigned low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (length > n - i) return false;
    for (qsizetype k = 1; k < length; ++k) {
      const unsigned byte = p[i + k];
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

QString Decoded(QByteArrayView value) {
  // A value may begin with U+FEFF; QString::fromUtf8 would drop it as a mark.
  QStringDecoder decode(QStringConverter::Utf8,
                        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  return decode(value);
}

// Why bytes are no settings file of ours, or empty. A UTF-8 byte-order mark
// is taken as part of the first line, as it always was.
QString ProblemOf(const QByteArray& bytes, const QString& path) {
  QString why;
  if (StartsWith(bytes, "\x00\x00\xFE\xFF", 4) || StartsWith(bytes, "\xFF\xFE\x00\x00", 4) || LooksLikeUtf32(bytes))
    why = QStringLiteral("UTF-32 で保存されています");
  else if (StartsWith(bytes, "\xFE\xFF", 2) || StartsWith(bytes, "\xFF\xFE", 2) || LooksLikeUtf16(bytes))
    why = QStringLiteral("UTF-16 で保存されています");
  else if (!IsUtf8(bytes))
    why = QStringLiteral("UTF-8 として読めないバイトがあります");
  else
    return {};
  return QStringLiteral("設定ファイル %1 を読めません: %2。UTF-8 で保存し直してください").arg(path, why);
}

// The file a write replaces: a symbolic link is written through, so that
// settings kept elsewhere stay there.
QString Target(const QString& path) {
  QFileInfo info(path);
  for (int depth = 0; depth < 40 && info.isSymLink(); ++depth) info.setFile(info.symLinkTarget());
  return info.isSymLink() ? path : info.filePath();
}

}  // namespace

IniFile::IniFile(QString path, Writes writes) : m_path(std::move(path)), m_writes(writes) {
  QFile file(m_path);
  if (file.open(QIODevice::ReadOnly)) m_content = file.readAll();
  m_problem = ProblemOf(m_content, m_path);
  if (!m_problem.isEmpty()) m_content.clear();  // reads give their defaults
  m_onDisk = m_content;
  Reindex();
}

void IniFile::Reindex() { m_index = std::make_shared<const Index>(m_content); }

QString IniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
  const auto line = m_index->Find(NameBytes(section), NameBytes(key)).key;
  if (!line) return def;
  return Decoded(QByteArrayView(m_content.constData() + line->valueBegin, line->valueEnd - line->valueBegin));
}

bool IniFile::HasSection(const QString& section) const {
  // No key has an empty name, so the search only finds the section.
  return m_index->Find(NameBytes(section), QByteArray()).insertAfter.has_value();
}

int IniFile::ReadInteger(const QString& section, const QString& key, int def) const {
  const auto line = m_index->Find(NameBytes(section), NameBytes(key)).key;
  if (!line) return def;
  return ParseInteger(QByteArrayView(m_content.constData() + line->valueBegin, line->valueEnd - line->valueBegin))
      .value_or(def);
}

IniFile::Bounded IniFile::ReadBounded(const QString& section, const QString& key, std::int64_t least,
                                      std::int64_t most) const {
  Bounded read;
  const auto line = m_index->Find(NameBytes(section), NameBytes(key)).key;
  if (!line || line->valueEnd == line->valueBegin) return read;
  const QByteArrayView bytes(m_content.constData() + line->valueBegin, line->valueEnd - line->valueBegin);
  const auto value = ParseWide(bytes);
  if (value && *value >= least && *value <= most) {
    read.kind = Bounded::Kind::Within;
    read.value = *value;
  } else {
    read.kind = Bounded::Kind::Outside;
    read.text = Decoded(bytes);
  }
  return read;
}

bool IniFile::ReadBool(const QString& section, const QString& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteInteger(const QString& section, const QString& key, int value) {
  WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString& section, const QString& key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
  if (!m_problem.isEmpty()) throw ToolkitError(m_problem);
  const QString failure = QString("%1 に書き込めません").arg(m_path);
  const QByteArray sectionBytes = NameBytes(section);
  const QByteArray keyBytes = NameBytes(key);
  const QByteArray valueBytes = value.trimmed().toUtf8();
  // Names or values that could not be read back as written would corrupt
  // the file's structure. A key starting with ';' would write a comment, and
  // one starting with '[' a section header when its value ends with ']'.
  if (keyBytes.isEmpty() || keyBytes.contains('=') || keyBytes.startsWith(';') || keyBytes.startsWith('[') ||
      sectionBytes.contains(']') ||
      HasLineBreak(sectionBytes) || HasLineBreak(keyBytes) || HasLineBreak(valueBytes))
    throw ToolkitError(failure + QString(": [%1] %2 は設定に使えない名前か値です").arg(section, key));

  const Lookup found = m_index->Find(sectionBytes, keyBytes);
  const QByteArray eol = LineEnding(m_content);
  QByteArray updated;

  if (const auto& line = found.key) {
    // The value starts after '=' and the blanks that follow it.
    qsizetype valueStart = m_content.indexOf('=', line->nameEnd) + 1;
    while (valueStart < line->end && IsBlank(m_content.at(valueStart))) ++valueStart;
    updated = m_content.left(valueStart) + valueBytes + m_content.mid(line->end);
  } else if (found.insertAfter) {
    const Line& anchor = *found.insertAfter;
    updated = m_content.left(anchor.next);
    if (anchor.next == anchor.end) updated += EndingForLastLine(m_content, eol);  // the file's last line had no ending
    updated += keyBytes + '=' + valueBytes + eol;
    updated += m_content.mid(anchor.next);
  } else {
    updated = m_content;
    if (!updated.isEmpty() && !updated.endsWith('\n')) updated += EndingForLastLine(updated, eol);
    updated += '[' + sectionBytes + ']' + eol + keyBytes + '=' + valueBytes + eol;
  }

  if (m_writes == Writes::EachAtOnce) {
    Put(updated);
    m_onDisk = updated;
  } else {
    m_pending = true;
  }
  m_content = updated;
  Reindex();
}

void IniFile::Commit() {
  if (!m_problem.isEmpty()) throw ToolkitError(m_problem);
  if (!m_pending) return;
  m_pending = false;
  try {
    Put(m_content);
  } catch (...) {
    m_content = m_onDisk;
    Reindex();
    throw;
  }
  m_onDisk = m_content;
}

void IniFile::Put(const QByteArray& bytes) const {
  const QString target = Target(m_path);
  const QFileInfo info(target);
  if (info.isDir()) throw ToolkitError(CannotWrite(m_path, EISDIR));
  if (info.exists())
    if (const int error = WhyNotWritable(info)) throw ToolkitError(CannotWrite(m_path, error));
  if (const int error = WhyNotWritable(QFileInfo(info.absolutePath()))) throw ToolkitError(CannotWrite(m_path, error));
  AtomicFile::RemoveStaleTemporaries(target);  // left by a run that was killed while writing
  struct stat old {};
  const int mode = ::stat(QFile::encodeName(target).constData(), &old) == 0 ? int(old.st_mode & 07777) : -1;
  AtomicFile file(target);
  if (!file.Open(mode) || !file.Write(bytes.constData(), std::size_t(bytes.size())) || !file.Commit())
    throw ToolkitError(CannotWrite(m_path, file.ErrorNumber()));
}

QString OutOfBoundsMessage(const QString& section, const QString& key, const QString& text, std::int64_t least,
                           std::int64_t most, const QString& instead) {
  // A value of a thousand digits would make the box as wide.
  constexpr qsizetype kShown = 40;
  qsizetype cut = text.size() > kShown ? kShown : text.size();
  if (cut < text.size() && text.at(cut - 1).isHighSurrogate()) --cut;  // not half a character
  const QString shown = cut < text.size() ? text.left(cut) + QStringLiteral("…") : text;
  return QStringLiteral("設定 [%1] %2 の値「%3」は %4 から %5 までの整数ではありません。%6")
      .arg(section, key, shown, QString::number(least), QString::number(most), instead);
}

std::int64_t ReadBoundedInteger(const IniFile& settings, const QString& section, const QString& key, std::int64_t def,
                                std::int64_t least, std::int64_t most,
                                const std::function<void(const QString&)>& report) {
  const IniFile::Bounded read = settings.ReadBounded(section, key, least, most);
  switch (read.kind) {
    case IniFile::Bounded::Kind::Absent:
      return def;
    case IniFile::Bounded::Kind::Within:
      return read.value;
    case IniFile::Bounded::Kind::Outside:
      report(OutOfBoundsMessage(section, key, read.text, least, most,
                                QStringLiteral("既定の %1 を使います").arg(QString::number(def))));
      return def;
  }
  return def;
}

}  // namespace platform
