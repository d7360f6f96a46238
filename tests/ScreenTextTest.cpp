// What a person reads: no window ever shows one of the program's internal
// names, and every fixed text is whole in the font actually in use.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "platform/Shell.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

// Every text a window shows: its title and its controls' texts.
QStringList ShownTexts(const QWidget& window) {
  // Child controls are searched at any depth and whether shown or hidden, so texts inside the tool
  // bar or the status bar count too.
  QStringList texts{window.windowTitle()};
  for (const QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
  for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) texts << button->text();
  for (const QPlainTextEdit* memo : window.findChildren<QPlainTextEdit*>()) texts << memo->toPlainText();
  for (const QLineEdit* edit : window.findChildren<QLineEdit*>()) texts << edit->text();
  // All entries of a box are taken, not only the current one, since opening the list shows them.
  for (const QComboBox* box : window.findChildren<QComboBox*>())
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

// The texts that are the program's names for its windows and controls.
QStringList InternalNames(std::initializer_list<const QWidget*> windows) {
  // The match is case-sensitive and only at the start of a text: "Label1" is listed, "a Label" is
  // not. The list holds the offending texts themselves, so a failed comparison prints them.
  QStringList names;
  for (const QWidget* window : windows)
    for (const QString& text : ShownTexts(*window))
      for (const char* prefix : {"Label", "Form", "Memo", "StaticText", "ToolBar"})
        if (text.startsWith(QLatin1String(prefix))) names << text;
  return names;
}

// Text with line breaks needs the width of its widest line, not of the whole string. An empty text
// splits into one empty line and gives 0.
int LongestLine(const QWidget& control, const QString& text) {
  int longest = 0;
  for (const QString& line : text.split(u'\n')) longest = std::max(longest, control.fontMetrics().horizontalAdvance(line));
  return longest;
}

// Why the control's text is not whole, or empty when it is. The room is
// the part of the control the style draws the text in.
QString Cut(const QWidget& control) {
  // Both stay 0 for a control that is neither a button nor a label, and such a control then counts
  // as whole.
  int room = 0;
  int needed = 0;
  if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.rect = button->rect();
    // A check box gives part of its width to the square. Asking for the push button's contents
    // would count that part as room for text.
    const bool isBox = qobject_cast<const QCheckBox*>(button) != nullptr;
    room = button->style()
               ->subElementRect(isBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button)
               .width();
    needed = LongestLine(control, button->text());
  } else if (const auto* label = qobject_cast<const QLabel*>(&control)) {
    if (label->wordWrap()) {
      // A wrapping label breaks its own lines, so its width says nothing. What counts is the
      // height its text takes at the present width.
      if (label->heightForWidth(label->width()) > label->height())
        return QStringLiteral("%1 wrapped needs %2 px high, has %3")
            .arg(label->text())
            .arg(label->heightForWidth(label->width()))
            .arg(label->height());
      return {};
    }
    // A label with a frame indents its text by half an "x".
    const int indent = label->indent() >= 0 ? label->indent()
                       : label->frameWidth() > 0 ? label->fontMetrics().horizontalAdvance(u'x') / 2
                                                 : 0;
    // The margin is lost on both sides, the indent on one: contents 100 px wide with margin 2 and
    // indent 3 leave 93 px.
    room = label->contentsRect().width() - 2 * label->margin() - indent;
    needed = LongestLine(control, label->text());
    const int lines = static_cast<int>(label->text().count(u'\n')) + 1;
    // Height is tested before width, with 2 px of slack for the line spacing: one line of 15 px
    // passes in 13 px and is reported in 12 px.
    if (lines * label->fontMetrics().lineSpacing() > label->contentsRect().height() + 2)
      return QStringLiteral("%1: %2 lines in %3 px").arg(label->text()).arg(lines).arg(label->contentsRect().height());
  }
  if (needed <= room) return {};
  // The name comes from the property ExpectWhole sets before calling Cut, because a plain QWidget
  // has no text to ask for.
  return QStringLiteral("%1 needs %2 px, has %3").arg(control.property("shownText").toString()).arg(needed).arg(room);
}

// A cut text does not end the check, so one run reports each cut control in the list. The property
// set here stays on the control, and later failure messages read it again.
void ExpectWhole(std::initializer_list<QWidget*> controls) {
  for (QWidget* control : controls) {
    if (const auto* label = qobject_cast<QLabel*>(control)) control->setProperty("shownText", label->text());
    if (const auto* button = qobject_cast<QAbstractButton*>(control)) control->setProperty("shownText", button->text());
    const QString cut = Cut(*control);
    EXPECT_TRUE(cut.isEmpty()) << cut.toStdString();
  }
}

// Left to right, none under the next.
void ExpectInARow(std::initializer_list<QWidget*> row) {
  const QWidget* before = nullptr;
  for (QWidget* control : row) {
    if (before) {
      // QRect::right() is the last pixel inside, hence the + 1: a control at 0 that is 75 wide
      // ends at 74, and the next may start at 75. Positions are relative to the parent, so a row
      // must hold controls of one parent.
      EXPECT_GE(control->x(), before->geometry().right() + 1) << control->objectName().toStdString();
    }
    before = control;
  }
}

// Gives each test its own settings folder and a local TLS server that can keep a download waiting.
// The windows are locals of the tests, so they are gone before the destructor below runs.
class ScreenText : public ::testing::Test {
 protected:
  ScreenText()
      : certificates(demo::Certificates::Make()),
        server(certificates, [](const demo::HttpRequest& request) {
          demo::HttpReply reply;
          reply.body = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1500, 't');
          // HEAD requests are held until Release(), while other methods get the 1508-byte body at
          // once. A run that starts with HEAD therefore stays at its beginning for as long as a
          // test wants to look at it.
          if (request.method == "HEAD") reply.kind = demo::HttpReply::Kind::Hold;  // a slow server
          return reply;
        }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    // With confirm=1 the terms count as accepted, so a test can show the main window without going
    // through the notice.
    folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n");
  }
  ~ScreenText() override {
    // Held requests are let go before the workers are waited for, so none is left waiting for a
    // reply that is kept back. Both steps run while the server and the folder still exist, as
    // members are destroyed after this body.
    server.Release();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  // Members are initialised in the order they are declared, so the certificates must stay above
  // the server that is built from them.
  demo::Certificates certificates;
  demo::TlsServer server;
};

TEST_F(ScreenText, NoWindowShowsAnInternalName) {
  TForm1 form(folder.SettingsPath());
  TFormDownload levels;
  TFormDounloading progress;
  TForm2 terms(form.Servers().termsUrl);
  // This looks before any show(), so a text that is filled in only on showing is caught while it
  // still holds its first value.
  EXPECT_EQ(InternalNames({&form, &levels, &progress, &terms}), QStringList{}) << "as created";

  form.show();
  levels.show();
  EXPECT_EQ(InternalNames({&form, &levels}), QStringList{}) << "shown";
  levels.hide();

  // A run against a slow server: started, working, then stopped.
  DownloadRequest request;
  request.layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(server.HostAndPort()), ".png", "/std"};
  request.mapRoot = folder.MapRoot();
  // The server's certificate comes from the fixture's own authority, which the client knows only
  // through this file.
  request.httpOptions.caFile = folder.Path("ca.pem");
  request.zoom = 12;
  request.tiles = {{12, 3636, 1611}};
  // The request and the total must be in place before show(), which starts the run.
  progress.Request = request;
  progress.TotalTiles = 1;
  progress.show();
  EXPECT_EQ(InternalNames({&progress}), QStringList{}) << "started";
  ASSERT_TRUE(support::WaitFor([&] { return progress.Label1->text() == QStringLiteral("やっとります"); }));
  // Once the server has seen a request the run is under way, and with the reply held no tile can
  // finish. The state checked next therefore cannot slip past.
  ASSERT_TRUE(support::WaitFor([&] { return !server.Requests().empty(); }));
  EXPECT_EQ(InternalNames({&progress}), QStringList{}) << "before the first tile is done";
  EXPECT_TRUE(progress.Label3->text().isEmpty() || progress.Label3->text() == "0");
  progress.Button1->click();
  // The stop has to take effect while the request is still held, since Release() is called only in
  // the destructor.
  ASSERT_TRUE(support::WaitFor([&] { return !progress.Button2->isHidden(); }));
  EXPECT_EQ(InternalNames({&progress}), QStringList{}) << "ended";
}

TEST_F(ScreenText, ToolBarCaptionsAndTheCreditOfEveryLayerAreWhole) {
  TForm1 form(folder.SettingsPath());
  for (int layer = 0; layer < static_cast<int>(form.Layers.size()); ++layer) {
    SCOPED_TRACE(layer);
    // Setting the index that is already current sends no change signal, so that pass checks the
    // window as it stands.
    form.ComboBox1->setCurrentIndex(layer);
    ExpectWhole({form.Button1, form.Button2, form.Button3, form.CheckBox1, form.CheckBox2, form.Label1});
    ExpectInARow({form.Button1, form.Button2, form.Button3, form.CheckBox1, form.CheckBox2, form.ToolButton1,
                  form.ComboBox1, form.ToolButton2, form.Label1});
    // Lower bounds only: a longer caption may push its neighbours to the right, but nothing may
    // move left of its place.
    EXPECT_GE(form.CheckBox1->x(), 225) << "places kept";
    EXPECT_GE(form.Label1->x(), 585);
    EXPECT_LE(form.Label1->geometry().bottom(), form.ToolBar1->height() - 1);
  }
  EXPECT_EQ(form.Button1->geometry(), QRect(0, 2, 75, 20)) << "a caption that fits keeps its place and size";
}

// Panels as wide as their widest readouts: far east at zoom 18, extreme
// numbers from the settings file, a height over the highest mountain.
TEST_F(ScreenText, StatusPanelsGrowToTheirTextAndNeverOverlap) {
  TForm1 form(folder.SettingsPath());
  form.show();
  // Least widths by panel index. The loop below reads one entry for each panel, so a panel added
  // to the bar needs an entry here.
  const int given[] = {60, 80, 80, 100, 100, 80, 120, 80, 100};
  struct Case {
    const char* guards;
    int zoom, col, row;
    QPoint pointer;
  } const cases[] = {
      {"the view as it starts", 5, 28, 12, {10, 10}},
      {"far south-west at zoom 18", 18, 1, 262142, {767, 767}},
      {"numbers of ten digits", 18, -2147483647, -2147483647, {767, 767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    form.View().Place({c.zoom, c.col, c.row}, {128, 128});
    form.UpdateStatusBar();
    // The handler is called directly, without a real mouse event, to fill the readouts that depend
    // on the pointer.
    form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, c.pointer.x(), c.pointer.y());
    // Set after both updates, so that neither can replace this text before the panels are
    // measured.
    form.StatusBar1->SetPanelText(7, QStringLiteral("-12345.6789012345m"));
    platform::StatusBar& bar = *form.StatusBar1;
    for (int i = 0; i < bar.PanelCount(); ++i) {
      QLabel* panel = bar.Panel(i);
      EXPECT_GE(panel->width(), given[i]) << i;
      ExpectWhole({panel});
      // Side by side in a row, a row more where a text would pass the end.
      if (i > 0 && panel->y() == bar.Panel(i - 1)->y()) {
        EXPECT_GE(panel->x(), bar.Panel(i - 1)->geometry().right() + 1) << i;
      }
      if (i > 0 && panel->y() != bar.Panel(i - 1)->y()) {
        EXPECT_EQ(panel->x(), 0) << i;
      }
      if (!panel->text().isEmpty()) {
        // The text's own width is measured here, not the panel's: a panel may run past the end of
        // the bar as long as its text does not.
        EXPECT_LE(panel->x() + platform::WidthForText(*panel), bar.width()) << i << " read to its end";
      }
    }
    // The bar lies whole in the window, below the map.
    EXPECT_EQ(bar.geometry().bottom(), form.height() - 1);
    // The bar is exactly as high as its rows: a last panel at y 20 and 20 high has its bottom at
    // 39, so the bar must be 40 high.
    EXPECT_EQ(bar.height(), bar.Panel(bar.PanelCount() - 1)->geometry().bottom() + 1);
    EXPECT_EQ(form.Image1->geometry().bottom() + 1, bar.y());
  }
  // Short texts again: the panels stay as wide as they grew, so nothing moves
  // under the pointer; a new window width starts them afresh.
  form.View().Place({5, 28, 12}, {128, 128});
  form.UpdateStatusBar();
  form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, 10, 10);
  EXPECT_GT(form.StatusBar1->Panel(1)->width(), given[1]);
  form.resize(form.width() + 40, form.height());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(form.StatusBar1->Panel(i)->width(), given[i]) << i;
}

TEST_F(ScreenText, DialogTextsAreWhole) {
  TFormDownload levels;
  // Zoom and count come before the boxes are ticked, because the total is worked out from them.
  levels.RequestZoom = 5;
  levels.RequestCount = 36;
  for (QCheckBox* box : levels.LevelBoxes) box->setChecked(true);  // the largest total there is
  for (QCheckBox* box : levels.LevelBoxes) ExpectWhole({box});
  ExpectWhole({levels.Label1, levels.AllLevelsButton, levels.NoLevelsButton, levels.ExportButton, levels.Button1,
               levels.Button2});
  ExpectInARow({levels.AllLevelsButton, levels.NoLevelsButton});
  ExpectInARow({levels.ExportButton, levels.Button1, levels.Button2});
  EXPECT_LE(levels.Label1->geometry().right(), levels.width() - 1);
  EXPECT_LE(levels.Button2->geometry().right(), levels.width() - 1);

  TFormDounloading progress;
  // The total for 36 tiles of zoom 5 with every level down to 18: 36 + 144 + ... + 36 × 4^13 = 12
  // × (4^14 - 1) = 3221225460. It is past the range of a signed 32-bit number.
  progress.TotalTiles = 3221225460;
  progress.OnExport = [] {};
  progress.ExportButton->show();
  DownloadCounts largest;
  largest.downloaded = largest.cached = largest.notOnServer = largest.failed = largest.noAnswer = largest.damaged =
      3221225459;
  // 70000 bytes for each tile gives 225485782130000, which needs 64 bits.
  largest.bytes = std::int64_t{3221225459} * 70000;
  // One window goes through all four endings, so each must also replace whatever texts the one
  // before it left.
  for (auto end : {&TFormDounloading::ShowFinished, &TFormDounloading::ShowIncomplete, &TFormDounloading::ShowStopped,
                   &TFormDounloading::ShowFailed}) {
    progress.UpdateProgress({{"Download18/262143/262143"}, largest, {}});
    (progress.*end)();
    ExpectWhole({progress.Label1, progress.Label2, progress.Label3, progress.Label4, progress.Label5,
                 progress.Label6, progress.Label7, progress.Label8, progress.Label9, progress.NotFoundTitle,
                 progress.NotFoundCount, progress.FailedTitle, progress.FailedCount, progress.NoAnswerTitle,
                 progress.NoAnswerCount, progress.RateTitle, progress.RateValue, progress.BytesTitle,
                 progress.BytesValue, progress.LeftTitle, progress.LeftValue, progress.MissingLabel,
                 progress.LogTitle, progress.Button1, progress.Button2, progress.ExportButton});
    // Each count beside its title, none under the next column.
    ExpectInARow({progress.Label1, progress.Label6, progress.Label7});
    ExpectInARow({progress.Label2, progress.Label3, progress.RateTitle, progress.RateValue});
    ExpectInARow({progress.Label4, progress.Label5, progress.BytesTitle, progress.BytesValue});
    ExpectInARow({progress.NotFoundTitle, progress.NotFoundCount, progress.LeftTitle, progress.LeftValue});
    ExpectInARow({progress.FailedTitle, progress.FailedCount});
    ExpectInARow({progress.NoAnswerTitle, progress.NoAnswerCount});
    ExpectInARow({progress.Label8, progress.Label9});
    ExpectInARow({progress.ExportButton, progress.Button2});
    for (QLabel* value : {progress.Label7, progress.RateValue, progress.BytesValue, progress.LeftValue,
                          progress.MissingLabel})
      EXPECT_LE(value->geometry().right(), progress.width() - 1) << value->text().toStdString();
  }

  TForm2 terms("https://maps.gsi.go.jp/development/ichiran.html");
  // The order matters: the loop below takes each control to stand under the one before it.
  const std::initializer_list<QWidget*> column = {terms.Label1,      terms.Label2, terms.Label3, terms.StaticText1,
                                                  terms.StaticText2, terms.StaticText3, terms.Label4, terms.Label5,
                                                  terms.Label6,      terms.Label7, terms.Label8, terms.Label9,
                                                  terms.Label10,     terms.Button1};
  // This also sets the shownText property that the messages in the loop print.
  ExpectWhole(column);
  // Button2 is kept out of the column because it shares a row with Button1 and would fail the
  // top-to-bottom check.
  ExpectWhole({terms.Button2});
  // Top to bottom, each below the one before, all inside the dialog.
  const QWidget* above = nullptr;
  for (QWidget* control : column) {
    if (above) {
      EXPECT_GE(control->y(), above->geometry().bottom() + 1) << control->property("shownText").toString().toStdString();
    }
    EXPECT_TRUE(terms.rect().contains(control->geometry())) << control->property("shownText").toString().toStdString();
    above = control;
  }
  EXPECT_EQ(terms.Button2->y(), terms.Button1->y());
  EXPECT_TRUE(terms.rect().contains(terms.Button2->geometry()));
}

// The notice names all three providers and where their rules are.
TEST_F(ScreenText, TheTermsNoticeNamesEveryProvider) {
  TForm2 terms("https://maps.gsi.go.jp/development/ichiran.html");
  // Joined with line breaks, so an expected text cannot be found across the seam of two labels.
  const QString all = ShownTexts(terms).join(u'\n');
  for (const char* expected : {"国土地理院", "https://maps.gsi.go.jp/development/ichiran.html", "© OpenStreetMap contributors",
                               "https://www.openstreetmap.org/copyright",
                               "https://operations.osmfoundation.org/policies/tiles/", "© OpenTopoMap (CC-BY-SA)",
                               "https://opentopomap.org/about"})
    EXPECT_TRUE(all.contains(QString::fromUtf8(expected))) << expected;
  QStringList opened;
  // Clicks are recorded instead of opening a browser. The opener refers to the local list, so it
  // is reset before the test ends.
  platform::SetUrlOpener([&](const QString& url) { opened << url; });
  for (QLabel* link : {terms.Label7, terms.Label8, terms.Label10}) QTest::mouseClick(link, Qt::LeftButton);
  platform::SetUrlOpener({});
  // Comparing whole lists checks that each click opened exactly one address, and in the order
  // clicked.
  EXPECT_EQ(opened, (QStringList{OsmCopyrightUrl(), OsmTilePolicyUrl(), TopoAboutUrl()}));
}

}  // namespace
