#include "tiles/TileLoader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <set>
#include <sys/stat.h>

#include "tiles/MBTilesReader.h"
#include "platform/Picture.h"
#include "platform/ToolkitError.h"

namespace {

// In the form the window draws fastest, made here rather than at every frame.
QImage ForDrawing(QImage picture) {
  const QImage::Format wanted =
      picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
  if (picture.format() != wanted) picture.convertTo(wanted);
  return picture;
}

// How long the cache is read before the network gets its turn again.
constexpr auto LookUpSlice = std::chrono::milliseconds(8);

}  // namespace

TileLoader::TileLoader(platform::HttpOptions options, QString mapRoot, bool readOnly, Delivered delivered,
                       DirectoryFailure onDirectoryFailure)
    : m_mapRoot(std::move(mapRoot)),
      m_readOnly(readOnly),
      m_delivered(std::move(delivered)),
      m_engine(std::make_unique<FetchEngine>(std::move(options))),
      m_store(std::make_unique<TileStore>(*m_engine, std::move(onDirectoryFailure))) {
  m_store->SetReadOnly(readOnly);
  m_engine->SetStopCheck([this] { return m_stopping.load(); });
  m_decoders.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 4));
  m_thread = std::thread([this] { Work(); });
}

TileLoader::~TileLoader() {
  m_stopping = true;
  m_fileStop->Stop();
  m_engine->Wake();
  m_thread.join();
  m_decoders.waitForDone();
  m_store.reset();
  m_engine.reset();
}

void TileLoader::Wish(std::vector<Want> wanted, bool cacheOnly) {
  {
    std::lock_guard lock(m_mutex);
    m_wish = std::move(wanted);
    m_newWish = true;
    m_wishCacheOnly = cacheOnly;
    // Counted at once, so nobody waiting for the tiles sees none on their way meanwhile.
    m_onTheirWay += static_cast<int>(m_wish.size());
  }
  m_engine->Wake();
}

void TileLoader::Refresh(std::vector<Want> wanted) {
  {
    std::lock_guard lock(m_mutex);
    // A file's tiles are never asked after anywhere.
    for (Want& want : wanted)
      if (!want.layer.File && !want.standIns) m_refresh.push_back(std::move(want));
    CountLocked();
  }
  m_engine->Wake();
}

void TileLoader::SetIndex(TileIndex* index, FreshnessBounds bounds) {
  std::lock_guard lock(m_mutex);  // the loader's thread takes it under the same lock, with its next wish
  m_index = index;
  m_store->SetIndex(index, bounds);
}

std::vector<QString> TileLoader::UnansweredHosts() const {
  std::lock_guard lock(m_mutex);
  return m_unanswered;
}

void TileLoader::Work() {
  const auto finished = [this](FetchEngine::JobId id, const FetchEngine::Result& result) {
    Finished(id, result);
    Count();
  };
  while (!m_stopping) {
    TakeWish();
    TakeLeftWork();
    // What the cache holds first, a slice at a time, so a new wish and the
    // network are never kept waiting long.
    const auto until = std::chrono::steady_clock::now() + LookUpSlice;
    while (!m_toLookUp.empty() && !m_stopping && std::chrono::steady_clock::now() < until) {
      const Want next = std::move(m_toLookUp.front());
      m_toLookUp.pop_front();
      LookUp(next);
      Count();
    }
    m_engine->Pump(m_toLookUp.empty() ? 200 : 0, finished);
    std::vector<QString> unanswered = m_engine->UnansweredHosts();
    std::lock_guard lock(m_mutex);
    m_unanswered.swap(unanswered);
  }
  // The stop check ends every transfer; what was complete is still put in place.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!m_engine->Idle() && std::chrono::steady_clock::now() < giveUp)
    m_engine->Pump(10, [](FetchEngine::JobId, const FetchEngine::Result&) {});
}

void TileLoader::TakeWish() {
  std::vector<Want> wish;
  std::unique_lock lock(m_mutex);
  if (!m_newWish) return;
  wish.swap(m_wish);
  m_newWish = false;
  m_cacheOnly = m_wishCacheOnly;
  m_inCache.clear();
  std::set<LayerTileKey> wanted;
  for (const Want& want : wish)
    if (!want.standIns) wanted.insert(want.key);
  // What is no longer wanted goes: unsent requests are never sent, and a
  // tile under way gets no GET after its HEAD; a GET in flight still fills
  // the cache.
  for (auto it = m_jobOf.begin(); it != m_jobOf.end();) {
    if (wanted.count(it->first) || m_revalidating.count(it->second)) {
      ++it;
      continue;
    }
    m_engine->Forget(it->second);
    m_fetching.erase(it->second);
    it = m_jobOf.erase(it);
  }
  m_toLookUp.clear();
  // A tile being asked after is shown from the cache meanwhile.
  const auto fetching = [this](const LayerTileKey& key) {
    const auto job = m_jobOf.find(key);
    return job != m_jobOf.end() && !m_revalidating.count(job->second);
  };
  // A stand-in want names its tile only to learn whether the tile itself is coming.
  for (Want& want : wish)
    if (want.standIns ||
        (!fetching(want.key) && !m_decodingKeys.count(want.key) &&
         std::none_of(m_refetch.begin(), m_refetch.end(), [&](const auto& r) { return r.first.key == want.key; })))
      m_toLookUp.push_back(std::move(want));
  CountLocked();
}

void TileLoader::LookUp(const Want& want) {
  if (want.standIns) return LookUpStandIns(want);
  if (want.layer.File) return ReadFromFile(want);
  // The first frame does not wait for the index to open: what it shows is
  // judged once the index is there.
  const TileStore::Lookup found = m_store->LookUp(m_mapRoot, want.layer, want.key.tile, false);
  m_inCache[want.key] = !found.mustFetch && HasFile(found.ensured.result);
  if (found.unjudged) m_unjudged.push_back(want);
  if (found.mustFetch && m_cacheOnly) return;
  if (found.mustFetch) return Fetch(want, found.ensured.path, found.hadFile);
  Loaded loaded{want.key, found.ensured.result, found.ensured.problem, {}};
  const bool revalidate = found.stale && !m_cacheOnly && !m_readOnly;
  if (HasFile(loaded.result)) Shown(want);
  if (!want.picture || !HasFile(loaded.result)) {
    m_delivered(std::move(loaded));
    if (revalidate) Revalidate(want, found.ensured.path, found.validators);
    return;
  }
  QFile file(found.ensured.path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();  // a file that cannot be read does not decode
  Decode(want, std::move(loaded), std::move(bytes), found.ensured.path,
         revalidate ? std::optional<Validators>(found.validators) : std::nullopt);
}

void TileLoader::ReadFromFile(const Want& want) {
  MBTilesTile read = want.layer.File->Tile(want.key.tile, m_fileStop);
  m_inCache[want.key] = read.outcome == MBTilesTileOutcome::Found;
  switch (read.outcome) {
    case MBTilesTileOutcome::Found:
      if (!want.picture) return m_delivered({want.key, TileResult::Cached, {}, {}});
      // Named as a cached file would be: the extension picks the decoder.
      return Decode(want, {want.key, TileResult::Cached, {}, {}}, std::move(read.data),
                    want.layer.File->Path() + u'/' + want.key.tile.Text() + want.layer.FileExt, std::nullopt);
    case MBTilesTileOutcome::NotThere:
      // As a tile the server does not have: an empty cell, or a stand-in.
      return m_delivered({want.key, TileResult::NotOnServer, {}, {}});
    case MBTilesTileOutcome::Failed:
      return m_delivered({want.key, TileResult::Failed, read.problem, {}});
  }
}

void TileLoader::LookUpStandIns(const Want& want) {
  if (const auto own = m_inCache.find(want.key); own != m_inCache.end() && own->second) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_decodingKeys.count(want.key)) return;
  }
  for (const TileKey& above : want.standIns->above)
    if (ReadStandIn(want, above)) return;
  for (const TileKey& below : want.standIns->below) ReadStandIn(want, below);
}

bool TileLoader::ReadStandIn(const Want& want, const TileKey& tile) {
  const LayerTileKey key{want.key.layer, tile};
  if (const auto known = m_inCache.find(key); known != m_inCache.end()) return known->second;
  {
    std::lock_guard lock(m_mutex);
    if (m_decodingKeys.count(key)) return m_inCache[key] = true;  // read for an earlier wish
  }
  QByteArray bytes;
  QString path;
  if (want.layer.File) {
    MBTilesTile read = want.layer.File->Tile(tile);
    if (read.outcome == MBTilesTileOutcome::Found) bytes = std::move(read.data);
    path = want.layer.File->Path() + u'/' + tile.Text() + want.layer.FileExt;
  } else {
    // Judged as the lookup judges a file, but only looked at: a missing
    // folder is not made, nor a small file removed, for a stand-in.
    path = TilePath(m_mapRoot, want.layer, tile);
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size >= UsableTileBytes) {
      QFile file(path);
      if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    }
  }
  const bool held = !bytes.isEmpty();
  m_inCache[key] = held;
  Want read{key, want.layer, true};
  Loaded loaded{key, held ? TileResult::Cached : TileResult::NotKept, {}, {}};
  loaded.standIn = true;
  if (!held) {
    m_delivered(std::move(loaded));
    return false;
  }
  if (!want.layer.File) Shown(read);
  Decode(std::move(read), std::move(loaded), std::move(bytes), std::move(path), std::nullopt);
  return true;
}

void TileLoader::Shown(const Want& want) {
  if (m_index) m_index->Shown(FolderOf(want.layer), want.key.tile, QDateTime::currentSecsSinceEpoch());
}

void TileLoader::Decode(Want want, Loaded loaded, QByteArray bytes, QString path, std::optional<Validators> stale) {
  ++m_decoding;  // counted before it leaves the lists it was counted in
  {
    std::lock_guard lock(m_mutex);
    m_decodingKeys.insert(want.key);
  }
  const auto done = [this](const LayerTileKey& key) {
    {
      std::lock_guard lock(m_mutex);
      m_decodingKeys.erase(key);
    }
    --m_decoding;
  };
  m_decoders.start([this, done, want = std::move(want), loaded = std::move(loaded), bytes = std::move(bytes),
                    path = std::move(path), stale = std::move(stale)]() mutable {
    const LayerTileKey key = want.key;
    if (m_stopping) return done(key);
    try {
      loaded.picture = ForDrawing(platform::DecodePicture(bytes, path));
    } catch (const platform::ToolkitError& failure) {
      if (loaded.standIn) {
        // No stand-in, and no failure said for it; nothing undecodable stays in the cache.
        if (!m_readOnly && !want.layer.File) QFile::remove(path);
        loaded.result = TileResult::NotKept;
        m_delivered(std::move(loaded));
        return done(key);
      }
      if (want.layer.File) {
        // A file handed over stays as it is; its broken tile is said.
        loaded.result = TileResult::Rejected;
        loaded.problem = QStringLiteral("MBTiles ファイル %1 のタイル %2 は画像として読めません: %3")
                             .arg(QDir::toNativeSeparators(want.layer.File->Path()), want.key.tile.Text(), failure.Message());
        m_delivered(std::move(loaded));
        return done(key);
      }
      // Nothing undecodable stays in the cache: a damaged tile is fetched anew.
      if (!m_readOnly) {
        QFile::remove(path);
        {
          std::lock_guard lock(m_mutex);
          m_refetch.emplace_back(std::move(want), std::move(path));
        }
        m_engine->Wake();
        return done(key);
      }
      loaded.result = TileResult::NotKept;
      loaded.problem = failure.Message();
    }
    m_delivered(std::move(loaded));
    // Asked after only now, so that a new picture can never come before the old.
    if (stale) {
      {
        std::lock_guard lock(m_mutex);
        m_stale.push_back({std::move(want), std::move(path), std::move(*stale)});
      }
      m_engine->Wake();
    }
    done(key);
  });
}

void TileLoader::TakeLeftWork() {
  std::vector<std::pair<Want, QString>> refetch;
  std::vector<Stale> stale;
  std::vector<Want> refresh;
  {
    std::lock_guard lock(m_mutex);
    refetch.swap(m_refetch);
    stale.swap(m_stale);
    refresh.swap(m_refresh);
  }
  for (auto& [want, path] : refetch)
    if (!m_cacheOnly) Fetch(want, path, true);
  for (const Stale& tile : stale)
    if (!m_cacheOnly) Revalidate(tile.want, tile.path, tile.validators);
  if (!m_unjudged.empty() && m_index->HasOpened()) {
    for (const Want& want : m_unjudged) {
      if (m_cacheOnly || m_readOnly) break;
      const TileStore::Lookup found = m_store->LookUp(m_mapRoot, want.layer, want.key.tile);
      if (found.stale) Revalidate(want, found.ensured.path, found.validators);
    }
    m_unjudged.clear();
  }
  for (const Want& want : refresh) {
    if (m_readOnly) break;
    const TileStore::Lookup found = m_store->LookUp(m_mapRoot, want.layer, want.key.tile);
    if (found.mustFetch)
      Fetch(want, found.ensured.path, found.hadFile);
    else if (HasFile(found.ensured.result))
      Revalidate(want, found.ensured.path, found.validators);
  }
  if (!refetch.empty() || !refresh.empty()) Count();
}

void TileLoader::Revalidate(const Want& want, const QString& path, const Validators& validators) {
  if (m_jobOf.count(want.key)) return;  // on its way already
  FetchEngine::Job job{TileUrl(want.layer, want.key.tile), path, TilePictureSignature(want.layer.FileExt)};
  job.keepBody = want.picture;
  job.ifNoneMatch = validators.etag;
  job.ifModifiedSince = validators.ifModifiedSince;
  // Neither validator readable: a plain GET still answers whether the tile changed.
  const FetchEngine::JobId id = m_engine->Add(std::move(job));
  m_revalidating.emplace(id, want);
  m_jobOf.insert_or_assign(want.key, id);
}

void TileLoader::Revalidated(const Want& want, const FetchEngine::Result& result) {
  // Unchanged, or not had: the tile shown stays.
  if (result.outcome != FetchEngine::Outcome::Written)
    return m_store->Record(want.layer, want.key.tile, result, false, QDateTime::currentSecsSinceEpoch());
  HandOver(want, {want.key, TileResult::Updated, {}, {}}, result);
}

void TileLoader::HandOver(const Want& want, Loaded loaded, const FetchEngine::Result& result) {
  m_store->Record(want.layer, want.key.tile, result, false, QDateTime::currentSecsSinceEpoch());
  if (want.picture && HasFile(loaded.result)) {
    // Decoded here, while the engine still holds the body: a large answer is
    // then never kept twice.
    const QString path = TilePath(m_mapRoot, want.layer, want.key.tile);
    try {
      loaded.picture = ForDrawing(platform::DecodePicture(result.body, path));
    } catch (const platform::ToolkitError& failure) {
      QFile::remove(path);
      loaded.result = TileResult::Failed;
      loaded.problem = failure.Message();
    }
  }
  m_delivered(std::move(loaded));
}

void TileLoader::Fetch(const Want& want, const QString& path, bool hadFile) {
  if (m_jobOf.count(want.key)) return;  // asked again before a damaged copy's refetch came round
  FetchEngine::Job job{TileUrl(want.layer, want.key.tile), path, TilePictureSignature(want.layer.FileExt)};
  job.keepBody = want.picture;
  const FetchEngine::JobId id = m_engine->Add(std::move(job));
  m_fetching.emplace(id, Fetching{want, hadFile});
  m_jobOf.insert_or_assign(want.key, id);
}

void TileLoader::Finished(FetchEngine::JobId id, const FetchEngine::Result& result) {
  if (const auto asked = m_revalidating.find(id); asked != m_revalidating.end()) {
    const Want want = std::move(asked->second);
    m_revalidating.erase(asked);
    if (const auto job = m_jobOf.find(want.key); job != m_jobOf.end() && job->second == id) m_jobOf.erase(job);
    return Revalidated(want, result);
  }
  const auto found = m_fetching.find(id);
  if (found == m_fetching.end()) return;
  const Fetching fetching = std::move(found->second);
  m_fetching.erase(found);
  if (const auto job = m_jobOf.find(fetching.want.key); job != m_jobOf.end() && job->second == id) m_jobOf.erase(job);

  HandOver(fetching.want,
           {fetching.want.key, TileResultOf(result.outcome, fetching.hadFile), result.problem, {}, result.failure},
           result);
}

void TileLoader::HandedOver::Add(const Loaded& loaded) {
  if (!loaded.standIn) return Add(loaded.key);
  std::lock_guard lock(m_mutex);
  ++m_standIns;
}

void TileLoader::HandedOver::Remove(const Loaded& loaded) {
  if (!loaded.standIn) return Remove(loaded.key);
  std::lock_guard lock(m_mutex);
  if (m_standIns > 0) --m_standIns;
}

void TileLoader::HandedOver::Add(const LayerTileKey& key) {
  std::lock_guard lock(m_mutex);
  m_keys.insert(key);
}

void TileLoader::HandedOver::Remove(const LayerTileKey& key) {
  std::lock_guard lock(m_mutex);
  if (const auto found = m_keys.find(key); found != m_keys.end()) m_keys.erase(found);
}

int TileLoader::HandedOver::Count() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_keys.size()) + m_standIns;
}

std::vector<TileLoader::Want> TileLoader::HandedOver::Without(std::vector<Want> wanted) const {
  std::lock_guard lock(m_mutex);
  if (m_keys.empty()) return wanted;
  // A stand-in want is kept: its cell's own tile may have come without a picture.
  std::erase_if(wanted, [this](const Want& want) { return !want.standIns && m_keys.count(want.key) != 0; });
  return wanted;
}
