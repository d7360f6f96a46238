/*
 * Runs platform::IniFile on real files in a temporary directory that each test gets afresh. The
 * usual path is to put exact bytes on disk, construct an IniFile on them, read or write through
 * it, and compare the results and the whole file byte for byte. Writes are tried in both modes: at
 * once with each call, or gathered in memory until Commit. The fault tests also share a
 * process-wide hook and the globals it reads, which must be set before the write they are meant to
 * hit.
 */
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/ToolkitError.h"

namespace {

using platform::IniFile;

// Replaces the file's whole content; the length comes from the array, so NUL bytes are written
// too. A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
// recorded.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// The marker keeps a file that cannot be opened apart from an empty one, and lets before-and-after
// comparisons work for paths that hold no file.
QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// GoogleTest constructs a new fixture for every test, so each has its own directory, removed with
// everything in it when the fixture is destroyed. File names can therefore repeat between tests.
class IniFileTest : public ::testing::Test {
 protected:
  // Joins the name to the directory without creating anything.
  QString PathOf(const QString& name) const { return m_dir.filePath(name); }
  QTemporaryDir m_dir;
};

// One file holds every reading case, so lookups also prove that neighbouring
// lines, junk and later sections do not disturb each other.
const QByteArray kReadFile =
    "; a comment with Dec=99\n"
    "junk line without equals\n"
    "=no key\n"
    "[Form]\n"
    "Dec=42\n"
    "Neg=-17\n"
    "Plus=+8\n"
    "Hex=0x0C\n"
    "HexUpper=0X1f\n"
    "Dollar=$FF\n"
    "AllOnes=$FFFFFFFF\n"
    "HexZeros=0x0000000001\n"
    "HexLong=0x1FFFFFFFF\n"
    "HexOnly=0x\n"
    "NegHex=-0x10\n"
    "Junk=12ab\n"
    "Inner=1 2\n"
    "Empty=\n"
    "Blank=   \n"
    "Sign=-\n"
    "TooBig=2147483648\n"
    "TooSmall=-2147483649\n"
    "Huge=99999999999999999999999\n"
    "Largest=2147483647\n"
    "Smallest=-2147483648\n"
    "  Spaced  =   77   \n"
    "MixedCase=5\n"
    ";Commented=5\n"
    "Dup=1\n"
    "Dup=2\n"
    "InitMax=5\n"
    "Flag0=0\n"
    "FlagText=yes\n"
    "Text=  hello world  \n"
    "  [ View ]  \r\n"
    "CurrentCol=28\r\n"
    "Dup=3\r\n"
    "[form]\n"
    "Later=9\n";

// The default of -1000 stands nowhere in the file, so getting it back proves the lookup fell
// through instead of parsing some number.
struct ReadCase {
  const char* section;
  const char* key;
  int expected;  // with default -1000
  const char* guards;
};

// Hex values are limited by significant digits, not by length: 0x0000000001 has ten digits but
// counts as one, while 0x1FFFFFFFF counts as nine and is refused. Later exists only under the
// second header, [form], which matches Form without regard to case but comes too late, so the
// default is returned.
const ReadCase kReadCases[] = {
    {"Form", "Dec", 42, "plain decimal"},
    {"Form", "Neg", -17, "negative decimal"},
    {"Form", "Plus", 8, "explicit plus sign"},
    {"Form", "Hex", 12, "0x prefix: a zoom level written as 0x0C"},
    {"Form", "HexUpper", 31, "0X prefix, lower-case digits"},
    {"Form", "Dollar", 255, "$ prefix"},
    {"Form", "AllOnes", -1, "hex is a 32-bit pattern"},
    {"Form", "HexZeros", 1, "leading zeros do not count toward 8 digits"},
    {"Form", "HexLong", -1000, "9 significant hex digits are no integer"},
    {"Form", "HexOnly", -1000, "prefix without digits"},
    {"Form", "NegHex", -1000, "no sign before a hex prefix"},
    {"Form", "Junk", -1000, "trailing junk"},
    {"Form", "Inner", -1000, "blank inside the number"},
    {"Form", "Empty", -1000, "empty value"},
    {"Form", "Blank", -1000, "value of blanks only"},
    {"Form", "Sign", -1000, "sign without digits"},
    {"Form", "TooBig", -1000, "2^31 is out of range"},
    {"Form", "TooSmall", -1000, "-2^31-1 is out of range"},
    {"Form", "Huge", -1000, "many digits do not overflow"},
    {"Form", "Largest", INT_MAX, "upper bound"},
    {"Form", "Smallest", INT_MIN, "lower bound"},
    {"Form", "Spaced", 77, "blanks around key and value"},
    {"FORM", "MIXEDCASE", 5, "names match without regard to case"},
    {"Form", "Commented", -1000, "a comment is no key"},
    {"Form", "Dup", 1, "first matching key wins"},
    {"Form", "Missing", -1000, "missing key"},
    {"Nowhere", "Dec", -1000, "missing section"},
    {"Form", "Later", -1000, "first matching section wins"},
    {"View", "CurrentCol", 28, "CRLF lines, blanks around the section header"},
    {"View", "Dup", 3, "keys belong to their own section"},
};

// One object answers every lookup in the table, so no answer may depend on the lookup before it.
TEST_F(IniFileTest, ReadsIntegersByTheTable) {
  const QString path = PathOf("read.ini");
  WriteBytes(path, kReadFile);
  const IniFile ini(path);
  for (const ReadCase& c : kReadCases)
    EXPECT_EQ(ini.ReadInteger(c.section, c.key, -1000), c.expected) << c.section << "/" << c.key << ": " << c.guards;
}

// Bounded numbers: decimal text in 64 bits without overflow, the rest of the
// grammar as ReadInteger has it, and the bounds inclusive.
TEST_F(IniFileTest, ReadsBoundedNumbersWithoutOverflow) {
  using Kind = IniFile::Bounded::Kind;
  // What is checked depends on kind: value counts for Within, the text as written for Outside, and
  // Absent has neither. The zeros in the other rows are fillers.
  struct BoundedCase {
    const char* text;  // nullptr: no such key
    std::int64_t least, most;
    Kind kind;
    std::int64_t value;
    const char* guards;
  };
  // The full 64-bit range is used where the text itself is on trial, since then nothing but the
  // grammar or an overflow can make the result Outside. $FFFFFFFF is read as -1 and not
  // 4294967295, which the range of -1 to -1 pins down.
  const BoundedCase cases[] = {
      {"5", 1, 64, Kind::Within, 5, "plain"},
      {"+5", 1, 64, Kind::Within, 5, "a plus sign"},
      {"0x10", 1, 64, Kind::Within, 16, "hexadecimal"},
      {"$FFFFFFFF", -1, -1, Kind::Within, -1, "hexadecimal is a 32-bit pattern, as ReadInteger has it"},
      {"0", 0, 0, Kind::Within, 0, "both bounds belong to the range"},
      {"-5", 1, 600, Kind::Outside, 0, "below the least"},
      {"99999999999999", 1, 64, Kind::Outside, 0, "past the most and past 32 bits"},
      {"99999999999999", INT64_MIN, INT64_MAX, Kind::Within, 99999999999999, "a number past 32 bits is a number"},
      {"9223372036854775807", INT64_MIN, INT64_MAX, Kind::Within, INT64_MAX, "the largest"},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, Kind::Within, INT64_MIN, "the smallest"},
      {"9223372036854775808", INT64_MIN, INT64_MAX, Kind::Outside, 0, "one past the largest"},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, Kind::Outside, 0, "one below the smallest"},
      {"999999999999999999999999999999999999999999", INT64_MIN, INT64_MAX, Kind::Outside, 0, "many digits"},
      {"1e9", INT64_MIN, INT64_MAX, Kind::Outside, 0, "no exponents"},
      {"12abc", INT64_MIN, INT64_MAX, Kind::Outside, 0, "trailing junk"},
      {"-", INT64_MIN, INT64_MAX, Kind::Outside, 0, "a sign alone"},
      {"", 1, 64, Kind::Absent, 0, "an empty value"},
      {"   ", 1, 64, Kind::Absent, 0, "blanks only"},
      {nullptr, 1, 64, Kind::Absent, 0, "no such key"},
  };
  QByteArray file = "[Form]\n";
  // Each case gets a key from its index, K0 to K17, so one file serves them all. The last case has
  // no text and gets no line, which makes K18 the missing key.
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].text) file += "K" + QByteArray::number(qulonglong(i)) + "=" + cases[i].text + "\n";
  const QString path = PathOf("bounded.ini");
  WriteBytes(path, file);
  const IniFile ini(path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const BoundedCase& c = cases[i];
    const IniFile::Bounded read = ini.ReadBounded("Form", "K" + QString::number(i), c.least, c.most);
    EXPECT_EQ(read.kind, c.kind) << c.guards;
    if (c.kind == Kind::Within) {
      EXPECT_EQ(read.value, c.value) << c.guards;
    } else if (c.kind == Kind::Outside) {
      // The rejected text comes back unchanged, so that a caller can quote it in a message.
      EXPECT_EQ(read.text, QString::fromLatin1(c.text)) << c.guards;
    }
  }
}

// ReadBoundedInteger falls back to the default of 8 both for a missing key and for a bad value,
// but reports the bad value alone. Four reads therefore leave two messages.
TEST_F(IniFileTest, ABoundedNumberIsSaidInOneFormAndALongOneCut) {
  const QString path = PathOf("said.ini");
  // A thousand digits, to show that a message does not grow with the value: forty are quoted,
  // followed by an ellipsis.
  const QByteArray digits(1000, '9');
  WriteBytes(path, "[Servers]\nMaxRequests=99999999999999\nLong=" + digits + "\nGood=9\n");
  const IniFile ini(path);
  QStringList said;
  const auto report = [&](const QString& message) { said << message; };
  EXPECT_EQ(platform::ReadBoundedInteger(ini, "Servers", "MaxRequests", 8, 1, 64, report), 8);
  EXPECT_EQ(platform::ReadBoundedInteger(ini, "Servers", "Long", 8, 1, 64, report), 8);
  EXPECT_EQ(platform::ReadBoundedInteger(ini, "Servers", "Good", 8, 1, 64, report), 9);
  EXPECT_EQ(platform::ReadBoundedInteger(ini, "Servers", "Missing", 8, 1, 64, report), 8);
  // This has to be an ASSERT, because the lines below index into the list.
  ASSERT_EQ(said.size(), 2) << said.join("; ").toStdString();
  EXPECT_EQ(said[0], QStringLiteral("設定 [Servers] MaxRequests の値「99999999999999」は 1 から 64 までの整数ではありません。"
                                    "既定の 8 を使います"));
  EXPECT_EQ(said[1], QStringLiteral("設定 [Servers] Long の値「%1…」は 1 から 64 までの整数ではありません。既定の 8 を使います")
                         .arg(QString(40, u'9')));
}

// FlagText is read with both defaults, since a single read could not tell the returned default
// from a fixed answer. Empty differs by type: ReadInteger treats an empty value as no number and
// gives the default, while ReadString returns the empty text.
TEST_F(IniFileTest, ReadsBooleansAndStrings) {
  const QString path = PathOf("read.ini");
  WriteBytes(path, kReadFile);
  const IniFile ini(path);
  EXPECT_TRUE(ini.ReadBool("Form", "InitMax", false));    // any non-zero is true
  EXPECT_FALSE(ini.ReadBool("Form", "Flag0", true));
  EXPECT_FALSE(ini.ReadBool("Form", "FlagText", false));  // no integer: the default
  EXPECT_TRUE(ini.ReadBool("Form", "FlagText", true));
  EXPECT_TRUE(ini.ReadBool("Form", "Missing", true));
  EXPECT_EQ(ini.ReadString("Form", "Text", "x"), "hello world");
  EXPECT_EQ(ini.ReadString("Form", "Empty", "x"), "");  // present but empty is not missing
  EXPECT_EQ(ini.ReadString("Form", "Missing", "x"), "x");
}

TEST_F(IniFileTest, MissingOrUnreadableFileReadsAsEmpty) {
  const IniFile missing(PathOf("none.ini"));
  EXPECT_EQ(missing.ReadInteger("Form", "Top", 53), 53);
  // A directory exists but cannot be read as a file. Constructing on it raises nothing and reads
  // give defaults; the error comes with a write.
  const IniFile directory(m_dir.path());
  EXPECT_EQ(directory.ReadInteger("Form", "Top", 53), 53);
}

// One edit and the complete file expected after it. Comparing everything, not just the edited
// value, is what shows that comments, spacing and line endings elsewhere stay as they were.
struct WriteCase {
  QByteArray before;
  std::function<void(IniFile&)> write;
  QByteArray after;
  const char* guards;
};

TEST_F(IniFileTest, WritesChangeOnlyTheirOwnBytes) {
  // The lone CR cases look odd but follow from how a line is ended. After "A=1\r" a bare LF would
  // join the CR into a CRLF and the value would lose it, so a full CRLF is added, giving "\r\r\n",
  // though the new line itself ends in LF like the rest of the file. In the same way "[View]\r"
  // would turn into a header. The NUL case passes its length, because a conversion from the
  // literal alone would stop at the NUL.
  const WriteCase cases[] = {
      {"; head\r\n\r\n[Other]\r\nX = 1\r\n[Form]\r\n  top =  5  \r\nLeft=1\r\n\r\n", [](IniFile& i) { i.WriteInteger("Form", "Top", 7); },
       "; head\r\n\r\n[Other]\r\nX = 1\r\n[Form]\r\n  top =  7\r\nLeft=1\r\n\r\n",
       "replacing keeps the key's spelling, indentation and every other line"},
      {"[Form]\r\nA=1\nB=2\r\n", [](IniFile& i) { i.WriteInteger("Form", "A", 5); }, "[Form]\r\nA=5\nB=2\r\n",
       "a replaced line keeps its own line ending"},
      {"[Form]\nA=\n", [](IniFile& i) { i.WriteInteger("Form", "A", 5); }, "[Form]\nA=5\n", "empty value replaced"},
      {"[Form]\nA=1", [](IniFile& i) { i.WriteInteger("Form", "A", 22); }, "[Form]\nA=22",
       "a last line without ending stays without"},
      {"[Form]\nA=1\n\n; view follows\n[View]\nB=2\n", [](IniFile& i) { i.WriteInteger("Form", "C", 3); },
       "[Form]\nA=1\nC=3\n\n; view follows\n[View]\nB=2\n",
       "new key after the section's last key, before its trailing blank and comment lines"},
      {"[Form]\n; nothing yet\n[View]\n", [](IniFile& i) { i.WriteInteger("Form", "C", 3); },
       "[Form]\nC=3\n; nothing yet\n[View]\n", "section without keys: right after its header"},
      {"[Form]\nA=1", [](IniFile& i) { i.WriteInteger("Form", "C", 3); }, "[Form]\nA=1\nC=3\n",
       "appending after a last line without ending ends that line first"},
      {"[Form]\nA=1\r", [](IniFile& i) { i.WriteInteger("Form", "C", 3); }, "[Form]\nA=1\r\r\nC=3\n",
       "a lone CR ending the last line stays in its value"},
      {"[Form]\nA=1\n[View]\r", [](IniFile& i) { i.WriteInteger("Other", "C", 3); },
       "[Form]\nA=1\n[View]\r\r\n[Other]\nC=3\n", "a last line with a lone CR does not become a header"},
      {"[Other]\r\nX=1\r\n", [](IniFile& i) { i.WriteInteger("Form", "C", 3); }, "[Other]\r\nX=1\r\n[Form]\r\nC=3\r\n",
       "new section at the end, in the file's CRLF"},
      {"[Other]\nX=1\n", [](IniFile& i) { i.WriteInteger("Form", "C", -3); }, "[Other]\nX=1\n[Form]\nC=-3\n",
       "new lines follow a LF file"},
      {"; only a comment", [](IniFile& i) { i.WriteInteger("Form", "C", 3); }, "; only a comment\r\n[Form]\r\nC=3\r\n",
       "a file without any line ending gets CRLF"},
      {"", [](IniFile& i) { i.WriteBool("Form", "InitMax", true); }, "[Form]\r\nInitMax=1\r\n", "empty file"},
      {"[FORM]\ntop=1\n", [](IniFile& i) { i.WriteInteger("Form", "Top", 2); }, "[FORM]\ntop=2\n",
       "section and key matched without regard to case"},
      {"[Form]\nA=1\n[Form]\nA=2\n", [](IniFile& i) { i.WriteInteger("Form", "A", 9); }, "[Form]\nA=9\n[Form]\nA=2\n",
       "the first section is the one written, as it is the one read"},
      {QByteArray("x\x00 junk\n[Form]\nA=1\n\xc3\xa9\n", 21), [](IniFile& i) { i.WriteBool("Form", "A", false); },
       QByteArray("x\x00 junk\n[Form]\nA=0\n\xc3\xa9\n", 21), "a NUL and non-ASCII UTF-8 pass through untouched"},
      {"\xef\xbb\xbf; head\n[Form]\nA=1\n", [](IniFile& i) { i.WriteInteger("Form", "A", 5); },
       "\xef\xbb\xbf; head\n[Form]\nA=5\n", "a UTF-8 byte-order mark is kept and is no reason to refuse"},
  };
  // The same path is used again each round; WriteBytes truncates it and a new IniFile starts from
  // the new bytes.
  for (const WriteCase& c : cases) {
    const QString path = PathOf("write.ini");
    WriteBytes(path, c.before);
    IniFile ini(path);
    // Without a mode argument a write reaches the disk before the call returns, so no Commit is
    // needed ahead of the comparison.
    c.write(ini);
    EXPECT_EQ(ReadBytes(path), c.after) << c.guards;
  }
}

// Writing to a path without a file creates it, with CRLF endings as for an empty file. The last
// check uses a new object, so its answer has to come from the disk and not from the writer's
// memory.
TEST_F(IniFileTest, WriteCreatesTheFileAndReadsBack) {
  const QString path = PathOf("new.ini");
  {
    IniFile ini(path);
    ini.WriteInteger("Form", "confirm", 1);
    EXPECT_EQ(ini.ReadInteger("Form", "confirm", 0), 1);  // the object sees its own write
  }
  EXPECT_EQ(ReadBytes(path), "[Form]\r\nconfirm=1\r\n");
  EXPECT_EQ(IniFile(path).ReadInteger("Form", "confirm", 0), 1);
}

// Keys appear in the order they were first written, and a section is added when its first key
// arrives. The object is still alive when the bytes are compared, so nothing may be left for its
// destructor to write.
TEST_F(IniFileTest, FirstCloseWritesTheExpectedFile) {
  const QString path = PathOf("viewer.INI");
  IniFile ini(path);
  ini.WriteInteger("Form", "confirm", 1);  // written when the terms are accepted
  ini.WriteInteger("Form", "Top", 53);
  ini.WriteInteger("Form", "Left", 230);
  ini.WriteInteger("Form", "Width", 783);
  ini.WriteInteger("Form", "Height", 703);
  ini.WriteBool("Form", "InitMax", false);
  ini.WriteInteger("View", "CurrentCol", 28);
  ini.WriteInteger("View", "CurrentRow", 12);
  ini.WriteInteger("View", "ZoomLevel", 5);
  EXPECT_EQ(ReadBytes(path),
            "[Form]\r\nconfirm=1\r\nTop=53\r\nLeft=230\r\nWidth=783\r\nHeight=703\r\nInitMax=0\r\n"
            "[View]\r\nCurrentCol=28\r\nCurrentRow=12\r\nZoomLevel=5\r\n");
}

// Runs under root too: root passes the system's permission checks, so the
// file must refuse on its permission bits alone.
TEST_F(IniFileTest, FailedWriteRaisesAndChangesNothing) {
  const QByteArray before = "[Form]\nTop=1\n";
  // The lambdas run in the loop and not while the table is built, so each obstacle is set up just
  // before its own attempt.
  struct Failure {
    QString path;
    std::function<void()> prepare;
    const char* guards;
    QString said;  // after "<path> に書き込めません"
  };
  const QString lockedDir = PathOf("locked");
  const Failure failures[] = {
      {PathOf("readonly.ini"),
       [&] {
         WriteBytes(PathOf("readonly.ini"), before);
         QFile::setPermissions(PathOf("readonly.ini"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
       },
       "read-only file is not replaced by the rename",
       " (Permission denied)"},
      {lockedDir + "/in.ini",
       [&] {
         // The order matters: the file has to be in place before the folder loses its write
         // permission. The folder keeps its execute bit, without which the file inside could not
         // be opened for reading.
         QDir().mkdir(lockedDir);
         WriteBytes(lockedDir + "/in.ini", before);
         QFile::setPermissions(lockedDir, QFile::ReadOwner | QFile::ExeOwner);
       },
       "read-only folder: no temporary file can be made",
       " (Permission denied)"},
      {PathOf("folder.ini"), [&] { QDir().mkdir(PathOf("folder.ini")); }, "the path is a directory",
       " (Is a directory)"},
      {PathOf("no/such/dir.ini"), [] {}, "the folder does not exist", " (No such file or directory)"},
  };
  for (const Failure& f : failures) {
    f.prepare();
    // For the directory and the missing folder this is the marker from ReadBytes, so the later
    // comparison also shows that no file came into being there.
    const QByteArray onDisk = ReadBytes(f.path);
    IniFile ini(f.path);
    // Gives 1 where the old file could be read and -1 where there was none. The same answer is
    // required after the failed write, so the new value of 2 must not stay in memory.
    const int topBefore = ini.ReadInteger("Form", "Top", -1);
    try {
      ini.WriteInteger("Form", "Top", 2);
      ADD_FAILURE() << "no error: " << f.guards;
    } catch (const platform::ToolkitError& e) {
      EXPECT_EQ(e.Message(), f.path + " に書き込めません" + f.said) << f.guards;
    }
    EXPECT_EQ(ReadBytes(f.path), onDisk) << f.guards;
    EXPECT_EQ(ini.ReadInteger("Form", "Top", -1), topBefore) << "memory changed: " << f.guards;
  }
  // Gives the folder its write permission back; otherwise an ordinary user could not remove the
  // file in it and the temporary directory would be left over.
  QFile::setPermissions(lockedDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // No temporary file was left behind next to the targets.
  EXPECT_EQ(QDir(lockedDir).entryList(QDir::Files), QStringList{"in.ini"});
  // QDir::Files skips directories, so locked and folder.ini do not count here.
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{"readonly.ini"});
  QFile::setPermissions(PathOf("readonly.ini"), QFile::ReadOwner | QFile::WriteOwner);
}

// Each refused text would read back as something else: a line feed in a value starts a new line,
// an equals sign in a key moves the split, and a bracket in a section name ends the header early.
// An empty key would make a line that reading ignores.
TEST_F(IniFileTest, RefusesNamesAndValuesThatWouldBreakTheFile) {
  const QString path = PathOf("names.ini");
  WriteBytes(path, "[Form]\n");
  IniFile ini(path);
  EXPECT_THROW(ini.WriteString("Form", "Key", "a\nb"), platform::ToolkitError);
  EXPECT_THROW(ini.WriteString("Form", "K=y", "1"), platform::ToolkitError);
  EXPECT_THROW(ini.WriteString("Fo]rm", "Key", "1"), platform::ToolkitError);
  EXPECT_THROW(ini.WriteString("Form", "", "1"), platform::ToolkitError);
  EXPECT_THROW(ini.WriteString("Form", ";Key", "1"), platform::ToolkitError);  // would be a comment
  // Harmless apart, the two join to the line "[Key=1]", which would be read as a section header.
  EXPECT_THROW(ini.WriteString("Form", "[Key", "1]"), platform::ToolkitError);  // would be a header
  EXPECT_EQ(ReadBytes(path), "[Form]\n");
}

// Many lines and one overlong line: reading stays linear in the file's size
// (a scan per line to the file's end would never finish here).
TEST_F(IniFileTest, LargeFileReadsAndWrites) {
  QByteArray bytes;
  for (int i = 0; i < 300000; ++i) bytes += "no equals sign on this line\n";
  // The value is 1048576 digits long and is stored before Top, so finding Top means getting past
  // both the 300000 junk lines and this one.
  bytes += "[Form]\nLong=" + QByteArray(1 << 20, '7') + "\nTop=5\n";
  const QString path = PathOf("large.ini");
  WriteBytes(path, bytes);
  IniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("Form", "Top", 0), 5);
  // All digits, but far out of range, so the default comes back without overflow.
  EXPECT_EQ(ini.ReadInteger("Form", "Long", -1), -1);
  ini.WriteInteger("Form", "Top", 6);
  EXPECT_EQ(IniFile(path).ReadInteger("Form", "Top", 0), 6);
}

// Random files never break reading, and a write always reads back.
TEST_F(IniFileTest, RandomBytesReadAndWriteSafely) {
  // The fixed seed gives the same byte sequences in every run, so a failure can be repeated.
  std::mt19937 random(12345);
  // Mostly characters with a meaning in the syntax, along with the letters of Form and A, so that
  // headers and keys resembling the ones looked up can arise by chance. About a third of the bytes
  // are drawn from the full range instead.
  const char alphabet[] = {'[', ']', '=', '\r', '\n', ' ', '\t', ';', '$', 'x', '0', 'F', 'f', 'o', 'r', 'm', 'A', '\0', '\xff', '-'};
  const QString path = PathOf("random.ini");
  for (int round = 0; round < 300; ++round) {
    QByteArray bytes;
    const int length = int(random() % 400);
    for (int i = 0; i < length; ++i)
      bytes += (random() % 3 == 0) ? char(random() % 256) : alphabet[random() % sizeof(alphabet)];
    // Every other round ASCII only, which is UTF-8 and so gets written.
    if (round % 2) for (char& c : bytes) c = char(c & 0x7f);
    WriteBytes(path, bytes);
    IniFile ini(path);
    (void)ini.ReadInteger("Form", "A", 0);
    (void)ini.ReadString("form", "x", "");
    const int value = static_cast<int>(random());  // any 32-bit value, negative ones too
    // Random bytes are often not valid UTF-8. Such a file must refuse the write and keep its
    // bytes; the others must accept the write and give the value back.
    if (!ini.Problem().isEmpty()) {
      EXPECT_THROW(ini.WriteInteger("Form", "A", value), platform::ToolkitError);
      EXPECT_EQ(ReadBytes(path), bytes) << "a file that cannot be read was written";
      continue;
    }
    ini.WriteInteger("Form", "A", value);
    // The default is the value with its lowest bit flipped, so it always differs from the value
    // and a missing key cannot pass as a match. The changed case of the names checks the matching
    // as well.
    EXPECT_EQ(IniFile(path).ReadInteger("FORM", "a", value ^ 1), value) << bytes.toHex().toStdString();
  }
}

// Turns the text into bytes of the given encoding, with a byte-order mark in front only if asked
// for.
QByteArray Encoded(QStringConverter::Encoding encoding, bool mark, const QString& text) {
  QStringEncoder encode(encoding, mark ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
  return encode(text);
}

// Files this reader cannot take are said, read as empty and never written:
// a write would put UTF-8 lines into a file of another encoding.
TEST_F(IniFileTest, FilesInOtherEncodingsAreSaidAndLeftAlone) {
  // ASCII text, so its UTF-16 and UTF-32 forms are full of zero bytes at regular places. Without a
  // mark, such a pattern is what sets the encodings apart.
  const QString text = QStringLiteral("[Form]\r\nTop=1\r\nLeft=2\r\n[View]\r\nZoomLevel=7\r\n");
  struct EncodingCase {
    QByteArray bytes;
    const char* why;
    const char* guards;
  };
  // The UTF-32 LE mark FF FE 00 00 begins with the UTF-16 LE mark FF FE, so the longer one has to
  // be recognised first. The Japanese text has fewer zero bytes than ASCII does, and its character
  // past U+FFFF also fills a third byte. The last four rows have no encoding named in their
  // message, just that the bytes are not UTF-8.
  const EncodingCase cases[] = {
      {Encoded(QStringConverter::Utf16LE, true, text), "UTF-16 で保存されています", "UTF-16 LE with its mark"},
      {Encoded(QStringConverter::Utf16BE, true, text), "UTF-16 で保存されています", "UTF-16 BE with its mark"},
      {Encoded(QStringConverter::Utf16LE, false, text), "UTF-16 で保存されています", "UTF-16 LE without a mark"},
      {Encoded(QStringConverter::Utf16BE, false, text), "UTF-16 で保存されています", "UTF-16 BE without a mark"},
      {Encoded(QStringConverter::Utf32LE, true, text), "UTF-32 で保存されています", "UTF-32 LE, not UTF-16 LE"},
      {Encoded(QStringConverter::Utf32BE, true, text), "UTF-32 で保存されています", "UTF-32 BE"},
      {Encoded(QStringConverter::Utf32LE, false, text), "UTF-32 で保存されています", "UTF-32 LE without a mark"},
      {Encoded(QStringConverter::Utf32BE, false, text), "UTF-32 で保存されています", "UTF-32 BE without a mark"},
      {Encoded(QStringConverter::Utf32LE, false, QStringLiteral("[Layer1]\nName=日本の地図🗾\n")), "UTF-32 で保存されています",
       "UTF-32 of Japanese and a character past U+FFFF, without a mark"},
      {"[Form]\r\nTop=1\r\nName=\x93\xfa\x96\x7b\r\n", "UTF-8 として読めないバイトがあります", "Shift_JIS text"},
      {"[Form]\nTop=1\nA=\xc0\xaf\n", "UTF-8 として読めないバイトがあります", "an overlong form"},
      {"[Form]\nTop=1\nA=\xed\xa0\x80\n", "UTF-8 として読めないバイトがあります", "a surrogate"},
      {"[Form]\nTop=1\nA=\xe6\x97", "UTF-8 として読めないバイトがあります", "a character cut at the end"},
  };
  const QString path = PathOf("encoded.ini");
  for (const EncodingCase& c : cases) {
    WriteBytes(path, c.bytes);
    const QString said = QStringLiteral("設定ファイル %1 を読めません: %2。UTF-8 で保存し直してください").arg(path, c.why);
    // The refusal must not depend on when writes reach the disk, so both modes get the same
    // checks.
    for (const IniFile::Writes writes : {IniFile::Writes::EachAtOnce, IniFile::Writes::Together}) {
      IniFile ini(path, writes);
      EXPECT_EQ(ini.Problem(), said) << c.guards;
      // The bytes do contain Top=1 in some encoding, yet nothing of a refused file may show
      // through: reads give the default.
      EXPECT_EQ(ini.ReadInteger("Form", "Top", -1), -1) << c.guards;
      EXPECT_EQ(ini.ReadString("View", "ZoomLevel", "none"), "none") << c.guards;
      // Tries twice, because a first failure must not clear the problem and let the second write
      // through.
      for (int round = 0; round < 2; ++round) {
        try {
          ini.WriteInteger("Form", "Top", 5);
          ADD_FAILURE() << "written: " << c.guards;
        } catch (const platform::ToolkitError& e) {
          EXPECT_EQ(e.Message(), said) << c.guards;
        }
        // Commit raises as well, even in the mode where each write goes out at once.
        EXPECT_THROW(ini.Commit(), platform::ToolkitError) << c.guards;
      }
      EXPECT_EQ(ReadBytes(path), c.bytes) << c.guards;
      // Hidden entries are listed too, so a leftover temporary file with a dotted name would be
      // found.
      EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"encoded.ini"}) << c.guards;
    }
  }
  WriteBytes(path, "[Form]\nName=\xe6\x97\xa5\xf0\x9f\x97\xbe\x00\n");
  EXPECT_EQ(IniFile(path).Problem(), "") << "UTF-8 of two to four bytes and a lone NUL are no problem";
}

// Between the writes and Commit the object and the disk disagree on purpose: reads through the
// object give the new values while the file keeps its old bytes.
TEST_F(IniFileTest, WritesTogetherReachTheDiskAsOneCopyAtCommit) {
  const QString path = PathOf("together.ini");
  const QByteArray before = "; kept\n[Form]\nTop=1\n";
  WriteBytes(path, before);
  {
    IniFile ini(path, IniFile::Writes::Together);
    ini.WriteInteger("Form", "Top", 53);
    ini.WriteInteger("View", "ZoomLevel", 5);
    EXPECT_EQ(ini.ReadInteger("View", "ZoomLevel", 0), 5);  // the object sees its own writes
    EXPECT_EQ(ReadBytes(path), before) << "nothing on disk before Commit";
    ini.Commit();
    EXPECT_EQ(ReadBytes(path), "; kept\n[Form]\nTop=53\n[View]\nZoomLevel=5\n");
    // The destructor does not commit, so this value is lost with the object and the disk still
    // says 53.
    ini.WriteInteger("Form", "Top", 9);  // dropped: never committed
  }
  EXPECT_EQ(IniFile(path).ReadInteger("Form", "Top", 0), 53);
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"together.ini"});
}

// A write made to fail, or its process ended, at each step of putting the
// new copy on disk: the file is then the old one, whole, and the temporary
// file is gone (removed at once, or by the next write after a kill).
platform::AtomicStep g_faultStep = platform::AtomicStep::Write;
// Chooses between the two kinds of fault in InjectFault: ending the process when true, returning
// an error when false.
bool g_dieAtFault = false;

// The hook is called with the step about to be done. Zero lets it go ahead, and any other result
// is taken as the errno of a failure, so EIO ends up as "Input/output error" in the message.
int InjectFault(platform::AtomicStep step) {
  if (step != g_faultStep) return 0;
  // _exit runs no destructors or exit handlers, so no cleanup can happen and the temporary file
  // stays, as it would after a kill. Status 0 tells the parent that the fault was reached.
  if (g_dieAtFault) _exit(0);
  return EIO;
}

// Takes the hook away however the test leaves its scope.
struct FaultInjected {
  // The hook reads the globals when a write happens, so they have to be set before that, not
  // necessarily before this object is made.
  FaultInjected() { platform::SetAtomicFaultHook(InjectFault); }
  ~FaultInjected() { platform::SetAtomicFaultHook(nullptr); }
  // A copy's destructor would take the hook away while the first object still needs it.
  FaultInjected(const FaultInjected&) = delete;
  FaultInjected& operator=(const FaultInjected&) = delete;
};

// Six rounds: three steps, each failed and killed. Every round checks the old file, then writes
// again without the fault to show that the earlier attempt left nothing in the way.
TEST_F(IniFileTest, AFailureOrKillWhileWritingLeavesTheOldFileWhole) {
  const QString path = PathOf("faults.ini");
  const QByteArray before = "[Form]\r\nTop=1\r\n";
  const QByteArray after = "[Form]\r\nTop=2\r\nLeft=3\r\n[View]\r\nZoomLevel=4\r\n";
  // Changes one key, adds another and adds a section, so a file with just part of the edits would
  // match neither before nor after.
  const auto writeAll = [&](IniFile& ini) {
    ini.WriteInteger("Form", "Top", 2);
    ini.WriteInteger("Form", "Left", 3);
    ini.WriteInteger("View", "ZoomLevel", 4);
    ini.Commit();
  };
  const QStringList onlyTheFile{"faults.ini"};
  for (const platform::AtomicStep step :
       {platform::AtomicStep::Write, platform::AtomicStep::Sync, platform::AtomicStep::Rename}) {
    for (const bool die : {false, true}) {
      const std::string guards = "step " + std::to_string(int(step)) + (die ? ", killed" : ", failed");
      WriteBytes(path, before);
      // Set before the fork, since the child gets a copy of the globals as they are at that
      // moment.
      g_faultStep = step;
      g_dieAtFault = die;
      {
        // The inner scope ends the hook before the follow-up write, which has to succeed.
        const FaultInjected injected;
        if (die) {
          // The kill needs a process of its own, because ending this one would end the test run.
          const pid_t child = fork();
          if (child == 0) {
            IniFile ini(path, IniFile::Writes::Together);
            writeAll(ini);
            _exit(1);  // not reached when the fault ends the process
          }
          ASSERT_GT(child, 0);
          int status = 0;
          ASSERT_EQ(waitpid(child, &status, 0), child);
          // Status 1 would mean that the commit finished without meeting the fault.
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << guards;
          EXPECT_EQ(ReadBytes(path), before) << guards;
          // The old file and the abandoned temporary one.
          EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
              << "the kill left its temporary file: " << guards;
        } else {
          IniFile ini(path, IniFile::Writes::Together);
          try {
            writeAll(ini);
            ADD_FAILURE() << "no error: " << guards;
          } catch (const platform::ToolkitError& e) {
            EXPECT_EQ(e.Message(), QString("%1 に書き込めません (Input/output error)").arg(path)) << guards;
          }
          EXPECT_EQ(ReadBytes(path), before) << guards;
          // After a failed Commit the object drops the gathered writes and answers from the old
          // content, where Left does not exist.
          EXPECT_EQ(ini.ReadInteger("Form", "Left", -1), -1) << "memory kept a write that failed: " << guards;
          EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), onlyTheFile) << guards;
        }
      }
      // Starts from the old file again and has to give the full result; after a kill it also
      // clears away the leftover, as the directory listing then shows.
      IniFile next(path, IniFile::Writes::Together);
      writeAll(next);
      EXPECT_EQ(ReadBytes(path), after) << guards;
      EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), onlyTheFile) << guards;
    }
  }
}

// A full disk at each step of the write is said with its reason, in the
// system's words, as the other file failures are.
int NoSpaceAt(platform::AtomicStep step) { return step == g_faultStep ? ENOSPC : 0; }

TEST_F(IniFileTest, AFullDiskAtAnyStepIsSaidWithItsReason) {
  const QString path = PathOf("full.ini");
  WriteBytes(path, "[Form]\r\nTop=1\r\n");
  const QString said = path + " に書き込めません (No space left on device)";
  const struct {
    platform::AtomicStep step;
    const char* name;
  } steps[] = {
      {platform::AtomicStep::Write, "the write"},
      {platform::AtomicStep::Sync, "the sync"},
      {platform::AtomicStep::Rename, "the rename"},
  };
  // NoSpaceAt reads g_faultStep at each call, so the hook is set once and the loop moves the fault
  // from step to step.
  platform::SetAtomicFaultHook(NoSpaceAt);
  for (const auto& s : steps) {
    g_faultStep = s.step;
    IniFile ini(path, IniFile::Writes::Together);
    // Stays outside the try block because a gathered write touches no disk; the error belongs to
    // Commit.
    ini.WriteInteger("Form", "Top", 2);
    try {
      ini.Commit();
      ADD_FAILURE() << "no error at " << s.name;
    } catch (const platform::ToolkitError& e) {
      EXPECT_EQ(e.Message(), said) << s.name;
    }
    // In the default mode the same error has to come out of the write call itself.
    IniFile each(path);
    try {
      each.WriteInteger("Form", "Top", 3);
      ADD_FAILURE() << "no error at " << s.name << ", written at once";
    } catch (const platform::ToolkitError& e) {
      EXPECT_EQ(e.Message(), said) << s.name << ", written at once";
    }
  }
  platform::SetAtomicFaultHook(nullptr);
  EXPECT_EQ(ReadBytes(path), "[Form]\r\nTop=1\r\n");
}

// The fuzzer's find: a value that begins with U+FEFF came back without it.
TEST_F(IniFileTest, ValuesBeginningWithAByteOrderMarkReadBackWhole) {
  const QString mark(QChar(0xFEFF));
  // The mark alone, followed by text, behind blanks, doubled, and at the end, where it was never
  // at risk of being taken for a file's own mark.
  const QString values[] = {mark, mark + "abc", "  " + mark + "abc", mark + mark + "x", "a" + mark};
  const QString path = PathOf("mark.ini");
  for (const QString& value : values) {
    IniFile ini(path);
    ini.WriteString("Form", "Name", value);
    // Reading strips blanks around a value, hence trimmed. U+FEFF is not white space to Qt, so the
    // expected text keeps it.
    EXPECT_EQ(IniFile(path).ReadString("Form", "Name", "none"), value.trimmed()) << value.toUtf8().toHex().toStdString();
  }
  // Here the mark's bytes come from the file and not from a write, and stand inside lines, where
  // they are part of the text. Just a mark at the very start of the file tells its encoding.
  WriteBytes(path, "=  \xef\xbb\xbf\xc3\xa9\n[Form]\nName=\xef\xbb\xbfx\n");
  EXPECT_EQ(IniFile(path).ReadString("Form", "Name", "none"), mark + "x");
}

}  // namespace

// Each write moves the lines after it; every read after it still finds each
// value where it now is, duplicates and case as before.
TEST_F(IniFileTest, ReadsAfterWritesFindEveryValueWhereItNowIs) {
  const QString path = PathOf("moving.ini");
  WriteBytes(path, "[A]\nx=1\n[B]\ny=2\n[a]\nx=9\n[C]\nz=3\n");
  // Gathered writes keep the edits in memory, so the reads below work on text that has moved and
  // has not been loaded again.
  IniFile ini(path, IniFile::Writes::Together);
  // 31 characters replace one, which moves everything after it by 30 bytes. With the new key's 6
  // bytes and one more digit in y, z ends up 37 bytes further on, and a position remembered from
  // before the writes would miss it.
  ini.WriteString("A", "x", "a much longer value than before");
  ini.WriteInteger("a", "new", 4);  // into the first [A], not the later [a]
  // Matches the existing y, which keeps its lower-case spelling in the file.
  ini.WriteInteger("B", "Y", 20);
  ini.WriteInteger("D", "w", 5);
  EXPECT_EQ(ini.ReadString("a", "X", "-"), "a much longer value than before");
  EXPECT_EQ(ini.ReadInteger("A", "new", -1), 4);
  EXPECT_EQ(ini.ReadInteger("b", "y", -1), 20);
  EXPECT_EQ(ini.ReadInteger("C", "z", -1), 3);
  EXPECT_EQ(ini.ReadInteger("D", "w", -1), 5);
  // D did not exist when the object was made; a section added by a write must be found as well,
  // again without regard to case.
  EXPECT_TRUE(ini.HasSection("d"));
  ini.Commit();
  EXPECT_EQ(ReadBytes(path),
            "[A]\nx=a much longer value than before\nnew=4\n[B]\ny=20\n[a]\nx=9\n[C]\nz=3\n[D]\nw=5\n");
}
