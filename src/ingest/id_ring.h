// The most recent record ids of one device, for duplicate checks on the ingest path.
//
// A ring of at most `capacity` ids (the oldest is forgotten first) with an open-addressing
// index beside it. Every id of every request is looked up here, and with thousands of ids per
// device a node-based hash set costs several cache misses per look-up; this index costs
// about one: each slot holds a 32-bit hash tag next to the id's position, so the id itself is
// read only when the tags match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerin::ingest {

class IdRing {
 public:
  explicit IdRing(size_t capacity);

  static uint64_t hashOf(std::string_view id);

  bool contains(std::string_view id) const { return contains(id, hashOf(id)); }
  bool contains(std::string_view id, uint64_t h) const;
  // Adds id unless it is present, forgetting the oldest one when the ring is full. Returns
  // whether it was added.
  bool add(std::string_view id) { return add(id, hashOf(id)); }
  bool add(std::string_view id, uint64_t h);

  // Hints for a batch: fetch the index slots of ids about to be looked up (h = hashOf(id)),
  // and the slots and storage of the next n ids an add would forget, so that the cache
  // misses of a batch overlap instead of coming one after another.
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[static_cast<uint32_t>(h) & mask_]); }
  void prefetchOldest(size_t n) const;

  size_t size() const { return ids_.size(); }

 private:
  // Slot holding id (hash h), or the empty slot where it would go.
  size_t findSlot(std::string_view id, uint64_t h) const;
  // Slot of the entry for position pos (which must be indexed).
  size_t slotOfPos(size_t pos) const;
  void eraseSlot(size_t slot);
  void grow();

  size_t capacity_;
  std::vector<std::string> ids_;  // ring storage; grows to capacity_, then wraps
  std::vector<uint32_t> tags_;    // tags_[pos]: the hash tag of ids_[pos]
  size_t oldest_ = 0;             // position of the oldest id once full
  // Index: 0 = empty, else (low 32 bits of the hash) << 32 | (position + 1). Linear probing
  // from hash & mask; kept at most half full.
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

}  // namespace nerin::ingest
