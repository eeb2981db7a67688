// BlockDecoder: walks the items of a data or index block payload from both ends. The front
// goes forward item by item from a restart head; the back loads one restart interval at a
// time (one forward scan of it) and hands its items out last to first. The two ends never
// return the same item: the front stops at the back's last item, and the back never goes
// below the front.
//
// Item parsing is supplied by a Hooks type (data blocks and index blocks have their own).
// Hooks never read outside the items region [0, index offset); an item that does not parse
// stops the decoder in both directions and records the corruption, which callers turn into
// an error (see status()).
//
// A decoder belongs to one thread; it keeps the payload alive through its Slice.
#pragma once

#include <cstdint>
#include <vector>

#include "store/common/slice.h"
#include "store/table/block_trailer.h"

namespace quelm::store {

// The byte that ends the items of a data or index block.
inline constexpr uint8_t kBlockEndMarker = 0xFF;

enum class Step : uint8_t { Item, End, Corrupt };

template <class Hooks>
class BlockDecoder {
 public:
  using Parsed = typename Hooks::Parsed;

  BlockDecoder(Slice payload, const BlockTrailer& trailer)
      : payload_(std::move(payload)),
        trailer_(trailer),
        items_(payload_.data(), trailer.index_offset),
        index_(payload_.data() + trailer.index_offset, trailer.index_width),
        back_index_(trailer.index_count) {}

  const Slice& payload() const { return payload_; }
  ByteView items() const { return items_; }
  const BlockTrailer& trailer() const { return trailer_; }
  uint32_t head_count() const { return trailer_.index_count; }

  // Offset of restart head i, or nothing (and the decoder marked corrupt) when the binary
  // index points outside the items.
  bool head_offset(size_t i, uint32_t& out) {
    out = index_.get(i);
    if (out >= items_.size()) return mark_corrupt("restart offset outside the items");
    return true;
  }

  // The key and seqno of restart head i, without its value.
  bool restart_key(size_t i, ByteView& key, uint64_t& seqno) {
    uint32_t pos;
    if (!head_offset(i, pos)) return false;
    const Step s = Hooks::parse_restart_key(items_, pos, key, seqno);
    if (s != Step::Item) return mark_corrupt(s == Step::End ? "restart head at the end marker" : "should read");
    return true;
  }

  Step next(Parsed& out) {
    if (corrupt_) return Step::End;
    if (back_started_ && front_pos_ >= back_boundary_) return Step::End;
    Step s;
    if (front_left_ == 0) {
      s = Hooks::parse_full(items_, front_pos_, out);
      if (s == Step::Item) {
        front_base_pos_ = out.key_pos;
        front_base_len_ = out.key_len;
        front_has_base_ = true;
      }
    } else if (!front_has_base_) {
      s = Step::Corrupt;
    } else {
      s = Hooks::parse_truncated(items_, front_pos_, front_base_pos_, front_base_len_, out);
    }
    if (s == Step::Corrupt) return fail_step("should parse item");
    if (s == Step::Item) front_pos_ = out.end;
    front_left_ = (front_left_ == 0 ? trailer_.restart_interval : front_left_) - 1;
    return s;
  }

  Step next_back(Parsed& out) {
    if (corrupt_) return Step::End;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!stack_.empty()) {
        const uint32_t p = stack_.back();
        stack_.pop_back();
        if (p >= front_pos_) {
          const Step s = stack_.empty() ? Hooks::parse_full(items_, p, out)
                                        : Hooks::parse_truncated(items_, p, back_base_pos_, back_base_len_, out);
          if (s != Step::Item) return fail_step("should parse item");
          back_boundary_ = p;
          return Step::Item;
        }
        stack_.clear();
      }
      if (back_index_ < 0) return Step::End;
      --back_index_;
      if (back_index_ < 0) return Step::End;
      if (!fill_stack(static_cast<size_t>(back_index_))) return Step::End;
    }
    return Step::End;
  }

  // Places the front at the head of restart interval i.
  bool set_front_interval(size_t i) {
    uint32_t pos;
    if (!head_offset(i, pos)) return false;
    front_pos_ = pos;
    front_left_ = 0;
    front_has_base_ = false;
    return true;
  }

  // Resets the back to hold restart interval i (loaded at once).
  bool set_back_interval(size_t i) {
    stack_.clear();
    back_started_ = false;
    back_index_ = static_cast<int64_t>(i);
    return fill_stack(i);
  }

  // Ends the iteration in both directions.
  void exhaust() {
    back_started_ = true;
    back_boundary_ = 0;
    front_pos_ = static_cast<uint32_t>(items_.size());
    stack_.clear();
    back_index_ = -1;
  }

  bool corrupt() const { return corrupt_ != nullptr; }
  StoreStatus status() const {
    if (corrupt_) return store::fail(corrupt_block(corrupt_));
    return {};
  }

 private:
  bool fill_stack(size_t k) {
    uint32_t p;
    if (!head_offset(k, p)) return false;
    Parsed item;
    if (Hooks::parse_full(items_, p, item) != Step::Item) return mark_corrupt("should read");
    stack_.push_back(p);
    back_base_pos_ = item.key_pos;
    back_base_len_ = item.key_len;
    back_started_ = true;
    uint32_t scan = item.end;
    for (unsigned i = 1; i < trailer_.restart_interval; ++i) {
      const Step s = Hooks::parse_truncated(items_, scan, back_base_pos_, back_base_len_, item);
      if (s == Step::End) break;
      if (s == Step::Corrupt) return mark_corrupt("should parse truncated item");
      stack_.push_back(scan);
      scan = item.end;
    }
    back_boundary_ = scan;
    return true;
  }

  bool mark_corrupt(const char* what) {
    if (!corrupt_) corrupt_ = what;
    return false;
  }
  Step fail_step(const char* what) {
    mark_corrupt(what);
    return Step::End;
  }

  Slice payload_;
  BlockTrailer trailer_;
  ByteView items_;
  BinaryIndexReader index_;

  // Front.
  bool front_has_base_ = false;
  uint32_t front_base_pos_ = 0;
  uint32_t front_base_len_ = 0;
  uint32_t front_pos_ = 0;
  unsigned front_left_ = 0;

  // Back.
  bool back_started_ = false;
  uint32_t back_base_pos_ = 0;
  uint32_t back_base_len_ = 0;
  std::vector<uint32_t> stack_;
  uint32_t back_boundary_ = 0;
  int64_t back_index_;

  const char* corrupt_ = nullptr;
};

}  // namespace quelm::store
