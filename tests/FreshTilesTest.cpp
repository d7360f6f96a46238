// Fresh tiles in the window: F5 asks after every tile in view with one
// conditional GET each, says so, and repaints the one the server changed, and Ctrl+K
// opens the cache dialog on the window's cache.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <mutex>
#include <optional>

#include "caching/CacheDialog.h"
#include "main/MainForm.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

// Runs the window against a local TLS server whose answers the test controls. The fixture writes
// settings that point the window at that server, and Answer sends tiles with an ETag and one plain
// colour, so a single pixel tells which version is held. The F5 test fills the view, sets the
// changed flag under the mutex, presses the key and compares the server's request log with the
// tiles in view.
QByteArray Png(QRgb colour) {
  QImage image(256, 256, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes + QByteArray(1000, '\0');  // past the picture's end, where no decoder reads: a usable size
}

const QByteArray kCentre = "/xyz/std/12/3637/1612.png";

class FreshTiles : public ::testing::Test {
 protected:
  FreshTiles()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    folder.WriteSettings(QStringLiteral("[Servers]\nGsiHost=%1\nCaFile=%2\n[Form]\nconfirm=1\n"
                                        "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n")
                             .arg(server.HostAndPort(), folder.Path("ca.pem")));
  }
  // The window goes first, then the server, so no request can reach Answer once the members it
  // reads are being destroyed.
  ~FreshTiles() override {
    form.reset();
    server.Stop();
  }

  // Every tile is version 1 and fresh for an hour, but the centre, once changed.
  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    const QByteArray version = changed && request.target == kCentre ? "\"v2\"" : "\"v1\"";
    HttpReply reply;
    // A tag that matches the current version gets 304 without a body. After the change the
    // centre's "v1" no longer matches "v2", so only that tile is sent again, in red.
    if (request.Header("If-None-Match") == version) {
      reply.status = 304;
      reply.reason = "Not Modified";
      return reply;
    }
    reply.headers = {{"ETag", version}, {"Cache-Control", "max-age=3600"}};
    reply.body = Png(version == "\"v2\"" ? qRgb(200, 30, 30) : qRgb(30, 30, 200));
    return reply;
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  demo::Certificates certificates;
  std::mutex mutex;
  bool changed = false;
  // Declared after the certificates, mutex and flag: its constructor takes the certificates, and
  // its handler uses the other two.
  demo::TlsServer server;
  std::optional<TForm1> form;
};

TEST_F(FreshTiles, F5AsksAfterEveryTileInViewAndRepaintsTheOneThatChanged) {
  form.emplace(folder.SettingsPath());
  form->show();
  const LayerTileKey centre{0, {12, 3637, 1612}};
  ASSERT_TRUE(support::WaitFor([&] {
    return form->Memory().HasPicture(centre) && form->View().Needed(form->Memory()).empty() &&
           form->TilesOnTheirWay() == 0;
  }));
  ASSERT_NE(form->Memory().Picture(centre), nullptr);
  EXPECT_EQ(form->Memory().Picture(centre)->pixel(5, 5), qRgb(30, 30, 200));
  const size_t inView = form->View().Needed(TileMemory(0)).size();
  server.ClearRequests();

  // Fresh for an hour: nothing is asked until F5.
  {
    std::lock_guard lock(mutex);
    changed = true;
  }
  EXPECT_TRUE(form->FormKeyDown(Qt::Key_F5));
  // Said quietly, with the number of tiles asked after.
  const QString said = form->QuietBar->Text();
  ASSERT_TRUE(support::WaitFor([&] {
    return server.Requests().size() == inView &&
           form->Memory().Picture(centre) && form->Memory().Picture(centre)->pixel(5, 5) == qRgb(200, 30, 30);
  })) << server.Requests().size() << " of " << inView;
  EXPECT_EQ(said, QStringLiteral("表示中の %1 枚を確認しています").arg(server.Requests().size()));
  for (const HttpRequest& request : server.Requests()) {
    EXPECT_EQ(request.method, "GET") << request.target.toStdString();
    EXPECT_FALSE(request.Header("If-None-Match").isEmpty()) << request.target.toStdString();
  }
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

TEST_F(FreshTiles, CtrlKOpensTheCacheDialogOnTheWindowsCache) {
  form.emplace(folder.SettingsPath());
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  bool shown = false;
  // Set up before the key press, because the dialog is answered while FormKeyDown is still
  // running. A failed ASSERT leaves only this lambda; shown then stays false and fails the test
  // below.
  support::AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<CacheDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    shown = true;
    EXPECT_EQ(dialog->parentWidget(), &*form);
    EXPECT_TRUE(dialog->FolderLabel->text().contains(QStringLiteral("Maps"))) << dialog->FolderLabel->text().toStdString();
    dialog->reject();
  });
  EXPECT_TRUE(form->FormKeyDown(Qt::Key_K, Qt::ControlModifier));
  EXPECT_TRUE(shown);
}

}  // namespace
