#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A Windows-style INI settings file in UTF-8. Reading never fails: whatever
// the file holds, a value that cannot be read yields the caller's default.
// Each write reaches the disk at once, or, for an IniFile made with
// Writes::Together, all writes reach it at Commit; either way as one new copy
// of the file, through a temporary file, a sync and a rename, so that a crash
// leaves the old file or the new one. Every other byte stays as it was.
class IniFile {
 public:
  enum class Writes { EachAtOnce, Together };

  // Reads the file if it exists; a missing or unreadable file reads as empty.
  explicit IniFile(QString path, Writes writes = Writes::EachAtOnce);

  const QString& FileName() const { return m_path; }
  // Why the file cannot be read, such as its being saved in UTF-16; empty
  // when it can. Reads then give their defaults, and every write and Commit
  // throws this text and leaves the file alone.
  const QString& Problem() const { return m_problem; }

  // Section and key names match without regard to ASCII case. Integers are
  // decimal, or hexadecimal after "0x", "0X" or "$"; anything that is no
  // 32-bit integer, an empty value or a missing key gives def.
  int ReadInteger(const QString& section, const QString& key, int def) const;
  // A whole number from least to most, read as ReadInteger reads it except
  // that decimal text is read in 64 bits, so that a number too large for
  // its setting is still told as a number.
  struct Bounded {
    enum class Kind { Absent, Within, Outside };
    Kind kind = Kind::Absent;  // Absent: a missing key or an empty value
    std::int64_t value = 0;    // when Within
    QString text;              // the value as written, when Outside
  };
  Bounded ReadBounded(const QString& section, const QString& key, std::int64_t least, std::int64_t most) const;
  // An integer; non-zero is true.
  bool ReadBool(const QString& section, const QString& key, bool def) const;
  // The value with surrounding blanks removed; def when the key is missing.
  QString ReadString(const QString& section, const QString& key, const QString& def) const;
  // Whether the file has a header of that section, with keys or none.
  bool HasSection(const QString& section) const;

  // Throws ToolkitError("<path> に書き込めません (<the system's reason>)"),
  // as in "(No space left on device)", when the file cannot be written; the
  // file on disk is then unchanged.
  void WriteInteger(const QString& section, const QString& key, int value);
  // Written as "1" or "0".
  void WriteBool(const QString& section, const QString& key, bool value);
  void WriteString(const QString& section, const QString& key, const QString& value);

  // With Writes::Together, puts every write since the last Commit on disk at
  // once. Throws as a write does; the file and this object are then as they
  // were before those writes. Writes never committed are dropped.
  void Commit();

 private:
  void Put(const QByteArray& bytes) const;

  QString m_path;
  QString m_problem;
  Writes m_writes;
  bool m_pending = false;  // writes made since the last Commit
  QByteArray m_content;    // the file's bytes with this object's writes
  QByteArray m_onDisk;     // the file's bytes as last read or written
  // Where each section and key of m_content lies; made again at each change.
  struct Index;
  std::shared_ptr<const Index> m_index;
  void Reindex();
};

// What start-up says of a value out of its bounds or no integer, the same
// for every setting: "設定 [section] key の値「text」は least から most までの
// 整数ではありません。" and then instead, what is used in its place.
QString OutOfBoundsMessage(const QString& section, const QString& key, const QString& text, std::int64_t least,
                           std::int64_t most, const QString& instead);

// A setting with a default: def when the key is missing or its value empty,
// the value when it lies in least..most; otherwise def, said through report
// with OutOfBoundsMessage.
std::int64_t ReadBoundedInteger(const IniFile& settings, const QString& section, const QString& key, std::int64_t def,
                                std::int64_t least, std::int64_t most,
                                const std::function<void(const QString&)>& report);

}  // namespace platform
