/*
 * Runs nginx as a child process that serves a folder on a loopback port, with its certificate,
 * configuration and logs in a temporary folder. The constructor does the whole start in order:
 * find the program, pick a port, write the files, launch, then try to connect for up to ten
 * seconds. A failed step is not thrown but leaves a text in m_error and m_running false, so
 * callers have to ask before using the server. The log methods read their file afresh on each
 * call.
 */
#include "tools/demo/NginxServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace demo {
namespace {

// A file that cannot be opened counts as an empty log. Empty parts are dropped, so the newline
// that ends the last entry adds none: "a\nb\n" gives two lines.
QStringList LinesOf(const QString& path) {
  QFile log(path);
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// A port nothing listens on now; nginx takes it a moment later.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // sin_port is still 0 here, which makes the kernel choose a free port; getsockname() reads back
  // which one. If any call fails, the result stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // The port has to be given up again, or nginx could not bind to it.
  if (fd >= 0) ::close(fd);
  return port;
}

// Tests for a listener with a bare TCP connect that is closed at once. No TLS handshake takes
// place, so success says nothing about the certificate.
bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// A write that takes fewer bytes than given counts as a failure, like a file that cannot be
// opened.
bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

QString NginxServer::Program() {
  // The fixed path comes first because /usr/sbin is often missing from an ordinary user's PATH. An
  // empty result means that neither place has nginx.
  if (QFile::exists(QStringLiteral("/usr/sbin/nginx"))) return QStringLiteral("/usr/sbin/nginx");
  return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

NginxServer::NginxServer(const Certificates& certificates, const QString& root, bool http2) {
  const QString program = Program();
  if (program.isEmpty()) {
    m_error = QStringLiteral("nginx is not installed");
    return;
  }
  m_port = FreePort();
  const QString dir = m_dir.path();
  if (!WriteFile(dir + "/server.pem", certificates.serverCertPem) || !WriteFile(dir + "/server.key", certificates.serverKeyPem)) {
    m_error = QStringLiteral("cannot write the certificate");
    return;
  }
  // One process as the user who runs the tests: no master, no daemon, every
  // file in the folder of its own.
  const QString config = QStringLiteral(
                             "daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                             "error_log %1/error.log warn;\nevents { worker_connections 256; }\n"
                             "http {\n"
                             "  log_format lines '$request_method $uri $server_protocol $connection';\n"
                             "  log_format answers '$request_method $uri $status $body_bytes_sent $msec $request_time';\n"
                             "  access_log %1/access.log lines;\n"
                             "  access_log %1/answers.log answers;\n"
                             "  client_body_temp_path %1/body; proxy_temp_path %1/proxy; fastcgi_temp_path %1/fastcgi;\n"
                             "  uwsgi_temp_path %1/uwsgi; scgi_temp_path %1/scgi;\n"
                             "  types { image/png png; }\n"
                             "  keepalive_requests 10000;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:%2 ssl%3;\n"
                             "    ssl_certificate %1/server.pem;\n    ssl_certificate_key %1/server.key;\n"
                             "    root %4;\n"
                             "  }\n"
                             "}\n")
                             .arg(dir)
                             .arg(m_port)
                             .arg(http2 ? QStringLiteral(" http2") : QString())
                             .arg(root);
  if (!WriteFile(dir + "/nginx.conf", config.toUtf8())) {
    m_error = QStringLiteral("cannot write the configuration");
    return;
  }
  m_process.setProcessChannelMode(QProcess::MergedChannels);
  m_process.start(program, {QStringLiteral("-p"), dir, QStringLiteral("-c"), dir + "/nginx.conf"});
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 10000) {
    if (m_process.state() == QProcess::NotRunning) break;
    if (Accepts(m_port)) {
      // Set once, when the first connect succeeds; it is not updated if nginx ends later.
      m_running = true;
      return;
    }
    QThread::msleep(20);
  }
  // A start that timed out also gets here, and the destructor then ends the process. If error.log
  // does not exist, the read below just adds nothing.
  QFile log(dir + "/error.log");
  log.open(QIODevice::ReadOnly);
  m_error = QStringLiteral("nginx did not start: ") + QString::fromUtf8(m_process.readAll() + log.readAll()).trimmed();
}

NginxServer::~NginxServer() {
  // Asks nginx to end first and kills it only after five seconds. m_dir is declared before
  // m_process and so destroyed after it, which keeps the folder in place until the process is
  // gone.
  if (m_process.state() != QProcess::NotRunning) {
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }
}

// nginx logs a request when it has finished with it, so a transfer still under way is not listed
// yet.
QStringList NginxServer::AccessLog() const { return LinesOf(m_dir.path() + "/access.log"); }

QStringList NginxServer::AnswerLog() const { return LinesOf(m_dir.path() + "/answers.log"); }

}  // namespace demo
