#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>

#include "tools/demo/TlsServer.h"

namespace demo {

// Debian's nginx serving a folder over HTTPS on 127.0.0.1, HTTP/2 on or off,
// with a certificate of the test's authority: a real HTTP/2 peer for the
// tests and the benchmarks. Not for the program itself.
class NginxServer {
 public:
  // Whether nginx is installed (/usr/sbin/nginx or on PATH).
  static QString Program();

  // Serves root; started once Running() holds. Why it is not, in Error().
  NginxServer(const Certificates& certificates, const QString& root, bool http2);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool Running() const { return m_running; }
  QString Error() const { return m_error; }
  std::uint16_t Port() const { return m_port; }
  QString HostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

  // One line a request: "<method> <uri> <protocol> <connection serial>".
  QStringList AccessLog() const;
  // One line an answer: "<method> <uri> <status> <body bytes> <end> <seconds>",
  // the end in seconds since the epoch and both to the millisecond; the
  // request came at <end> less <seconds>.
  QStringList AnswerLog() const;

 private:
  QTemporaryDir m_dir;
  QProcess m_process;
  std::uint16_t m_port = 0;
  bool m_running = false;
  QString m_error;
};

}  // namespace demo
