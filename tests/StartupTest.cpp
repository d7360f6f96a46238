// Start-up, the terms gate, the settings file and shut-down.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "platform/IniFile.h"
#include "platform/Shell.h"
#include "tests/support/ViewerFixture.h"
#include "tests/support/WindowSupport.h"

// Drives the main window and the terms dialog through start-up and shut-down, and checks what they
// show, report and write to the settings file. The fixture fills a tile cache, then a test writes
// its settings, makes TForm1 from that path, shows it and closes it. Settings must be in place
// before the form is made, and the answer to the terms must be set up before show(), which does
// not return while the dialog is up. Results are read back from the window itself, the status bar
// panels, the recorded message boxes and the text of the settings file.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Works on a copy, so the caller's text stays as it was. Expected texts can then be written with
// plain newlines, whichever line ending the file has.
QString Normalised(QString text) { return text.replace("\r\n", "\n"); }

// A colour as the canvas reads its pixels.
std::uint32_t Bgr(QRgb colour) {
  // Red goes into the lowest byte and blue into the third, the reverse of QRgb, and alpha is
  // dropped: red 0x12, green 0x34, blue 0x56 gives 0x00563412.
  return static_cast<std::uint32_t>(qRed(colour)) | static_cast<std::uint32_t>(qGreen(colour)) << 8 |
         static_cast<std::uint32_t>(qBlue(colour)) << 16;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first view at zoom 5 around (28, 12), four columns wide at the
    // designed size, and at zoom 12 for the hex case.
    for (const char* layer : {"/std", "/dem_png"}) {
      support::CacheViewTiles("./Maps", layer, 5, 28, 12);
      support::CacheViewTiles("./Maps", layer, 5, 29, 12);
      // The hex case sets nothing but ZoomLevel, so its column and row are still 28 and 12 while
      // the zoom is 12.
      support::CacheViewTiles("./Maps", layer, 12, 28, 12);
    }
  }

  // Settings: only the unreachable servers unless more is given.
  void Settings(const QString& more) { folder.WriteSettings(support::UnreachableServers() + more); }

  // Declared before the recorder, so it is made first and destroyed last.
  support::WorkingFolder folder;
  support::MessageRecorder messages;
};

// The settings a close writes at the designed size, the centre tile where
// it always stood; the offset is the middle's pixel in it.
QString ClosedAsDesigned(const TForm1& form) {
  // The subtraction of 256 below holds only while the view is unshifted, with the centre tile's
  // corner at canvas pixel (256, 256). A middle at x 390 would then give OffsetX=134.
  EXPECT_EQ(form.View().ClassicShift(), QPoint(0, 0));
  // Callers compare this as one text, so the order of sections and keys counts as well as the
  // values.
  return QStringLiteral("[Form]\nTop=53\nLeft=230\nWidth=783\nHeight=703\nInitMax=0\n"
                        "[View]\nCurrentCol=28\nCurrentRow=12\nZoomLevel=5\nOffsetX=%1\nOffsetY=%2\nLayer=std\n")
      .arg(form.View().Middle().x() - 256)
      .arg(form.View().Middle().y() - 256);
}

// The window comes first, drawn from the cache; the terms then stand over it.
TEST_F(Startup, TheTermsComeUpOverTheVisibleWindowInsideShow) {
  // No settings are written first: the exact comparisons below need a file that holds nothing but
  // what the program itself puts there.
  TForm1 form(folder.SettingsPath());
  TForm2 terms(form.Servers().termsUrl);
  form.SetTermsDialog(&terms);

  bool termsShown = false;
  support::AnswerNextModal([&](QWidget* modal) {
    // Comparing the pointer tells the terms from a message box that might come up in their place.
    termsShown = modal == &terms;
    EXPECT_TRUE(form.isVisible()) << "the window is up before the terms";
    EXPECT_NE(terms.windowModality(), Qt::NonModal);
    // Meanwhile the cache is read: the map is all there, nothing asked of a server.
    EXPECT_TRUE(support::WaitForTiles(form));
    // With the tile's corner at 256, pixel 300 lies 44 pixels inside it on both axes, clear of its
    // edges.
    EXPECT_EQ(form.Image1->GetCanvas().Pixel(300, 300), Bgr(support::TileColour(28, 12))) << "the centre tile";
    EXPECT_EQ(form.StatusBar1->PanelText(8), "");
    EXPECT_FALSE(folder.ReadSettings().contains("confirm"));
    terms.Button1->click();
  });
  form.show();
  // Copied before WaitFor runs the event loop. A dialog opened later by a queued event would set
  // termsShown too, but not this copy.
  const bool insideShow = termsShown;
  EXPECT_TRUE(support::WaitFor([&] { return termsShown; }));
  EXPECT_TRUE(insideShow) << "the terms come up inside show()";
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  // Accepting writes confirm at once, and nothing else; the placement and the view follow at the
  // close.
  EXPECT_EQ(Normalised(folder.ReadSettings()), "[Form]\nconfirm=1\n");
  EXPECT_EQ(form.StatusBar1->PanelText(0), "ZLevel 5");
  EXPECT_EQ(form.frameGeometry(), QRect(230, 53, 783, 703));

  // The close has to keep the confirm written earlier, which stands ahead of the placement keys.
  // The text is built while the form is still open.
  const QString closed = ClosedAsDesigned(form).replace("[Form]\n", "[Form]\nconfirm=1\n");
  form.close();
  EXPECT_EQ(Normalised(folder.ReadSettings()), closed);
}

TEST_F(Startup, FirstStartOfflineWithNothingCachedShowsEmptyCellsAndSaysWhy) {
  // SetUp has already cached the tiles, so they have to go before the form is made and can read
  // them.
  QDir("./Maps").removeRecursively();
  // With confirm already set the terms do not come up, so the form needs no terms dialog.
  Settings("[Form]\nconfirm=1\n");
  TForm1 form(folder.SettingsPath());
  form.show();
  EXPECT_TRUE(form.isVisible());
  ASSERT_TRUE(support::WaitForTiles(form));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(form.StatusBar1->PanelText(0), "ZLevel 5");
  // Four columns and three rows of cells at the designed size.
  EXPECT_EQ(form.StatusBar1->PanelText(8), "12枚 応答なし");
  const QString tip = form.StatusBar1->Panel(8)->toolTip();
  EXPECT_TRUE(tip.contains(QStringLiteral("応答がありません"))) << tip.toStdString();
  EXPECT_TRUE(tip.contains(QStringLiteral("127.0.0.1:9"))) << "the host that did not answer: " << tip.toStdString();
  form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, 300, 300);
  EXPECT_EQ(form.StatusBar1->PanelText(7), "") << "no height without its tile";
}

TEST_F(Startup, CrashLeftoversAnywhereInTheCacheGoAfterTheFirstRedraw) {
  const pid_t child = fork();
  // _exit leaves without running the exit handlers or flushing the output buffers that the child
  // copied from the test program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child still occupies its process id. After this the id in the
  // file name belongs to no running child.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const QString leftover = QStringLiteral("./Maps/ort/16/58000/.25000.jpg.tileviewer-%1-Qw3rTy").arg(child);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(leftover).path()));
  QFile file(leftover);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("cut");
  file.close();

  Settings("[Form]\nconfirm=1\n");
  TForm1 form(folder.SettingsPath());
  form.show();
  EXPECT_TRUE(support::WaitFor([&] { return !QFileInfo::exists(leftover); })) << "a directory the view never writes into";
  // A finished tile has to survive the clean-up that takes the leftover.
  EXPECT_TRUE(QFileInfo::exists("./Maps/std/5/28/12.png"));
}

// Declining closes the window that was already up: the settings are written
// as a close writes them, without confirm.
TEST_F(Startup, DecliningClosesTheWindowAndWritesNoConfirm) {
  Settings("");
  TForm1 form(folder.SettingsPath());
  TForm2 terms(form.Servers().termsUrl);
  form.SetTermsDialog(&terms);
  bool wasVisible = false;
  support::AnswerNextModal([&](QWidget*) {
    wasVisible = form.isVisible();
    terms.Button2->click();
  });
  form.show();
  // The settings are read below, so the test stops here if the window has not closed.
  ASSERT_TRUE(support::WaitFor([&] { return form.IsClosed(); }));
  EXPECT_TRUE(wasVisible);
  EXPECT_FALSE(form.isVisible());
  const QString written = Normalised(folder.ReadSettings());
  EXPECT_FALSE(written.contains("confirm"));
  // The file also holds the server settings, hence contains and not equality. The expected text
  // has Top directly after [Form], so a key put between them would fail too.
  EXPECT_TRUE(written.contains(ClosedAsDesigned(form))) << written.toStdString();
}

// Problems found while the window is made wait for it to show, and come one
// box at a time; a box runs its own event loop, as the recorder's does here.
TEST_F(Startup, NoMessageBoxBeforeTheWindowHasShownAndOneAtATime) {
  // An ordinary file stands where a parent folder is needed, so making Maps beneath it fails
  // whatever the user's permissions are.
  QFile blocker(folder.Path("a-file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // Ends inside [Cache], so the case with both problems can append ConfirmTiles=0 to the same
  // section.
  const QString unmakeableRoot = QStringLiteral("[Cache]\nRoot=%1/Maps\n").arg(folder.Path("a-file"));
  const struct {
    const char* guards;
    QString settings;
    // The order is the one the boxes come in, not that of the file: with both problems Root is
    // written first, yet the ConfirmTiles box is expected first.
    QStringList starts;  // the boxes, in order, by the start of their text
  } cases[] = {
      {"a setting out of its bounds", "[Cache]\nConfirmTiles=0\n", {"ConfirmTiles"}},
      {"a cache root that cannot be made", unmakeableRoot, {QStringLiteral("タイルを保存するフォルダー ")}},
      {"both", unmakeableRoot + "ConfirmTiles=0\n", {"ConfirmTiles", QStringLiteral("タイルを保存するフォルダー ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guards);
    support::WorkingFolder runFolder;
    runFolder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n" + c.settings);
    // The recorder is shared by all the cases, so the boxes of the case before must not be counted
    // again.
    messages.entries.clear();
    int up = 0;
    int mostUp = 0;
    bool allOverTheWindow = true;
    std::unique_ptr<TForm1> form;
    messages.onMessage = [&](const support::MessageRecorder::Entry&) {
      // form is still null while the constructor runs, since make_unique hands it over afterwards.
      // A box raised in there therefore fails this check as well.
      allOverTheWindow = allOverTheWindow && form && form->isVisible();
      // up counts the boxes open now. If the events served below opened a second box inside this
      // one, up would reach 2 and mostUp would keep it.
      mostUp = std::max(mostUp, ++up);
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      --up;
    };
    form = std::make_unique<TForm1>(runFolder.SettingsPath());
    // Gives a box that the constructor merely queued the chance to appear too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.entries.empty()) << "none before the window has shown";
    form->show();
    EXPECT_TRUE(support::WaitFor([&] { return messages.entries.size() >= static_cast<size_t>(c.starts.size()); }));
    support::WaitForTiles(*form);
    // The wait above ends as soon as enough boxes have come; the exact count here also catches one
    // too many.
    ASSERT_EQ(messages.entries.size(), static_cast<size_t>(c.starts.size())) << messages.Texts().join("; ").toStdString();
    for (qsizetype i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(messages.entries[static_cast<size_t>(i)].kind, support::MessageRecorder::Kind::Error);
      EXPECT_TRUE(messages.entries[static_cast<size_t>(i)].text.contains(c.starts[i]))
          << messages.entries[static_cast<size_t>(i)].text.toStdString();
    }
    EXPECT_TRUE(allOverTheWindow);
    EXPECT_EQ(mostUp, 1) << "one box at a time";
    form->close();
    // The handler refers to locals of this round, so it must be gone before they are.
    messages.onMessage = {};
  }
}

TEST_F(Startup, TermsDialogCloseBoxDeclinesAndLinkOpensThePage) {
  TForm2 terms("https://terms.test/page.html");
  EXPECT_EQ(terms.windowTitle(), QStringLiteral("注意事項"));
  EXPECT_EQ(terms.Label3->text(), "https://terms.test/page.html");
  EXPECT_TRUE(terms.StaticText1->text().endsWith("(2003) (https://www.gebco.net/)"));
  EXPECT_TRUE(terms.StaticText3->text().contains("The Agency;  USGS"));
  QStringList opened;
  // Records the address instead of handing it to the system. The opener refers to a local list, so
  // it is reset once the dialog has ended.
  platform::SetUrlOpener([&](const QString& url) { opened << url; });
  int result = 0;
  support::AnswerNextModal([&](QWidget*) {
    QTest::mouseClick(terms.Label3, Qt::LeftButton);
    EXPECT_TRUE(terms.isVisible()) << "the link leaves the dialog up";
    // A QDialog normally rejects on Escape, so the dialog has to hold that back itself.
    QTest::keyClick(&terms, Qt::Key_Escape);
    EXPECT_TRUE(terms.isVisible()) << "no cancel button: Escape does nothing";
    terms.close();
  });
  result = terms.ShowModal();
  platform::SetUrlOpener({});
  EXPECT_EQ(result, TForm2::mrCancel);
  EXPECT_EQ(opened, QStringList{"https://terms.test/page.html"});
}

// form and view are the lines put under [Form] and [View]. Unless empty, each must end in a
// newline, or the next header would run on from its last line.
struct SettingsCase {
  const char* what;
  const char* form;
  const char* view;
  bool termsShown;
  bool maximized;
  int zoom;
};

class StartupSettings : public Startup, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(StartupSettings, AreReadAsWritten) {
  const SettingsCase& c = GetParam();
  // Both texts are filled in by one call, so a percent sign in the first could not be taken for
  // the second's place.
  Settings(QStringLiteral("[Form]\n%1[View]\n%2").arg(QString::fromUtf8(c.form), QString::fromUtf8(c.view)));
  TForm1 form(folder.SettingsPath());
  TForm2 terms(form.Servers().termsUrl);
  EXPECT_EQ(support::ShowAcceptingTerms(form, terms, 2000), c.termsShown) << c.what;
  EXPECT_EQ(form.isMaximized(), c.maximized) << c.what;
  EXPECT_EQ(form.View().Zoom(), c.zoom) << c.what;
  form.close();
}

// Zoom 5 is what a start without ZoomLevel gives, and 0x0C is 12. Text that is no integer counts
// as unset: the terms come up, or the window stays unmaximized.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSettings,
    ::testing::Values(SettingsCase{"confirm 2 skips the terms", "confirm=2\n", "", false, false, 5},
                      SettingsCase{"confirm that is no integer shows them", "confirm=yes\n", "", true, false, 5},
                      SettingsCase{"InitMax 5 is true", "confirm=1\nInitMax=5\n", "", false, true, 5},
                      SettingsCase{"InitMax that is no integer is false", "confirm=1\nInitMax=x\n", "", false, false, 5},
                      SettingsCase{"hexadecimal zoom", "confirm=1\n", "ZoomLevel=0x0C\n", false, false, 12}));

TEST_F(Startup, ClosingWhileMaximizedWritesTheMaximizedBounds) {
  Settings("[Form]\nconfirm=1\nInitMax=1\n");
  // Kept outside the block, because the first form is destroyed before the file is read and the
  // second form made.
  QRect maximized;
  {
    TForm1 form(folder.SettingsPath());
    form.show();
    ASSERT_TRUE(support::WaitFor([&] { return form.isMaximized(); }));
    // Taken before the close, while the window still has its maximized bounds.
    maximized = form.frameGeometry();
    form.close();
  }
  const platform::IniFile written(folder.SettingsPath());
  EXPECT_EQ(written.ReadInteger("Form", "Top", -1), maximized.top());
  EXPECT_EQ(written.ReadInteger("Form", "Left", -1), maximized.left());
  EXPECT_EQ(written.ReadInteger("Form", "Width", -1), maximized.width());
  EXPECT_EQ(written.ReadInteger("Form", "Height", -1), maximized.height());
  EXPECT_EQ(written.ReadString("Form", "InitMax", ""), "1");

  // The next start takes those bounds, then maximizes.
  TForm1 again(folder.SettingsPath());
  again.show();
  EXPECT_TRUE(again.isMaximized());
  again.showNormal();
  // The window system may apply the change later, so state and bounds are polled together.
  EXPECT_TRUE(support::WaitFor([&] { return !again.isMaximized() && again.frameGeometry() == maximized; }))
      << "restoring gives the stored bounds, not an earlier smaller size";
  again.close();
}

TEST_F(Startup, ReadOnlySettingsStillLetTheWindowClose) {
  Settings("[Form]\nconfirm=1\n");
  // Comes after Settings, which has to write the file itself, and before the form is made.
  QFile::setPermissions(folder.SettingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
  TForm1 form(folder.SettingsPath());
  form.show();
  form.close();
  // Checked without a wait: the failed write must not hold up the close, and its message follows
  // later.
  EXPECT_TRUE(form.IsClosed());
  EXPECT_FALSE(form.isVisible());
  // The box comes once the events the show left are served.
  EXPECT_TRUE(support::WaitFor([&] { return !messages.entries.empty(); }));
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].text, folder.SettingsPath() + QStringLiteral(" に書き込めません (Permission denied)"));
}

TEST_F(Startup, PlacementOffEveryScreenMovesOntoThePrimaryScreen) {
  Settings("[Form]\nconfirm=1\nLeft=-20000\nTop=-20000\nWidth=500\nHeight=400\n");
  TForm1 form(folder.SettingsPath());
  form.show();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.intersects(form.frameGeometry()));
  // Only the position may be corrected; the stored size is kept.
  EXPECT_EQ(form.frameGeometry().size(), QSize(500, 400));
  form.close();
}

TEST_F(Startup, PartlyVisiblePlacementStaysAsStored) {
  // The window spans x -100 to 399, so on a screen that starts at 0 a strip of 100 pixels is cut
  // off. Being partly visible is enough to keep the placement.
  Settings("[Form]\nconfirm=1\nLeft=-100\nTop=10\nWidth=500\nHeight=400\n");
  TForm1 form(folder.SettingsPath());
  form.show();
  EXPECT_EQ(form.frameGeometry(), QRect(-100, 10, 500, 400));
  form.close();
}

}  // namespace
