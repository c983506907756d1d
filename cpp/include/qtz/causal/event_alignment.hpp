#pragma once
// Loops of the equidistant alignment of time-stamped events and of the sliding windows
// over the aligned sequence.
//
// Grid conventions: G grid points, grid time of point i is t0 + i * res (one multiplication
// and one addition, no running sum). Only the occupied grid points (those that received at
// least one event) are ever materialised: the cost of an alignment is O(events + output),
// never O(G), so a grid of 10^9 points with a handful of events is cheap as long as the
// padding runs are cut short.
// All arrays are caller-allocated. Functions throw std::invalid_argument for inconsistent
// sizes and std::out_of_range for a bucket index outside the grid.

#include <cstdint>

#include "qtz/common/strided.hpp"

namespace qtz::causal {

using Index = qtz::Index;
using qtz::OutSpan;

inline constexpr Index kPaddingIndexMarker = -1;

enum class BucketRule : int { min_distance = 0, causal = 1 };

// Bucket of every event: below the first grid time -> 0, at or after the last -> G - 1,
// otherwise q = (t - t0) / step rounded half to even (min_distance) or down (causal), at most
// G - 1. The step is res for integer grids and the mean spacing (grid[G - 1] - grid[0]) / (G - 1)
// for floating-point ones, which stays true where the spacing of two neighbouring grid times is
// rounded at the magnitude of t0. The time stamps are the one column of `timestamps` (any signed
// row stride); bucket holds timestamps.rows entries. Throws std::domain_error for a NaN time stamp.
void assign_buckets(ConstView<double> timestamps, double t0, double res, Index n_grid,
                    BucketRule rule, OutSpan<Index> bucket);
void assign_buckets(ConstView<std::int64_t> timestamps, std::int64_t t0, std::int64_t res,
                    Index n_grid, BucketRule rule, OutSpan<Index> bucket);

// Groups the events by bucket. order (n entries) receives the input positions sorted by
// bucket, ascending positions within a bucket; occupied (n entries) the occupied buckets in
// grid order; start (n + 1 entries) the offset of each occupied bucket's first position in
// order, with start[K] = n. Returns K, the number of occupied buckets.
Index group_by_bucket(const Index* bucket, Index n, Index n_grid, OutSpan<Index> order,
                      OutSpan<Index> occupied, OutSpan<Index> start);

// Winner of every occupied bucket: the candidate nearest in time to the grid time (the first
// in increasing input position on equal distances). Returns the number of events discarded
// (candidates minus one, summed over the buckets with two or more).
Index reconcile_nearest(ConstView<double> timestamps, const Index* order, const Index* occupied,
                        const Index* start, Index n_occupied, double t0, double res,
                        OutSpan<Index> winner);
Index reconcile_nearest(ConstView<std::int64_t> timestamps, const Index* order,
                        const Index* occupied, const Index* start, Index n_occupied,
                        std::int64_t t0, std::int64_t res, OutSpan<Index> winner);

struct SlotResult {
  Index kept = 0;           // slots written, up to the last occupied grid point
  Index skipped = 0;        // slots omitted by the drop rule, over the whole grid
  Index trailing_pads = 0;  // padded slots after the last occupied point that the drop rule
                            // keeps (they are trimmed as trailing padding, so not written)
};

// Output slots in grid order from the occupied buckets and the padding runs between them.
// With use_drop, a slot is omitted once the run of consecutive padded slots, itself included,
// reaches drop_run (drop_run <= 0 omits every slot). kept_bucket[k] is the grid point of
// output slot k, orig[k] its winner or kPaddingIndexMarker. With empty output arrays only the
// counts are computed; otherwise both arrays must hold the `kept` of a counting call.
SlotResult emit_slots(const Index* occupied, const Index* winner, Index n_occupied, Index n_grid,
                      bool use_drop, Index drop_run, OutSpan<Index> kept_bucket,
                      OutSpan<Index> orig);

// Number of windows of length wlen, advancing by step, over n frames with wlen - 1 marker
// slots before (head) and/or after (tail) the frames.
Index window_count(Index n, Index wlen, Index step, bool head, bool tail);

// Window index array (window_count rows of wlen entries), row-major.
//
// Every output is a caller-allocated span that must hold the entries the function describes;
// a shorter one is refused with std::invalid_argument before anything is written.
void window_index(Index n, Index wlen, Index step, bool head, bool tail, OutSpan<Index> out);

}  // namespace qtz::causal
