// MvccStream: keeps the newest version of each user key from a merged stream, in both
// directions. Versions of one key arrive newest first from the front and oldest first from
// the back, so the front keeps the first version it meets and drops the rest, and the back
// drops each version until the item behind it belongs to a smaller key. Whatever the newest
// version is (a value, an indirection or a deletion) is what comes out; removing deletions is
// the range read's final filter (tree_iter.h).
//
// It reads through a DoubleEndedPeekable: an iterator with one look-ahead slot at each end.
// A slot is empty, holds an item taken from the inner iterator but not handed out yet, or
// records that the inner iterator ended on that side; once one side has ended, the item
// waiting in the other side's slot is the next item from that side too, so the two ends meet
// without losing the items they peeked at.
//
// An error from the inner stream is handed out in place of the version being held, which is
// dropped. Not thread-safe: one thread at a time.
#pragma once

#include <optional>
#include <utility>

#include "store/lsm/merger.h"

namespace quelm::store {

template <class Inner>
class DoubleEndedPeekable {
 public:
  explicit DoubleEndedPeekable(Inner inner) : inner_(std::move(inner)) {}

  IterItem next() {
    if (front_.state == Slot::Held) return front_.take();
    if (front_.state == Slot::End) {
      front_.state = Slot::Empty;
      return back_.take();
    }
    IterItem item = inner_.next();
    if (item && !*item) return back_.take();
    return item;
  }

  IterItem next_back() {
    if (back_.state == Slot::Held) return back_.take();
    if (back_.state == Slot::End) {
      back_.state = Slot::Empty;
      return front_.take();
    }
    IterItem item = inner_.next_back();
    if (item && !*item) return front_.take();
    return item;
  }

  // The next item when it is an error or `pred` accepts its entry; otherwise the item (or the
  // end) goes back into the front slot and nothing is returned.
  template <class Pred>
  std::optional<IterItem> next_if(Pred pred) {
    IterItem item = next();
    if (!item || (*item && pred(**item))) return item;
    front_.put(std::move(item));
    return std::nullopt;
  }

  // The next item from the back without taking it (nullptr-like end: an item holding nullopt).
  const IterItem& peek_back() {
    if (back_.state == Slot::Empty) back_.put(inner_.next_back());
    if (back_.state == Slot::End && front_.state == Slot::Held) return front_.item;
    return back_.item;
  }

 private:
  struct Slot {
    enum State : uint8_t { Empty, Held, End };
    State state = Empty;
    IterItem item = std::nullopt;  // Held: an entry or an error; End: nullopt

    void put(IterItem x) {
      state = (x && !*x) ? End : Held;
      item = std::move(x);
    }
    // The held item, or the end; the slot is emptied.
    IterItem take() {
      if (state != Held) {
        state = Empty;
        return std::nullopt;
      }
      state = Empty;
      return std::exchange(item, IterItem(std::nullopt));
    }
  };

  Inner inner_;
  Slot front_;
  Slot back_;
};

class MvccStream {
 public:
  using Peekable = DoubleEndedPeekable<Merger<DoubleEndedSource>>;

  explicit MvccStream(Merger<DoubleEndedSource> merger) : inner_(std::move(merger)) {}

  IterItem next();
  IterItem next_back();

 private:
  Peekable inner_;
};

}  // namespace quelm::store
