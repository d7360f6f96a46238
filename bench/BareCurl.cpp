#include "bench/BareCurl.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

size_t WriteTo(char* data, size_t size, size_t count, void* file) {
  const auto bytes = static_cast<qint64>(size * count);
  return static_cast<QSaveFile*>(file)->write(data, bytes) == bytes ? size * count : 0;
}

}  // namespace

BareCurl::BareCurl(const QByteArray& caFile) : m_easy(curl_easy_init()) {
  if (!m_easy) throw std::runtime_error("libcurl could not make a transfer handle");
  CURL* easy = m_easy.get();
  CURLcode result = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK) result = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, m_error);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, "");
  set(CURLOPT_CAINFO, caFile.constData());
  set(CURLOPT_WRITEFUNCTION, &Discard);
  if (result != CURLE_OK) throw std::runtime_error(std::string("libcurl refused a setting: ") + curl_easy_strerror(result));
}

void BareCurl::Perform(const QByteArray& url, bool head, void* file) {
  CURL* easy = m_easy.get();
  m_error[0] = '\0';
  CURLcode result = curl_easy_setopt(easy, CURLOPT_URL, url.constData());
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, file ? &WriteTo : &Discard);
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_NOBODY, head ? 1L : 0L);
  if (result == CURLE_OK && !head) result = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (result == CURLE_OK) result = curl_easy_perform(easy);
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string(curl_easy_strerror(result)) + " " + m_error + ": " + url.toStdString());
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw std::runtime_error("status " + std::to_string(status) + ": " + url.toStdString());
}

void BareCurl::Fetch(const std::vector<QByteArray>& urls, bool withHead) {
  for (const QByteArray& url : urls) {
    if (withHead) Perform(url, true);
    Perform(url, false);
  }
}

void BareCurl::FetchToFiles(const std::vector<QByteArray>& urls, const QStringList& paths) {
  QString madeDirectory;
  for (size_t i = 0; i < urls.size(); ++i) {
    const QString& path = paths.at(qsizetype(i));
    const QString directory = QFileInfo(path).path();
    if (directory != madeDirectory && !QDir().mkpath(directory))
      throw std::runtime_error("cannot make " + directory.toStdString());
    madeDirectory = directory;
    Perform(urls[i], true);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot create " + path.toStdString());
    Perform(urls[i], false, &file);
    if (!file.commit()) throw std::runtime_error("cannot write " + path.toStdString());
  }
}

}  // namespace bench
