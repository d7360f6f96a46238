#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// A Windows-style INI settings file. Reading never fails: whatever the file
// holds, a value that cannot be read yields the caller's default. Each write
// reaches the disk at once, through a temporary file and a rename, and leaves
// every other byte of the file as it was.
class IniFile {
 public:
  // Reads the file if it exists; a missing or unreadable file reads as empty.
  explicit IniFile(QString path);

  const QString& FileName() const { return m_path; }

  // Section and key names match without regard to ASCII case. Integers are
  // decimal, or hexadecimal after "0x", "0X" or "$"; anything that is no
  // 32-bit integer, an empty value or a missing key gives def.
  int ReadInteger(const QString& section, const QString& key, int def) const;
  // An integer; non-zero is true.
  bool ReadBool(const QString& section, const QString& key, bool def) const;
  // The value with surrounding blanks removed; def when the key is missing.
  QString ReadString(const QString& section, const QString& key, const QString& def) const;
  // Whether the file has a header of that section, with keys or none.
  bool HasSection(const QString& section) const;

  // Throws ToolkitError("<path> に書き込めません") when the file cannot be
  // written; the file on disk is then unchanged.
  void WriteInteger(const QString& section, const QString& key, int value);
  // Written as "1" or "0".
  void WriteBool(const QString& section, const QString& key, bool value);
  void WriteString(const QString& section, const QString& key, const QString& value);

 private:
  QString m_path;
  QByteArray m_content;  // the file's bytes as last read or written
};

}  // namespace platform
