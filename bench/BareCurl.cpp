/*
 * Fetches lists of addresses through libcurl in two ways, with little besides the transfers in the
 * timed path. The class keeps one easy handle for its whole life and sends its requests through
 * Perform, which sets what differs from one request to the next and turns a failure into an
 * exception. BareMultiFetch drives several slots from one multi handle instead; a slot does the
 * HEAD, then the GET, then takes the next address in the list.
 */
#include "bench/BareCurl.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <chrono>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

// libcurl treats a return other than the size it passed as a write error, so the full size is
// claimed though nothing is kept.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// A short write returns 0, which makes libcurl end the transfer with an error that Perform then
// throws.
size_t WriteTo(char* data, size_t size, size_t count, void* file) {
  const auto bytes = static_cast<qint64>(size * count);
  return static_cast<QSaveFile*>(file)->write(data, bytes) == bytes ? size * count : 0;
}

}  // namespace

// The first refusal stays in result and the later settings are skipped, so the single check at the
// end reports the setting that failed. libcurl keeps the address of m_error, so the object has to
// stay where it is; the deleted copies see to that.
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
  // libcurl may leave the buffer untouched when it has no detail to give, and the text of an
  // earlier failure would then be added to this one.
  m_error[0] = '\0';
  CURLcode result = curl_easy_setopt(easy, CURLOPT_URL, url.constData());
  // The handle remembers its options, so callback and target are set again for each request;
  // otherwise a discarded body could go to the file of an earlier call.
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, file ? &WriteTo : &Discard);
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_NOBODY, head ? 1L : 0L);
  // After a HEAD on the same handle this puts the method back to GET.
  if (result == CURLE_OK && !head) result = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (result == CURLE_OK) result = curl_easy_perform(easy);
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string(curl_easy_strerror(result)) + " " + m_error + ": " + url.toStdString());
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A 404 is a successful transfer to libcurl, so the status needs a check of its own.
  if (status != 200) throw std::runtime_error("status " + std::to_string(status) + ": " + url.toStdString());
}

void BareCurl::Fetch(const std::vector<QByteArray>& urls, bool withHead) {
  for (const QByteArray& url : urls) {
    if (withHead) Perform(url, true);
    Perform(url, false);
  }
}

// paths[i] belongs to urls[i], so paths needs at least as many entries.
void BareCurl::FetchToFiles(const std::vector<QByteArray>& urls, const QStringList& paths) {
  QString madeDirectory;
  for (size_t i = 0; i < urls.size(); ++i) {
    const QString& path = paths.at(qsizetype(i));
    const QString directory = QFileInfo(path).path();
    // Neighbouring tiles often share a directory, so mkpath is skipped while the directory stays
    // the same. Coming back to an earlier one is harmless, as mkpath succeeds on a directory that
    // exists.
    if (directory != madeDirectory && !QDir().mkpath(directory))
      throw std::runtime_error("cannot make " + directory.toStdString());
    madeDirectory = directory;
    Perform(urls[i], true);
    // If the GET throws before commit, the QSaveFile drops its temporary file and path never holds
    // a partial body.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot create " + path.toStdString());
    Perform(urls[i], false, &file);
    if (!file.commit()) throw std::runtime_error("cannot write " + path.toStdString());
  }
}

namespace {

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One slot of the multi loop: the address it works on and whether its HEAD is done.
struct Slot {
  std::unique_ptr<CURL, void (*)(CURL*)> easy{curl_easy_init(), &curl_easy_cleanup};
  size_t index = 0;
  bool headDone = false;
  char error[CURL_ERROR_SIZE] = {};
};

}  // namespace

double BareMultiFetch(const QByteArray& caFile, const std::vector<QByteArray>& warmUp,
                      const std::vector<QByteArray>& all, int connections, int inFlight) {
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi) throw std::runtime_error("libcurl could not make a multi handle");
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(inFlight));
  // libcurl keeps pointers to each slot and its error buffer, so the slots live on the heap, where
  // a growing vector does not move them.
  std::vector<std::unique_ptr<Slot>> slots;
  const std::vector<QByteArray>* list = &warmUp;
  size_t next = 0;
  int active = 0;  // added to the multi handle: perform's count can reach 0 before their ends are read
  const auto start = [&](Slot& slot) {
    ++active;
    CURL* easy = slot.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, (*list)[slot.index].constData());
    curl_easy_setopt(easy, CURLOPT_NOBODY, slot.headDone ? 0L : 1L);
    if (slot.headDone) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) throw std::runtime_error("libcurl refused a transfer");
  };
  for (int i = 0; i < inFlight; ++i) {
    auto slot = std::make_unique<Slot>();
    CURL* easy = slot->easy.get();
    if (!easy) throw std::runtime_error("libcurl could not make a transfer handle");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->error);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A new transfer waits to learn whether an existing connection can multiplex before it opens
    // another.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, slot.get());
    slots.push_back(std::move(slot));
  }
  const auto run = [&](const std::vector<QByteArray>& urls) {
    list = &urls;
    next = 0;
    int running = 0;
    for (const auto& slot : slots) {
      if (next >= urls.size()) break;
      slot->index = next++;
      slot->headDone = false;
      start(*slot);
    }
    while (active > 0) {
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        Slot* slot = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
        curl_multi_remove_handle(multi.get(), easy);
        --active;
        const std::string url = urls[slot->index].toStdString();
        if (message->data.result != CURLE_OK)
          throw std::runtime_error(std::string(curl_easy_strerror(message->data.result)) + " " + slot->error + ": " + url);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) throw std::runtime_error("status " + std::to_string(status) + ": " + url);
        // With 8 slots and 18 addresses, addresses 0 to 7 start first; the slot whose GET ends
        // first takes address 8.
        if (!slot->headDone) {
          slot->headDone = true;
          start(*slot);
        } else if (next < urls.size()) {
          slot->index = next++;
          slot->headDone = false;
          start(*slot);
        }
      }
      // Starts the transfers just added, which would otherwise sit through the wait below.
      curl_multi_perform(multi.get(), &running);
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
  };
  run(warmUp);
  const auto begun = std::chrono::steady_clock::now();
  run(all);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

}  // namespace bench
