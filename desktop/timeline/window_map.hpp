// Source time → output time over retiming windows, for planners that map many times.
//
// WindowMap gives exactly the double that retime_time gives over the same windows (the same
// terms, summed from zero in window order): a window that ends at or before the value
// contributes its whole extra (its share is exactly 1.0), one that starts at or after it
// contributes +0.0, which leaves the sum unchanged. When the windows are in order without
// overlap (each starts at or after the previous end) the whole windows form a prefix whose
// running sum is kept, and at most one window is partly passed, so a lookup costs O(log n)
// instead of O(n). Other lists fall back to the plain sum.
#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <vector>

namespace dubloom::timeline {

class WindowMap {
 public:
  WindowMap() = default;

  // Appends a window; the caller guarantees finite values with start < end.
  void add(double start, double end, double extra);

  std::size_t size() const { return starts_.size(); }
  double start(std::size_t k) const { return starts_[k]; }
  double end(std::size_t k) const { return ends_[k]; }
  double extra(std::size_t k) const { return extras_[k]; }

  // The output time of value over the first `limit` windows (all of them by default).
  double at(double value) const { return at(value, starts_.size()); }
  double at(double value, std::size_t limit) const;

  // The windows as retiming window records {"start", "end", "extra_seconds"}.
  Json windows() const;

 private:
  std::vector<double> starts_;
  std::vector<double> ends_;
  std::vector<double> extras_;
  std::vector<double> prefix_{0.0};  // prefix_[k]: sum of the first k extras, left to right
  bool ordered_ = true;
};

}  // namespace dubloom::timeline
