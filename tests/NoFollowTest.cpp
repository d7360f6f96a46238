// Files reached without following links: a plain file opened and read to its
// bound, anything else refused without waiting; an entry moved aside as it
// is, past names already taken.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/NoFollow.h"

namespace {

// Each test gets its own two temporary directories, removed with the fixture. Entries under test
// go in dir and link targets in outside, so following a link would have an effect beyond dir that
// a test can check.
class Folder : public ::testing::Test {
 protected:
  QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
  // Missing parent folders are made first, so writing "entry.aside/kept.txt" also creates the
  // folder entry.aside. The file closes on return, which flushes the bytes before a test looks at
  // them.
  void Write(const char* name, const QByteArray& bytes) const {
    QDir().mkpath(QFileInfo(Path(name)).path());
    QFile file(Path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  // symlink() doesn't check that the target exists, so this can also make dangling links.
  void Link(const QString& target, const char* name) const {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(Path(name)).constData()), 0);
  }

  QTemporaryDir dir;
  QTemporaryDir outside;
};

TEST_F(Folder, OnlyAPlainFileOpensAndReadsToItsBound) {
  Write("plain", "0123456789");
  ASSERT_TRUE(QFile::copy(Path("plain"), outside.filePath("target")));
  ASSERT_TRUE(QDir().mkdir(Path("folder")));
  Link(outside.filePath("target"), "to a file");
  Link(outside.filePath("missing"), "to nothing");
  Link(QStringLiteral("/dev/zero"), "to dev zero");
  Link(outside.path(), "to a folder");
  ASSERT_EQ(::mkfifo(QFile::encodeName(Path("fifo")).constData(), 0600), 0);
  const platform::OwnedFd root(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root.Open());

  // No file has size -1, so the 10 expected below must have been stored by the call.
  qint64 size = -1;
  const platform::OwnedFd plain = platform::OpenRegularAt(root.Get(), "plain", &size);
  ASSERT_TRUE(plain.Open());
  EXPECT_EQ(size, 10);
  EXPECT_EQ(platform::ReadUpTo(plain.Get(), size, 4), QByteArray("01234")) << "one past the bound shows it is passed";
  // The temporary descriptor stays open until the whole expression ends, so the read can still use
  // it. With a bound of 100 the read ends at the tenth byte, the end of the file.
  EXPECT_EQ(platform::ReadUpTo(platform::OpenRegularAt(root.Get(), "plain").Get(), 10, 100), QByteArray("0123456789"));
  // Each refused at once: the FIFO has no writer, and an open that waited for one would hang.
  for (const char* name : {"to a file", "to nothing", "to dev zero", "to a folder", "folder", "fifo", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::OpenRegularAt(root.Get(), name).Open());
    // A dangling link counts as Other, not Absent: the kind is that of the entry itself, not of
    // what it points to.
    EXPECT_EQ(platform::KindAt(Path(name)),
              std::string_view(name) == "absent" ? platform::EntryKind::Absent : platform::EntryKind::Other);
  }
  EXPECT_EQ(platform::KindAt(Path("plain")), platform::EntryKind::Regular);
  // The link's target is a real folder, so only the link itself can be the reason for refusal.
  EXPECT_FALSE(platform::OpenDirectoryAt(root.Get(), "to a folder").Open());
  EXPECT_TRUE(platform::OpenDirectoryAt(root.Get(), "folder").Open());
  EXPECT_FALSE(QFileInfo::exists(outside.filePath("missing"))) << "nothing made through a link";
}

TEST_F(Folder, AnEntryMovesAsideAsItIsPastNamesTaken) {
  const struct {
    const char* what;
    const char* taken;  // what is at the aside name already: "" nothing, "file", "empty folder", "full folder"
    const char* landsAt;
  } rows[] = {
      {"a free name", "", "entry.aside"},
      {"a file there is replaced", "file", "entry.aside"},
      {"an empty folder there is replaced", "empty folder", "entry.aside"},
      {"a folder with files there stays, the next name is taken", "full folder", "entry.aside.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // This deletes the directory itself too, so it is made again under the same path before each
    // row.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    // Nothing creates this target here, so the link dangles and the move has to work on the link
    // itself.
    Link(outside.filePath("target"), "entry");
    const std::string taken = row.taken;
    if (taken == "file") Write("entry.aside", "old");
    if (taken == "empty folder") {
      ASSERT_TRUE(QDir().mkdir(Path("entry.aside")));
    }
    if (taken == "full folder") Write("entry.aside/kept.txt", "kept");
    ASSERT_TRUE(platform::MoveAside(Path("entry"), Path("entry.aside")));
    EXPECT_EQ(platform::KindAt(Path("entry")), platform::EntryKind::Absent);
    // Reading the link's target needs no existing file, and the match shows the link arrived still
    // a link.
    EXPECT_EQ(QFileInfo(Path(row.landsAt)).symLinkTarget(), outside.filePath("target"));
    if (taken == "full folder") {
      EXPECT_TRUE(QFileInfo::exists(Path("entry.aside/kept.txt")));
    }
  }
  EXPECT_TRUE(platform::MoveAside(Path("absent"), Path("absent.aside"))) << "nothing to move is no failure";
}

}  // namespace
