// Kernels that write into a caller's buffer check its length first: an output too short for
// what the kernel writes is refused with std::invalid_argument, and nothing of the larger
// buffer it lies in (the short view itself included) is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qtz/alerts/mmd.hpp"
#include "qtz/alerts/onehot.hpp"
#include "qtz/alerts/window_search.hpp"
#include "qtz/causal/event_alignment.hpp"
#include "qtz/engine/anomaly.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/window/normalize.hpp"
#include "qtz/window/segments.hpp"

namespace {

using qtz::ConstView;
using qtz::Index;
using qtz::OutSpan;

// Calls `call` with a view of the first needed - 1 elements of a larger guard buffer, which
// must be refused with nothing written, then with a view of `needed` elements, which must
// pass (so that the refusal is the length's and no other fault of the inputs).
template <class T>
::testing::AssertionResult refused_untouched(std::size_t needed,
                                             const std::function<void(OutSpan<T>)>& call) {
  // 77 fits each element type used below, std::uint8_t included.
  const T mark = T(77);
  // The 4096 spare elements let a write past the view land in memory the scan below can see.
  // needed must be at least 1, as needed - 1 is unsigned.
  std::vector<T> guard(needed + 4096, mark);
  try {
    call(OutSpan<T>(guard.data(), needed - 1));
    return ::testing::AssertionFailure() << "a view of " << needed - 1 << " elements was accepted";
  } catch (const std::invalid_argument&) {
  }
  // The scan starts at element 0, so a kernel that fills part of the view before it throws fails
  // too: the length check has to come before the first write.
  for (std::size_t i = 0; i < guard.size(); ++i)
    if (guard[i] != mark) return ::testing::AssertionFailure() << "element " << i << " written";
  // Only acceptance is tested here; the values the kernel writes are not looked at.
  try {
    call(OutSpan<T>(guard.data(), needed));
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "a view of " << needed << " elements: " << e.what();
  }
  return ::testing::AssertionSuccess();
}

// Small inputs shared by the cases.
struct Inputs {
  std::vector<double> a{0, 1, 2, 3, 4, 5}, b{1, 0, 3, 1, 5, 2};
  // The views point into a and b, so those must be declared before sets, and a copy of Inputs
  // would still view the buffers of its source.
  std::vector<ConstView<double>> sets{qtz::contiguous_view<const double>(a.data(), 3, 2),
                                      qtz::contiguous_view<const double>(b.data(), 3, 2)};
  std::vector<double> gammas{0.5, 2.0};
  std::vector<double> db = std::vector<double>(40, 0.0);
  std::vector<Index> first{0, 5}, last{4, 9};
  std::vector<std::int32_t> codes{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1};  // 4 samples x 3 steps
  std::vector<Index> widths{5};
  std::vector<double> stamps{0, 12, 31, 47};
  // A grouping written by hand: rows 1 and 2 share bucket 1, and bucket 2 is empty. The rows of
  // the k-th occupied bucket are order[starts[k]] up to, but not including, order[starts[k + 1]];
  // for k = 1 that is positions 1 and 2.
  std::vector<Index> buckets{0, 1, 1, 3}, order{0, 1, 2, 3}, occupied{0, 1, 3}, starts{0, 1, 3, 4};
  // One row for each entry of occupied, so the two lists must keep the same length.
  std::vector<Index> winners{0, 1, 3};
  std::vector<double> series{1, 2, std::nan(""), 4, 5};
  std::vector<double> rows{1, 2, 3, 2, 3, 4};
  Inputs() {
    for (std::size_t i = 0; i < db.size(); ++i) db[i] = static_cast<double>(i % 7);
  }
  // The stamps as a single column of four rows; the view is valid only while this object lives.
  ConstView<double> stamp_view() const {
    return {stamps.data(), static_cast<Index>(stamps.size()), 1, 1, 1};
  }
};

// Shared by both scan cases. The series has five values, fewer than one window of 12, yet the
// outputs must still hold an element for each value.
qtz::engine::WindowedKNNSettings knn() {
  qtz::engine::WindowedKNNSettings s;
  s.confidence = 0.995;
  s.k = 3;
  s.min_windows = 100;
  s.regular_interval = 1;
  s.window_size = 12;
  s.history_length = 240;
  return s;
}

// The inputs are passed in at the call, so the table itself holds no buffers and its checks can
// run in any order.
struct Case {
  std::string name;
  std::function<::testing::AssertionResult(const Inputs&)> check;
};

// Built on first use and then kept, because both the test body and the name generator look entries
// up by index.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one_hot_block",
       [](const Inputs& in) {
         const ConstView<std::int32_t> field{in.codes.data(), 4, 3, 3, 1};
         // 4 samples x 3 steps x 5 classes = 60.
         return refused_untouched<double>(60, [&](OutSpan<double> out) {
           qtz::alerts::write_one_hot(&field, in.widths.data(), 1, &out);
         });
       }},
      {"rbf_mmd_distances",
       [](const Inputs& in) {
         // 2 sets x 2 sets x 2 gammas = 8; the self terms are left out by passing an empty span.
         return refused_untouched<double>(8, [&](OutSpan<double> out) {
           qtz::alerts::rbf_mmd(in.sets, in.sets, in.gammas, {}, out, {});
         });
       }},
      {"rbf_mmd_self_terms",
       [](const Inputs& in) {
         // The distances get their full 8 elements, so only the self terms (2 sets x 2 gammas = 4)
         // can cause the refusal.
         std::vector<double> out(8);
         return refused_untouched<double>(4, [&](OutSpan<double> self) {
           qtz::alerts::rbf_mmd(in.sets, in.sets, in.gammas, {}, out, self);
         });
       }},
      {"score_windows",
       [](const Inputs& in) {
         // 40 values read as 20 rows of 2, the same column count as the sets.
         const auto db = qtz::contiguous_view<const double>(in.db.data(), 20, 2);
         return refused_untouched<double>(4, [&](OutSpan<double> out) {
           qtz::alerts::score_windows(db, in.sets, in.first, in.last, in.gammas, 1, out);
         });
       }},
      {"stable_order",
       [](const Inputs& in) {
         return refused_untouched<Index>(
             6, [&](OutSpan<Index> out) { qtz::alerts::stable_order(in.b.data(), 6, 1, out); });
       }},
      {"assign_buckets",
       [](const Inputs& in) {
         return refused_untouched<Index>(4, [&](OutSpan<Index> out) {
           qtz::causal::assign_buckets(in.stamp_view(), 0.0, 15.0, 4,
                                       qtz::causal::BucketRule::min_distance, out);
         });
       }},
      {"group_by_bucket_order",
       [](const Inputs& in) {
         std::vector<Index> occ(4), start(5);
         return refused_untouched<Index>(4, [&](OutSpan<Index> out) {
           qtz::causal::group_by_bucket(in.buckets.data(), 4, 4, out, occ, start);
         });
       }},
      {"group_by_bucket_starts",
       [](const Inputs& in) {
         std::vector<Index> ord(4), occ(4);
         // Four buckets plus an end mark make 5. The three buckets in use would need only four
         // starts, so the required length does not depend on how many are occupied.
         return refused_untouched<Index>(5, [&](OutSpan<Index> out) {
           qtz::causal::group_by_bucket(in.buckets.data(), 4, 4, ord, occ, out);
         });
       }},
      {"reconcile_nearest",
       [](const Inputs& in) {
         // One element for each of the three occupied buckets, not for each of the four stamps.
         return refused_untouched<Index>(3, [&](OutSpan<Index> out) {
           qtz::causal::reconcile_nearest(in.stamp_view(), in.order.data(), in.occupied.data(),
                                          in.starts.data(), 3, 0.0, 15.0, out);
         });
       }},
      {"emit_slots",
       [](const Inputs& in) {
         std::vector<Index> orig(4);
         // Three buckets are occupied but four elements are needed, so the empty slot counts
         // towards the length as well.
         return refused_untouched<Index>(4, [&](OutSpan<Index> out) {
           qtz::causal::emit_slots(in.occupied.data(), in.winners.data(), 3, 4, false, 0, out,
                                   orig);
         });
       }},
      {"window_index",
       [](const Inputs&) {
         // A length of 6 with windows of 3 and a step of 1 gives 6 - 3 + 1 = 4 windows, hence 12
         // elements.
         return refused_untouched<Index>(12, [&](OutSpan<Index> out) {
           qtz::causal::window_index(6, 3, 1, false, false, out);  // 4 windows of 3
         });
       }},
      {"interpolate",
       [](const Inputs& in) {
         return refused_untouched<double>(5, [&](OutSpan<double> out) {
           qtz::engine::interpolate(qtz::engine::Interpolator::linear(), {}, in.series, out);
         });
       }},
      {"knn_scan_flags",
       [](const Inputs& in) {
         // The other output is full length in this case and the next, so each one tests a single
         // check.
         std::vector<double> scores(5);
         return refused_untouched<std::uint8_t>(5, [&](OutSpan<std::uint8_t> out) {
           qtz::engine::windowed_knn_scan(knn(), in.series, out, scores);
         });
       }},
      {"knn_scan_scores",
       [](const Inputs& in) {
         std::vector<std::uint8_t> flags(5);
         return refused_untouched<double>(5, [&](OutSpan<double> out) {
           qtz::engine::windowed_knn_scan(knn(), in.series, flags, out);
         });
       }},
      {"segment_windows",
       [](const Inputs& in) {
         const auto x = qtz::contiguous_view<const double>(in.rows.data(), 3, 2);
         // 3 x 3 x 2 = 18. The short span travels inside Segments, whose stated shape then
         // promises more than the span holds.
         return refused_untouched<double>(18, [&](OutSpan<double> out) {
           qtz::window::segment_windows(x, qtz::window::Segments{out, 3, 3, 2, 0});
         });
       }},
      {"advance_segments",
       [](const Inputs& in) {
         const auto pred = qtz::contiguous_view<const double>(in.rows.data(), 3, 1);
         const std::vector<Index> target{0};
         return refused_untouched<double>(18, [&](OutSpan<double> out) {
           qtz::window::advance_segments(qtz::window::Segments{out, 3, 3, 2, 0}, pred,
                                         {qtz::IndexSpan(target.data(), 1), {}, nullptr});
         });
       }},
      {"normalize_rows_means",
       [](const Inputs& in) {
         // Two rows give two means; sd has its full length, so the refusal must come from the
         // means.
         std::vector<double> sd(2);
         return refused_untouched<double>(2, [&](OutSpan<double> mean) {
           qtz::window::normalize_rows(qtz::contiguous_view<const double>(in.rows.data(), 2, 3), {},
                                       {}, mean, sd, 1);
         });
       }},
  };
  return all;
}

// The parameter is an index into cases().
class OutputSpans : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OutputSpans, AShortOutputIsRefusedAndNothingIsWritten) {
  const Inputs in;
  const Case& c = cases()[GetParam()];
  EXPECT_TRUE(c.check(in)) << c.name;
}

// Range leaves out its end, so this runs indices 0 to 16, the 17 entries of the table. A case
// added there runs only if the end is raised with it.
INSTANTIATE_TEST_SUITE_P(Kernels, OutputSpans, ::testing::Range<std::size_t>(0, 17),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs the names to be distinct, which binds the name field of each
                           // case.
                           return cases()[param.param].name;
                         });

}  // namespace
