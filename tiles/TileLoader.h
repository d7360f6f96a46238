#pragma once

#include <QImage>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tiles/MBTilesReader.h"
#include "tiles/TileLayer.h"
#include "tiles/TileMemory.h"
#include "tiles/TileStore.h"
#include "tiles/FetchEngine.h"

// Brings the tiles a view wants, off the window's thread: what the cache
// holds is read and decoded first, what it lacks is fetched, many at once
// within the engine's caps, and each tile is handed over decoded the moment
// it is there. A wish may also name stand-ins for tiles the view lacks: those
// are only read from the cache (never fetched), in their turn in the wish. A
// new wish replaces the last: of the tiles no longer wanted, requests not
// sent are never sent (a tile whose HEAD is in flight gets no GET), and a GET
// in flight finishes and is kept in the cache. Destroying the loader abandons
// what is in flight, a file's tile query under way included, and leaves
// nothing half-written.
class TileLoader {
 public:
  // Tiles of other levels of the same layer that may stand in for one.
  struct StandIns {
    std::vector<TileKey> above;  // nearest first: the first the cache holds serves
    std::vector<TileKey> below;  // each the cache holds, when none above is held
  };
  struct Want {
    LayerTileKey key;
    TileLayer layer;       // where its file lies and where it comes from
    bool picture = true;   // decoded and handed over; false: only made sure of
    // Not the tile itself but its stand-ins, read only where the tile is not
    // in the cache: each read is handed over under its own key, as standIn.
    // A tile read for several wants of a wish is read once.
    std::optional<StandIns> standIns = std::nullopt;
  };
  struct Loaded {
    LayerTileKey key;
    TileResult result = TileResult::Failed;
    QString problem;       // for the results without a file, and a picture that does not decode
    QImage picture;        // a picture tile with a file
    platform::Failure failure = {};  // a fetch that failed: its kind and what it names
    // Read as a stand-in: without a picture, the cache does not hold it (or
    // held no picture); never a failure.
    bool standIn = false;
  };
  // Both are called on the loader's thread.
  using Delivered = std::function<void(Loaded)>;
  // The tiles a receiver was handed and has not taken in yet, so that a wish
  // made meanwhile does not ask for them again. A tile read as a stand-in is
  // counted but says nothing of its own lookup, which a wish still makes.
  // Any thread.
  class HandedOver {
   public:
    void Add(const Loaded& loaded);
    void Remove(const Loaded& loaded);
    void Add(const LayerTileKey& key);
    void Remove(const LayerTileKey& key);
    int Count() const;
    std::vector<Want> Without(std::vector<Want> wanted) const;

   private:
    mutable std::mutex m_mutex;
    std::multiset<LayerTileKey> m_keys;
    int m_standIns = 0;
  };
  using DirectoryFailure = std::function<void(const QString& message)>;

  TileLoader(platform::HttpOptions options, QString mapRoot, bool readOnly, Delivered delivered,
             DirectoryFailure onDirectoryFailure);
  ~TileLoader();
  TileLoader(const TileLoader&) = delete;
  TileLoader& operator=(const TileLoader&) = delete;

  // In the order they should come; with cacheOnly, what the cache lacks is
  // not fetched (and not handed over). Any thread.
  void Wish(std::vector<Want> wanted, bool cacheOnly = false);
  // Asks after every one of these tiles the cache holds, whatever its age,
  // with a conditional GET; a tile it lacks is fetched. A new picture is
  // handed over as Updated; an unchanged one is not handed over again.
  // Stand-in wants are left out. Any thread.
  void Refresh(std::vector<Want> wanted);
  // Tiles of the last wish not handed over yet; a stale tile shown while it
  // is asked after is not counted. Any thread.
  int OnTheirWay() const { return m_onTheirWay.load() + m_decoding.load(); }
  // Where the loader keeps each tile's validators and expiry, and the bounds
  // of freshness; set before the first wish. Without an index every cached
  // tile is fresh.
  void SetIndex(TileIndex* index, FreshnessBounds bounds);
  // Hosts that did not answer lately, as host:port. Any thread.
  std::vector<QString> UnansweredHosts() const;

 private:
  struct Fetching {
    Want want;
    bool hadFile = false;
  };

  void Work();
  void TakeWish();
  void LookUp(const Want& want);
  // A tile of a layer opened from a file: read there, never fetched.
  void ReadFromFile(const Want& want);
  // A want's stand-ins, unless its own tile is coming from the cache.
  void LookUpStandIns(const Want& want);
  // Reads one stand-in and hands it over (decoded off this thread), or hands
  // over that the cache lacks it; true when the cache holds it. Nothing on
  // disk is made or removed here.
  bool ReadStandIn(const Want& want, const TileKey& tile);
  void Fetch(const Want& want, const QString& path, bool hadFile);
  void Finished(FetchEngine::JobId id, const FetchEngine::Result& result);
  // Decodes a cached tile's bytes off this thread and hands it over; one
  // that does not decode is fetched anew.
  // A stale one is asked after once it is handed over.
  void Decode(Want want, Loaded loaded, QByteArray bytes, QString path, std::optional<Validators> stale);
  // What was left for this thread: damaged tiles to fetch anew, shown stale
  // tiles and F5's tiles to ask after, and tiles shown before the index had
  // opened, to judge.
  void TakeLeftWork();
  // Asks after a cached tile with a conditional GET; the tile stays as it is
  // unless the server sends a new picture.
  void Revalidate(const Want& want, const QString& path, const Validators& validators);
  void Revalidated(const Want& want, const FetchEngine::Result& result);
  // A fetch's end: recorded in the index, decoded and handed over.
  void HandOver(const Want& want, Loaded loaded, const FetchEngine::Result& result);
  void Shown(const Want& want);
  // Counts what is on its way; the Locked one with m_mutex held.
  void Count() {
    std::lock_guard lock(m_mutex);
    CountLocked();
  }
  void CountLocked() {
    m_onTheirWay = static_cast<int>(m_toLookUp.size() + m_fetching.size() + (m_newWish ? m_wish.size() : 0) +
                                    m_refetch.size() + m_refresh.size());
  }

  const QString m_mapRoot;
  const bool m_readOnly;
  Delivered m_delivered;
  std::unique_ptr<FetchEngine> m_engine;
  std::unique_ptr<TileStore> m_store;
  TileIndex* m_index = nullptr;

  mutable std::mutex m_mutex;  // guards the eight below
  std::vector<Want> m_wish;
  bool m_newWish = false;
  bool m_wishCacheOnly = false;
  std::vector<QString> m_unanswered;
  std::vector<std::pair<Want, QString>> m_refetch;  // damaged cached tiles, with their paths
  std::set<LayerTileKey> m_decodingKeys;            // not to be looked up again meanwhile
  struct Stale {
    Want want;
    QString path;
    Validators validators;
  };
  std::vector<Stale> m_stale;       // shown, to be asked after
  std::vector<Want> m_refresh;      // asked after at once, whatever their age

  std::atomic<bool> m_stopping{false};
  // Stopped with the loader: a file's tile query under way is given up at once.
  const std::shared_ptr<MBTilesStop> m_fileStop = std::make_shared<MBTilesStop>();
  std::atomic<int> m_onTheirWay{0};
  std::atomic<int> m_decoding{0};
  // The loader's thread only.
  bool m_cacheOnly = false;
  std::deque<Want> m_toLookUp;
  std::vector<Want> m_unjudged;  // shown before the index had opened: judged once it has
  std::map<FetchEngine::JobId, Fetching> m_fetching;
  std::map<FetchEngine::JobId, Want> m_revalidating;  // shown already; a wish does not drop them
  std::map<LayerTileKey, FetchEngine::JobId> m_jobOf;
  std::map<LayerTileKey, bool> m_inCache;  // this wish's tiles found in the cache or not, own and stand-ins

  QThreadPool m_decoders;  // decoding takes longer than reading: several at once
  std::thread m_thread;    // last: starts once the rest is made
};
