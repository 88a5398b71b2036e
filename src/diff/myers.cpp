#include "diff/myers.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace corvane::diff {

namespace {

// The comparison runs on the tokens that occur on both sides: a token missing from the other
// side can never be common, so leaving it out keeps every longest common subsequence and makes
// regions of unrelated lines or words small.
struct Side {
    std::vector<uint32_t> tokens;
    std::vector<size_t> origin;  // index of each kept token in the full sequence
};

struct Comparison {
    const uint32_t* a = nullptr;
    const uint32_t* b = nullptr;
    const size_t* a_origin = nullptr;
    const size_t* b_origin = nullptr;
    TokenDiff* out = nullptr;
    uint64_t bound = 0;
    std::vector<int32_t> forward;
    std::vector<int32_t> backward;
};

enum class Bisect { Split, Disjoint, GaveUp };

void mark_deleted(Comparison& c, size_t a0, size_t a1, bool lumped) {
    for (size_t i = a0; i < a1; ++i) {
        c.out->deleted[c.a_origin[i]] = true;
        if (lumped) c.out->lumped_old[c.a_origin[i]] = true;
    }
}

void mark_inserted(Comparison& c, size_t b0, size_t b1, bool lumped) {
    for (size_t j = b0; j < b1; ++j) {
        c.out->inserted[c.b_origin[j]] = true;
        if (lumped) c.out->lumped_new[c.b_origin[j]] = true;
    }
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

void compare_region(Comparison& c, size_t a0, size_t a1, size_t b0, size_t b1) {
    while (a0 < a1 && b0 < b1 && c.a[a0] == c.b[b0]) {
        ++a0;
        ++b0;
    }
    while (a0 < a1 && b0 < b1 && c.a[a1 - 1] == c.b[b1 - 1]) {
        --a1;
        --b1;
    }
    if (a0 == a1 || b0 == b1) {
        mark_deleted(c, a0, a1, false);
        mark_inserted(c, b0, b1, false);
        return;
    }
    size_t x = 0, y = 0;
    switch (bisect(c, a0, a1, b0, b1, x, y)) {
    case Bisect::Split:
        compare_region(c, a0, a0 + x, b0, b0 + y);
        compare_region(c, a0 + x, a1, b0 + y, b1);
        return;
    case Bisect::Disjoint:
        mark_deleted(c, a0, a1, false);
        mark_inserted(c, b0, b1, false);
        return;
    case Bisect::GaveUp:
        c.out->bound_reached = true;
        mark_deleted(c, a0, a1, true);
        mark_inserted(c, b0, b1, true);
        return;
    }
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
    out.lumped_old.assign(old_tokens.size(), false);
    out.lumped_new.assign(new_tokens.size(), false);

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
    if (a.tokens.size() + b.tokens.size() > k_largest) {
        out.bound_reached = true;
        mark_deleted(c, 0, a.tokens.size(), true);
        mark_inserted(c, 0, b.tokens.size(), true);
        return out;
    }
    compare_region(c, 0, a.tokens.size(), 0, b.tokens.size());
    return out;
}

}  // namespace corvane::diff
