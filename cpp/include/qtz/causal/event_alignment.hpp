#pragma once
// Loops of the equidistant alignment of time-stamped events and of the sliding windows
// over the aligned sequence.
//
// Grid conventions: G grid points, grid time of point i is t0 + i * res (one multiplication
// and one addition, no running sum). A bucket holds the input positions assigned to it; after
// reconciliation each bucket holds one winner position or kPaddingIndexMarker.
// All arrays are caller-allocated. Functions throw std::invalid_argument for inconsistent
// sizes and std::out_of_range for a bucket index outside the grid.

#include <cstdint>

namespace qtz::causal {

using Index = std::int64_t;

inline constexpr Index kPaddingIndexMarker = -1;

enum class BucketRule : int { min_distance = 0, causal = 1 };

// Bucket of every event: below the first grid time -> 0, at or after the last -> G - 1,
// otherwise q = (t - t0) / (grid[1] - grid[0]) rounded half to even (min_distance) or down
// (causal). Throws std::domain_error for a NaN time stamp.
void assign_buckets(const double* timestamps, Index n, double t0, double res, Index n_grid,
                    BucketRule rule, Index* bucket);
void assign_buckets(const std::int64_t* timestamps, Index n, std::int64_t t0, std::int64_t res,
                    Index n_grid, BucketRule rule, Index* bucket);

// Winner of every bucket: the candidate nearest in time to the grid time (the first in
// increasing input position on equal distances), kPaddingIndexMarker for an empty bucket.
// count[c] receives the number of candidates of bucket c. Returns the number of events
// discarded (candidates minus one, summed over the buckets with two or more).
Index reconcile_nearest(const double* timestamps, const Index* bucket, Index n, double t0,
                        double res, Index n_grid, Index* winner, Index* count);
Index reconcile_nearest(const std::int64_t* timestamps, const Index* bucket, Index n,
                        std::int64_t t0, std::int64_t res, Index n_grid, Index* winner,
                        Index* count);

struct SlotResult {
  Index kept = 0;     // number of slots written
  Index skipped = 0;  // slots omitted by the drop rule
};

// Output slots in grid order. With drop_run set (use_drop), a slot is omitted once the run of
// consecutive padded slots, itself included, reaches drop_run. kept_bucket[k] is the grid point
// of output slot k, orig[k] its winner. Both arrays hold n_grid entries.
SlotResult emit_slots(const Index* winner, Index n_grid, bool use_drop, Index drop_run,
                      Index* kept_bucket, Index* orig);

// Number of windows of length wlen, advancing by step, over n frames with wlen - 1 marker
// slots before (head) and/or after (tail) the frames.
Index window_count(Index n, Index wlen, Index step, bool head, bool tail);

// Window index array (window_count rows of wlen entries), row-major.
void window_index(Index n, Index wlen, Index step, bool head, bool tail, Index* out);

}  // namespace qtz::causal
