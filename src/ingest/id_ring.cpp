#include "ingest/id_ring.h"

#include <algorithm>
#include <functional>

namespace nerin::ingest {
namespace {

constexpr size_t kInitialSlots = 16;

uint32_t tagOf(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
uint32_t posOf(uint64_t entry) { return static_cast<uint32_t>(entry) - 1; }

}  // namespace

IdRing::IdRing(size_t capacity)
    : capacity_(std::clamp<size_t>(capacity, 1, UINT32_MAX / 4)),
      slots_(kInitialSlots, 0),
      mask_(kInitialSlots - 1) {}

uint64_t IdRing::hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }

size_t IdRing::findSlot(std::string_view id, uint64_t h) const {
  const uint32_t tag = static_cast<uint32_t>(h);
  for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
    const uint64_t e = slots_[i];
    if (e == 0) return i;
    if (tagOf(e) == tag && ids_[posOf(e)] == id) return i;
  }
}

bool IdRing::contains(std::string_view id, uint64_t h) const {
  return slots_[findSlot(id, h)] != 0;
}

size_t IdRing::slotOfPos(size_t pos) const {
  const uint64_t entry = (static_cast<uint64_t>(tags_[pos]) << 32) | (static_cast<uint64_t>(pos) + 1);
  size_t i = tags_[pos] & mask_;
  while (slots_[i] != entry) i = (i + 1) & mask_;
  return i;
}

void IdRing::prefetchOldest(size_t n) const {
  if (ids_.size() < capacity_) return;  // nothing is forgotten yet
  for (size_t k = 0, pos = oldest_; k < std::min(n, capacity_); ++k, pos = (pos + 1) % capacity_) {
    prefetch(tags_[pos]);
    __builtin_prefetch(&ids_[pos], /*rw=*/1);  // its string is overwritten in place
  }
}

bool IdRing::add(std::string_view id, uint64_t h) {
  size_t slot = findSlot(id, h);
  if (slots_[slot] != 0) return false;
  uint32_t pos;
  if (ids_.size() < capacity_) {
    pos = static_cast<uint32_t>(ids_.size());
    ids_.emplace_back(id);
    tags_.push_back(static_cast<uint32_t>(h));
    if (ids_.size() * 2 > slots_.size()) {
      grow();
      slot = findSlot(id, h);
    }
  } else {
    pos = static_cast<uint32_t>(oldest_);
    // Forgetting the oldest id may move entries into the free slot found above.
    eraseSlot(slotOfPos(pos));
    ids_[pos].assign(id);
    tags_[pos] = static_cast<uint32_t>(h);
    oldest_ = (oldest_ + 1) % capacity_;
    slot = findSlot(id, h);
  }
  slots_[slot] = (static_cast<uint64_t>(static_cast<uint32_t>(h)) << 32) | (static_cast<uint64_t>(pos) + 1);
  return true;
}

// Backward-shift deletion: entries after the hole that may live closer to their home slot
// move up, so that no probe sequence is broken and no tombstones pile up.
void IdRing::eraseSlot(size_t hole) {
  for (size_t j = (hole + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    const size_t home = tagOf(slots_[j]) & mask_;
    // The entry at j stays when its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
}

void IdRing::grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (uint64_t e : old) {
    if (e == 0) continue;
    size_t i = tagOf(e) & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = e;
  }
}

}  // namespace nerin::ingest
