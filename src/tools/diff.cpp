#include "tools/diff.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace talvi {

namespace {

constexpr size_t kContext = 2;

// Steps of the search (one per diagonal visited plus one per matching line
// followed) before the rest of a region is shown as removed and added whole.
// Tens of milliseconds; reached only by large texts with thousands of changes.
constexpr long kWorkLimit = 20'000'000;

enum class Op : char { kEqual, kDelete, kInsert };

// One line of the edit script, with the number of old and new lines that
// come before it (so that hunk ranges can be read off directly).
struct Edit {
  Op op;
  size_t old_at;
  size_t new_at;
};

// The lines of `text`, each with its line end; a last line without one too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t size = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return lines;
}

// Myers' O(ND) algorithm in its linear-space form: find the middle snake of
// a region, recurse on both sides of it.
class Differ {
 public:
  Differ(std::vector<int> a, std::vector<int> b) : a_(std::move(a)), b_(std::move(b)) {}

  std::vector<Edit> run() {
    compare(0, a_.size(), 0, b_.size());
    return std::move(edits_);
  }

 private:
  struct Snake {
    long x, y, u, v;  // from (x, y) to (u, v), relative to the region
  };

  void equal(size_t count) {
    for (size_t i = 0; i < count; ++i) edits_.push_back({Op::kEqual, old_at_++, new_at_++});
  }
  void remove(size_t count) {
    for (size_t i = 0; i < count; ++i) edits_.push_back({Op::kDelete, old_at_++, new_at_});
  }
  void insert(size_t count) {
    for (size_t i = 0; i < count; ++i) edits_.push_back({Op::kInsert, old_at_, new_at_++});
  }

  // Appends the edits that turn a_[a0, a1) into b_[b0, b1); old_at_ and
  // new_at_ stand at a0 and b0 when it is called.
  void compare(size_t a0, size_t a1, size_t b0, size_t b1) {
    size_t prefix = 0;
    while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
    equal(prefix);
    a0 += prefix;
    b0 += prefix;
    size_t suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - 1 - suffix] == b_[b1 - 1 - suffix]) ++suffix;
    a1 -= suffix;
    b1 -= suffix;

    Snake snake{};
    if (a0 == a1) {
      insert(b1 - b0);
    } else if (b0 == b1) {
      remove(a1 - a0);
    } else if (budget_ > 0 && middle_snake(a0, a1, b0, b1, snake)) {
      // Both ends differ, so the distance is at least 2 and each side of the
      // snake has a smaller one: the recursion ends.
      compare(a0, a0 + snake.x, b0, b0 + snake.y);
      equal(static_cast<size_t>(snake.u - snake.x));
      compare(a0 + snake.u, a1, b0 + snake.v, b1);
    } else {
      remove(a1 - a0);
      insert(b1 - b0);
    }
    equal(suffix);
  }

  // Runs the forward and the reverse search until they meet. Every value in
  // forward_ / backward_ is a point inside the region (or -1, unreached): a
  // move that would leave the grid is not taken, so no overlap test can see
  // a point outside it. False when the work limit is reached first.
  bool middle_snake(size_t a0, size_t a1, size_t b0, size_t b1, Snake& out) {
    const long n = static_cast<long>(a1 - a0), m = static_cast<long>(b1 - b0);
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d + 1;
    forward_.assign(static_cast<size_t>(2 * offset + 1), -1);
    backward_.assign(static_cast<size_t>(2 * offset + 1), -1);
    forward_[offset + 1] = 0;
    backward_[offset + 1] = 0;

    // The furthest x on diagonal k after one more edit, from the neighbours'
    // values (down from k + 1, right from k - 1); -1 when neither stays inside.
    // The reverse search runs the same way over the mirrored grid (x counted
    // from the end of a, y from the end of b), which has the same bounds.
    auto step = [&](const std::vector<long>& v, long k) {
      long best = -1;
      long down = v[offset + k + 1];
      if (down >= 0 && down - k <= m) best = down;
      long right = v[offset + k - 1];
      if (right >= 0 && right + 1 <= n) best = std::max(best, right + 1);
      return best;
    };

    for (long d = 0; d <= max_d; ++d) {
      for (long k = -d; k <= d; k += 2) {
        if (k < -m || k > n) continue;
        long x = step(forward_, k);
        forward_[offset + k] = x;
        --budget_;
        if (x < 0) continue;
        long y = x - k, x_start = x, y_start = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        forward_[offset + k] = x;
        budget_ -= x - x_start;
        long kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1) {
          long reverse = backward_[offset + kb];
          if (reverse >= 0 && x + reverse >= n) {
            out = {x_start, y_start, x, y};
            return true;
          }
        }
      }
      for (long k = -d; k <= d; k += 2) {
        if (k < -m || k > n) continue;
        long x = step(backward_, k);
        backward_[offset + k] = x;
        --budget_;
        if (x < 0) continue;
        long y = x - k, x_start = x, y_start = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        backward_[offset + k] = x;
        budget_ -= x - x_start;
        long kf = delta - k;
        if (!odd && kf >= -d && kf <= d) {
          long forward = forward_[offset + kf];
          if (forward >= 0 && forward + x >= n) {
            out = {n - x, m - y, n - x_start, m - y_start};
            return true;
          }
        }
      }
      if (budget_ <= 0) return false;
    }
    return false;
  }

  std::vector<int> a_, b_;
  std::vector<Edit> edits_;
  size_t old_at_ = 0, new_at_ = 0;
  long budget_ = kWorkLimit;
  std::vector<long> forward_, backward_;
};

std::string range_text(size_t start, size_t count) {
  if (count == 1) return std::to_string(start + 1);
  if (count == 0) return std::to_string(start) + ",0";
  return std::to_string(start + 1) + "," + std::to_string(count);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label) {
  auto old_lines = split_lines(old_text);
  auto new_lines = split_lines(new_text);
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> numbers;
    numbers.reserve(lines.size());
    for (auto line : lines) numbers.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return numbers;
  };
  std::vector<int> a = intern(old_lines);
  std::vector<int> b = intern(new_lines);
  std::vector<Edit> edits = Differ(std::move(a), std::move(b)).run();

  std::string out;
  const size_t count = edits.size();
  size_t at = 0;
  while (at < count) {
    size_t first_change = at;
    while (first_change < count && edits[first_change].op == Op::kEqual) ++first_change;
    if (first_change == count) break;
    // Changes separated by at most twice the context share a hunk.
    size_t last_change = first_change, scan = first_change;
    while (scan < count) {
      if (edits[scan].op != Op::kEqual) {
        last_change = scan++;
        continue;
      }
      size_t run = 0;
      while (scan + run < count && edits[scan + run].op == Op::kEqual) ++run;
      if (scan + run == count || run > 2 * kContext) break;
      scan += run;
    }
    size_t begin = first_change - std::min(kContext, first_change - at);
    size_t end = std::min(count, last_change + 1 + kContext);

    size_t old_count = 0, new_count = 0;
    for (size_t i = begin; i < end; ++i) {
      if (edits[i].op != Op::kInsert) ++old_count;
      if (edits[i].op != Op::kDelete) ++new_count;
    }
    if (out.empty()) {
      out += "--- ";
      out += label;
      out += "\n+++ ";
      out += label;
      out += "\n";
    }
    out += "@@ -" + range_text(edits[begin].old_at, old_count) + " +" + range_text(edits[begin].new_at, new_count) +
           " @@\n";
    for (size_t i = begin; i < end;) {
      if (edits[i].op == Op::kEqual) {
        append_line(out, ' ', old_lines[edits[i].old_at]);
        ++i;
        continue;
      }
      size_t run_end = i;
      while (run_end < end && edits[run_end].op != Op::kEqual) ++run_end;
      for (size_t j = i; j < run_end; ++j)
        if (edits[j].op == Op::kDelete) append_line(out, '-', old_lines[edits[j].old_at]);
      for (size_t j = i; j < run_end; ++j)
        if (edits[j].op == Op::kInsert) append_line(out, '+', new_lines[edits[j].new_at]);
      i = run_end;
    }
    at = end;
  }
  return out;
}

}  // namespace talvi
