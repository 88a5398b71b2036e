#include "diff/myers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace corvane::diff {

namespace {

// The comparison runs on the tokens that occur on both sides: a token missing from the other
// side can never be common, so leaving it out keeps every longest common subsequence and makes
// regions of unrelated lines or words small.
struct Side {
    std::vector<uint32_t> tokens;
    std::vector<size_t> origin;  // index of each kept token in the full sequence
};

// A rectangle of the comparison's grid: old tokens [a0, a1) against new tokens [b0, b1).
struct Region {
    size_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    size_t size() const { return (a1 - a0) + (b1 - b0); }
};

struct Comparison {
    const uint32_t* a = nullptr;
    const uint32_t* b = nullptr;
    const size_t* a_origin = nullptr;
    const size_t* b_origin = nullptr;
    TokenDiff* out = nullptr;
    uint64_t bound = 0;  // the value of out->work past which a comparison gives up
    std::vector<Region> given_up;
    std::vector<int32_t> forward;
    std::vector<int32_t> backward;
};

enum class Bisect { Split, Disjoint, GaveUp };

void mark_deleted(Comparison& c, size_t a0, size_t a1) {
    for (size_t i = a0; i < a1; ++i) c.out->deleted[c.a_origin[i]] = true;
}

void mark_inserted(Comparison& c, size_t b0, size_t b1) {
    for (size_t j = b0; j < b1; ++j) c.out->inserted[c.b_origin[j]] = true;
}

// Finds a point on a shortest path through the region (the end of the middle snake). Points on
// one diagonal never get further from the end as they advance, so the forward end of an
// overlapping snake lies on a shortest path.
Bisect bisect(Comparison& c, size_t a0, size_t a1, size_t b0, size_t b1, size_t& split_x, size_t& split_y) {
    const uint32_t* a = c.a + a0;
    const uint32_t* b = c.b + b0;
    const int32_t n = static_cast<int32_t>(a1 - a0);
    const int32_t m = static_cast<int32_t>(b1 - b0);
    const int32_t max_d = (n + m + 1) / 2;
    const int32_t offset = max_d + 1;
    const size_t length = static_cast<size_t>(2 * max_d + 3);
    if (c.forward.size() < length) {
        c.forward.resize(length);
        c.backward.resize(length);
    }
    int32_t* v1 = c.forward.data();
    int32_t* v2 = c.backward.data();
    std::fill(v1, v1 + length, -1);
    std::fill(v2, v2 + length, -1);
    v1[offset + 1] = 0;
    v2[offset + 1] = 0;
    const int32_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    // Diagonals that ran off the grid are skipped from then on.
    int32_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    for (int32_t d = 0; d < max_d; ++d) {
        if (c.out->work > c.bound) return Bisect::GaveUp;
        for (int32_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
            ++c.out->work;
            const int32_t i1 = offset + k1;
            int32_t x1 = (k1 == -d || (k1 != d && v1[i1 - 1] < v1[i1 + 1])) ? v1[i1 + 1] : v1[i1 - 1] + 1;
            int32_t y1 = x1 - k1;
            while (x1 < n && y1 < m && a[x1] == b[y1]) {
                ++x1;
                ++y1;
            }
            v1[i1] = x1;
            if (x1 > n) {
                k1_end += 2;
            } else if (y1 > m) {
                k1_start += 2;
            } else if (odd) {
                const int32_t i2 = offset + delta - k1;
                if (i2 >= 0 && static_cast<size_t>(i2) < length && v2[i2] != -1 && x1 >= n - v2[i2]) {
                    split_x = static_cast<size_t>(x1);
                    split_y = static_cast<size_t>(y1);
                    return Bisect::Split;
                }
            }
        }
        for (int32_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
            ++c.out->work;
            const int32_t i2 = offset + k2;
            int32_t x2 = (k2 == -d || (k2 != d && v2[i2 - 1] < v2[i2 + 1])) ? v2[i2 + 1] : v2[i2 - 1] + 1;
            int32_t y2 = x2 - k2;
            while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
                ++x2;
                ++y2;
            }
            v2[i2] = x2;
            if (x2 > n) {
                k2_end += 2;
            } else if (y2 > m) {
                k2_start += 2;
            } else if (!odd) {
                const int32_t i1 = offset + delta - k2;
                if (i1 >= 0 && static_cast<size_t>(i1) < length && v1[i1] != -1) {
                    const int32_t x1 = v1[i1];
                    const int32_t y1 = x1 - (i1 - offset);
                    if (x1 >= n - x2) {
                        split_x = static_cast<size_t>(x1);
                        split_y = static_cast<size_t>(y1);
                        return Bisect::Split;
                    }
                }
            }
        }
    }
    return Bisect::Disjoint;
}

// Trims the common prefix and suffix of a region; answers whether both sides are left.
bool trim(const Comparison& c, Region& r) {
    while (r.a0 < r.a1 && r.b0 < r.b1 && c.a[r.a0] == c.b[r.b0]) {
        ++r.a0;
        ++r.b0;
    }
    while (r.a0 < r.a1 && r.b0 < r.b1 && c.a[r.a1 - 1] == c.b[r.b1 - 1]) {
        --r.a1;
        --r.b1;
    }
    return r.a0 < r.a1 && r.b0 < r.b1;
}

// Compares a region exactly; a region given up on at `c.bound` goes to `c.given_up`, unmarked.
void compare_region(Comparison& c, Region r) {
    if (!trim(c, r)) {
        mark_deleted(c, r.a0, r.a1);
        mark_inserted(c, r.b0, r.b1);
        return;
    }
    size_t x = 0, y = 0;
    switch (bisect(c, r.a0, r.a1, r.b0, r.b1, x, y)) {
    case Bisect::Split:
        compare_region(c, Region{r.a0, r.a0 + x, r.b0, r.b0 + y});
        compare_region(c, Region{r.a0 + x, r.a1, r.b0 + y, r.b1});
        return;
    case Bisect::Disjoint:
        mark_deleted(c, r.a0, r.a1);
        mark_inserted(c, r.b0, r.b1);
        return;
    case Bisect::GaveUp:
        c.given_up.push_back(r);
        return;
    }
}

// A ceiling, with room to spare, on the diagonals an exact comparison of a region of `size`
// tokens explores: about D^2 / 2 for a shortest script of D steps, D at most `size`, plus the
// bisections' terms linear in D.
uint64_t most_work(size_t size) {
    const uint64_t s = static_cast<uint64_t>(size) + 8;
    return s * s;
}

// Compares a region exactly with an allowance of `budget` diagonals; answers the regions given up
// on, unmarked.
std::vector<Region> compare_within(Comparison& c, const Region& r, uint64_t budget) {
    std::vector<Region> earlier = std::exchange(c.given_up, {});
    c.bound = c.out->work + budget;
    compare_region(c, r);
    return std::exchange(c.given_up, std::move(earlier));
}

// Runs of `length` tokens that occur exactly once on each side of a region, as (old, new) start
// index pairs, reduced to the longest chain that keeps both sides in order; none when that chain
// leaves most of them out. Longer runs pair only inside common stretches of twice their length.
std::vector<std::pair<size_t, size_t>> unique_anchors(const Comparison& c, const Region& r, size_t length) {
    // Each run is known by a polynomial hash; runs of equal hash are compared before they pair.
    constexpr uint64_t k_base = 0x9E3779B97F4A7C15ull;
    uint64_t top = 1;  // k_base^(length - 1)
    for (size_t k = 1; k < length; ++k) top *= k_base;
    auto singles = [&](const uint32_t* tokens, size_t begin, size_t end) {
        std::vector<std::pair<uint64_t, size_t>> sorted;
        if (end - begin < length) return sorted;
        sorted.reserve(end - begin - length + 1);
        uint64_t hash = 0;
        for (size_t i = begin; i < begin + length; ++i) hash = hash * k_base + tokens[i] + 1;
        for (size_t i = begin;; ++i) {
            sorted.emplace_back(hash, i);
            if (i + length == end) break;
            hash = (hash - (tokens[i] + uint64_t{1}) * top) * k_base + tokens[i + length] + 1;
        }
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::pair<uint64_t, size_t>> once;
        for (size_t k = 0; k < sorted.size(); ++k) {
            const bool same_before = k > 0 && sorted[k - 1].first == sorted[k].first;
            const bool same_after = k + 1 < sorted.size() && sorted[k + 1].first == sorted[k].first;
            if (!same_before && !same_after) once.push_back(sorted[k]);
        }
        return once;
    };
    const auto old_once = singles(c.a, r.a0, r.a1);
    const auto new_once = singles(c.b, r.b0, r.b1);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0, j = 0; i < old_once.size() && j < new_once.size();) {
        if (old_once[i].first < new_once[j].first) {
            ++i;
        } else if (new_once[j].first < old_once[i].first) {
            ++j;
        } else {
            const size_t x = old_once[i].second, y = new_once[j].second;
            if (std::equal(c.a + x, c.a + x + length, c.b + y)) pairs.emplace_back(x, y);
            ++i;
            ++j;
        }
    }
    std::sort(pairs.begin(), pairs.end());
    if (length > 1) {
        // Runs inside a long common stretch pair at every start along it; a pair whose neighbours
        // along its diagonal do not pair is more likely a chance match than common text.
        std::vector<std::pair<size_t, size_t>> kept;
        for (size_t k = 0, end = 0; k < pairs.size(); k = end) {
            for (end = k + 1; end < pairs.size() && pairs[end].first == pairs[end - 1].first + 1 &&
                              pairs[end].second == pairs[end - 1].second + 1;
                 ++end) {
            }
            if (end - k >= length) kept.insert(kept.end(), pairs.begin() + static_cast<ptrdiff_t>(k),
                                               pairs.begin() + static_cast<ptrdiff_t>(end));
        }
        pairs.swap(kept);
    }
    if (pairs.empty()) return pairs;

    // Longest increasing run of new indices (patience sorting): tails[k] is the pair ending the
    // best chain of length k + 1 found so far.
    std::vector<size_t> tails, previous(pairs.size(), SIZE_MAX);
    for (size_t k = 0; k < pairs.size(); ++k) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                         [&](size_t t, size_t value) { return pairs[t].second < value; });
        if (at != tails.begin()) previous[k] = *(at - 1);
        if (at == tails.end())
            tails.push_back(k);
        else
            *at = k;
    }
    // In related texts most unique runs keep their order. When most do not, the texts are
    // unrelated there, and a chain through a few chance pairs would cut them into pieces of very
    // different sizes, so no anchor is taken.
    if (2 * tails.size() < pairs.size()) return {};
    std::vector<std::pair<size_t, size_t>> chain;
    for (size_t k = tails.back(); k != SIZE_MAX; k = previous[k]) chain.push_back(pairs[k]);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Anchoring on unique runs goes this many levels deep; below, regions are compared in windows.
constexpr int k_anchor_depth = 8;
// Tokens in the longer runs anchored on: eight words with the white space between them.
constexpr size_t k_anchor_run = 16;

void settle_region(Comparison& c, Region r, uint64_t budget, int depth);

// Shares `budget` among `regions` by their size.
void settle(Comparison& c, const std::vector<Region>& regions, uint64_t budget, int depth) {
    uint64_t total = 0;
    for (const auto& r : regions) total += r.size();
    if (total == 0) return;
    for (const auto& r : regions) {
        const double share = static_cast<double>(r.size()) / static_cast<double>(total);
        settle_region(c, r, static_cast<uint64_t>(static_cast<double>(budget) * share), depth);
    }
}

// Windows of the sliding comparison, in tokens of both sides together: the largest tried, and the
// smallest, below which a window that still gives up is left changed.
constexpr size_t k_window = 256;
constexpr size_t k_least_window = 16;

bool is_deleted(const Comparison& c, size_t i) { return c.out->deleted[c.a_origin[i]]; }
bool is_inserted(const Comparison& c, size_t j) { return c.out->inserted[c.b_origin[j]]; }

void unmark(Comparison& c, size_t a0, size_t a1, size_t b0, size_t b1) {
    for (size_t i = a0; i < a1; ++i) c.out->deleted[c.a_origin[i]] = false;
    for (size_t j = b0; j < b1; ++j) c.out->inserted[c.b_origin[j]] = false;
}

// Compares a region in windows that slide along it: each window takes the next tokens of both
// sides in proportion to what is left of each, is compared exactly with a share of `budget` in
// proportion to its size, and keeps the first half of its script; the rest is compared again at
// the start of the next window, so that the windows follow the common tokens when one side runs
// ahead of the other. A window that gives up is tried again at half the size.
void compare_windows(Comparison& c, const Region& r, uint64_t budget) {
    size_t x = r.a0, y = r.b0;
    size_t window = k_window;
    while (x < r.a1 && y < r.b1) {
        const size_t rest_a = r.a1 - x, rest_b = r.b1 - y, rest = rest_a + rest_b;
        const bool last = rest <= window;
        const size_t wa = last ? rest_a : window * rest_a / rest;
        const Region w{x, x + wa, y, y + (last ? rest_b : window - wa)};
        const uint64_t allowance =
            last ? budget
                 : static_cast<uint64_t>(static_cast<double>(budget) * static_cast<double>(window) /
                                         static_cast<double>(rest));
        const uint64_t before = c.out->work;
        const auto left = compare_within(c, w, allowance);
        const uint64_t spent = c.out->work - before;
        budget = spent >= budget ? 0 : budget - spent;
        if (!left.empty()) {
            if (window > k_least_window) {
                unmark(c, w.a0, w.a1, w.b0, w.b1);
                window /= 2;
                continue;
            }
            for (const Region& l : left) {
                mark_deleted(c, l.a0, l.a1);
                mark_inserted(c, l.b0, l.b1);
            }
        } else if (window < k_window) {
            window *= 2;
        }
        if (last) return;
        // Walks the window's script to its middle; tokens past it are unmarked for the next window.
        const size_t half = w.size() / 2;
        while ((x - w.a0) + (y - w.b0) < half) {
            if (x < w.a1 && is_deleted(c, x)) {
                ++x;
            } else if (y < w.b1 && is_inserted(c, y)) {
                ++y;
            } else {
                ++x;
                ++y;
            }
        }
        unmark(c, x, w.a1, y, w.b1);
    }
    mark_deleted(c, x, r.a1);
    mark_inserted(c, y, r.b1);
}

// Settles a region the exact comparison gave up on, spending about `budget` diagonals at most: an
// exact comparison when even the most it could cost fits; otherwise anchors on unique tokens with
// the regions between them settled in turn; and last, sliding windows.
void settle_region(Comparison& c, Region r, uint64_t budget, int depth) {
    if (!trim(c, r) || most_work(r.size()) <= budget) {
        for (const Region& left : compare_within(c, r, budget)) {
            mark_deleted(c, left.a0, left.a1);
            mark_inserted(c, left.b0, left.b1);
        }
        return;
    }
    // Long runs first: by chance two unrelated texts share hardly any, while single tokens that
    // occur once on each side can tie the rest of a heavily edited text together.
    std::vector<std::pair<size_t, size_t>> anchors;
    size_t length = 0;
    for (size_t run : {k_anchor_run, size_t{1}}) {
        if (depth >= k_anchor_depth || !anchors.empty()) break;
        anchors = unique_anchors(c, r, run);
        length = run;
    }
    if (anchors.empty()) {
        compare_windows(c, r, budget);
        return;
    }
    // Anchored runs that overlap the one before are left to the comparison of the region between
    // them, where they are common from its start.
    std::vector<Region> gaps;
    size_t a = r.a0, b = r.b0;
    for (const auto& [x, y] : anchors) {
        if (x < a || y < b) continue;
        gaps.push_back(Region{a, x, b, y});
        a = x + length;
        b = y + length;
    }
    gaps.push_back(Region{a, r.a1, b, r.b1});
    settle(c, gaps, budget, depth + 1);
}

// Keeps the tokens of `side` that occur in `other`; the others are marked at once.
Side shared_tokens(std::span<const uint32_t> side, std::span<const uint32_t> other, std::vector<bool>& marks) {
    uint32_t largest = 0;
    for (uint32_t t : other) largest = std::max(largest, t);
    Side kept;
    auto keep = [&](size_t i, bool present) {
        if (present) {
            kept.tokens.push_back(side[i]);
            kept.origin.push_back(i);
        } else {
            marks[i] = true;
        }
    };
    // A table indexed by id when the ids are dense enough; word ids are shared by all blocks of a
    // diff, so a small block can hold large ids, and then a sorted copy is cheaper.
    if (largest < std::min<size_t>(size_t{1} << 24, 16 * (side.size() + other.size()) + 4096)) {
        std::vector<bool> present(other.empty() ? 0 : static_cast<size_t>(largest) + 1, false);
        for (uint32_t t : other) present[t] = true;
        for (size_t i = 0; i < side.size(); ++i) keep(i, side[i] < present.size() && present[side[i]]);
    } else {
        std::vector<uint32_t> present(other.begin(), other.end());
        std::sort(present.begin(), present.end());
        for (size_t i = 0; i < side.size(); ++i) keep(i, std::binary_search(present.begin(), present.end(), side[i]));
    }
    return kept;
}

}  // namespace

TokenDiff compare_tokens(std::span<const uint32_t> old_tokens, std::span<const uint32_t> new_tokens,
                         uint64_t work_bound) {
    TokenDiff out;
    out.deleted.assign(old_tokens.size(), false);
    out.inserted.assign(new_tokens.size(), false);

    // The common prefix and suffix are trimmed before the filter so that they stay common even
    // when they hold tokens the filter would otherwise consider.
    size_t head = 0;
    while (head < old_tokens.size() && head < new_tokens.size() && old_tokens[head] == new_tokens[head]) ++head;
    size_t tail = 0;
    while (tail < old_tokens.size() - head && tail < new_tokens.size() - head &&
           old_tokens[old_tokens.size() - 1 - tail] == new_tokens[new_tokens.size() - 1 - tail])
        ++tail;
    auto old_mid = old_tokens.subspan(head, old_tokens.size() - head - tail);
    auto new_mid = new_tokens.subspan(head, new_tokens.size() - head - tail);
    if (old_mid.empty() || new_mid.empty()) {
        for (size_t i = 0; i < old_mid.size(); ++i) out.deleted[head + i] = true;
        for (size_t j = 0; j < new_mid.size(); ++j) out.inserted[head + j] = true;
        return out;
    }

    std::vector<bool> old_marks(old_mid.size(), false), new_marks(new_mid.size(), false);
    Side a = shared_tokens(old_mid, new_mid, old_marks);
    Side b = shared_tokens(new_mid, old_mid, new_marks);
    for (size_t i = 0; i < old_mid.size(); ++i)
        if (old_marks[i]) out.deleted[head + i] = true;
    for (size_t j = 0; j < new_mid.size(); ++j)
        if (new_marks[j]) out.inserted[head + j] = true;
    for (auto& o : a.origin) o += head;
    for (auto& o : b.origin) o += head;

    Comparison c;
    c.a = a.tokens.data();
    c.b = b.tokens.data();
    c.a_origin = a.origin.data();
    c.b_origin = b.origin.data();
    c.out = &out;
    c.bound = work_bound;
    // The grid coordinates are 32-bit; a larger region is given up on as a whole.
    constexpr size_t k_largest = static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4);
    const Region whole{0, a.tokens.size(), 0, b.tokens.size()};
    if (whole.size() > k_largest) {
        // Windows keep the grid small.
        out.bound_reached = true;
        compare_windows(c, whole, std::max(work_bound, k_least_work_per_token * whole.size()));
        return out;
    }
    compare_region(c, whole);
    if (!c.given_up.empty()) {
        // Past the bound the exact comparison stops; the cheaper pass finds the common tokens of
        // what is left.
        out.bound_reached = true;
        const auto left = std::exchange(c.given_up, {});
        settle(c, left, std::max(work_bound, k_least_work_per_token * whole.size()), 0);
    }
    return out;
}

}  // namespace corvane::diff
