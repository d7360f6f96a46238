#include "tiles/TileMemory.h"

namespace {

qint64 BytesOf(const QImage& picture) { return picture.sizeInBytes() + qint64{sizeof(QImage)}; }

}  // namespace

// The pointer leads into the map's entry, so a later Put, whose Trim may drop that entry, or a
// Forget can leave it dangling.
const QImage* TileMemory::Picture(const LayerTileKey& key) {
  const auto found = m_pictures.find(key);
  if (found == m_pictures.end()) return nullptr;
  // Splicing moves the node without invalidating the iterator the entry holds.
  m_uses.splice(m_uses.end(), m_uses, found->second.use);
  return &found->second.picture;
}

void TileMemory::Put(const LayerTileKey& key, QImage picture, bool asStandIn) {
  m_outcomes.erase(key);
  m_notCached.erase(key);
  if (m_standIns.erase(key)) m_standInOrder.remove(key);
  if (const auto found = m_pictures.find(key); found != m_pictures.end()) {
    asStandIn = asStandIn && found->second.standIn;  // a tile looked up for its own view stays so
    m_bytes -= BytesOf(found->second.picture);
    m_uses.erase(found->second.use);
    m_pictures.erase(found);
  }
  m_bytes += BytesOf(picture);
  m_uses.push_back(key);
  m_pictures.emplace(key, Entry{std::move(picture), std::prev(m_uses.end()), asStandIn});
  Trim();
}

bool TileMemory::CameAsStandIn(const LayerTileKey& key) const {
  const auto found = m_pictures.find(key);
  return found != m_pictures.end() && found->second.standIn;
}

void TileMemory::PutNotCached(const LayerTileKey& key) {
  if (m_pictures.count(key)) return;  // a fetch brought it meanwhile
  // A miss costs a look at the disk to learn again: past the bound they all go.
  if (m_notCached.size() >= MaxNotCached) m_notCached.clear();
  m_notCached.insert(key);
}

void TileMemory::Trim() {
  // The tile just put stays, however small the bound.
  while (m_bytes > m_maxBytes && m_uses.size() > 1) {
    // Oldest use first: with a bound of 100, entries of 60 and then 50 make 110, so the 60 goes.
    const auto oldest = m_pictures.find(m_uses.front());
    m_bytes -= BytesOf(oldest->second.picture);
    m_pictures.erase(oldest);
    m_uses.pop_front();
  }
}

void TileMemory::PutOutcome(const LayerTileKey& key, Outcome outcome, Clock::time_point now) {
  // Outcomes are small, but a long session meets many: the stale ones go.
  if (m_outcomes.size() > 4096) {
    for (auto it = m_outcomes.begin(); it != m_outcomes.end();) {
      const bool lasting = HasFile(it->second.outcome.result);
      // Outcomes with a file survive this sweep, so the map can stay above 4096.
      it = !lasting && now - it->second.at >= RetryAfter ? m_outcomes.erase(it) : std::next(it);
    }
  }
  if (HasFile(outcome.result)) m_notCached.erase(key);
  m_outcomes.insert_or_assign(key, Known{std::move(outcome), now});
}

std::optional<TileMemory::Outcome> TileMemory::OutcomeOf(const LayerTileKey& key, Clock::time_point now) const {
  const auto found = m_outcomes.find(key);
  if (found == m_outcomes.end()) return std::nullopt;
  // An expired failure reads as unknown, but its entry stays until replaced, swept or forgotten.
  if (!HasFile(found->second.outcome.result) && now - found->second.at >= RetryAfter) return std::nullopt;
  return found->second.outcome;
}

const QImage* TileMemory::StandIn(const LayerTileKey& key, int madeFrom) const {
  const auto found = m_standIns.find(key);
  return found != m_standIns.end() && found->second.madeFrom == madeFrom ? &found->second.picture : nullptr;
}

void TileMemory::PutStandIn(const LayerTileKey& key, int madeFrom, QImage picture) {
  // Only a new key joins the order; replacing a picture keeps its old place, so eviction goes by
  // first insertion, not by use.
  if (m_standIns.insert_or_assign(key, StandInEntry{madeFrom, std::move(picture)}).second) m_standInOrder.push_back(key);
  while (m_standInOrder.size() > MaxStandIns) {
    m_standIns.erase(m_standInOrder.front());
    m_standInOrder.pop_front();
  }
}

bool TileMemory::Forget(const LayerTileKey& key) {
  bool kept = m_outcomes.erase(key) != 0;
  // The erase stands left of the || so that it runs even when an outcome was already dropped.
  kept = m_notCached.erase(key) != 0 || kept;  // its file is there now, to stand in too
  if (const auto found = m_pictures.find(key); found != m_pictures.end()) {
    m_bytes -= BytesOf(found->second.picture);
    m_uses.erase(found->second.use);
    m_pictures.erase(found);
    kept = true;
  }
  return kept;
}
