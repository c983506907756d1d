/*
 * Checks the conversion of integer codes into one-hot blocks, one output block per field with
 * shape [samples, steps, width]. The helpers lay out codes of several fields interleaved, view
 * single fields through strides, and compare each output element with the code it came from. The
 * remaining tests pin down how wide codes are narrowed, the exact text of range errors, refusal of
 * mismatched shapes, and equality of threaded and single-threaded results. Outputs are prefilled
 * with values a one-hot row can't contain, so a skipped or premature write is visible.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/alerts/onehot.hpp"

using qtz::ConstView;
using qtz::Index;
using qtz::alerts::check_one_hot;
using qtz::alerts::one_hot;
using qtz::alerts::write_one_hot;

namespace {

// Codes of `fields` fields laid out [samples, steps, fields] (interleaved, as a window array),
// field f drawn in [0, widths[f]).
template <class Code>
std::vector<Code> interleaved(Index samples, Index steps, const std::vector<Index>& widths,
                              unsigned seed) {
  std::mt19937 gen(seed);
  const auto nf = static_cast<Index>(widths.size());
  std::vector<Code> x(samples * steps * nf);
  // i runs over sample and step together, and the nf fields of one such cell sit side by side.
  // Widths must be positive for the modulo and small enough for their codes to fit Code.
  for (Index i = 0; i < samples * steps; ++i)
    for (Index f = 0; f < nf; ++f) x[i * nf + f] = static_cast<Code>(gen() % widths[f]);
  return x;
}

// Field f of an interleaved block, its samples in reverse order (negative row stride).
template <class Code>
ConstView<Code> reversed_field(const std::vector<Code>& x, Index samples, Index steps, Index nf,
                               Index f) {
  // The view starts at the last sample and steps backwards. With 37 samples, 5 steps and 3 fields,
  // field 1 starts at 36 * 15 + 1 = 541 and its next sample is at 526.
  return {x.data() + (samples - 1) * steps * nf + f, samples, steps, -steps * nf, nf};
}

template <class Out, class Code>
void expect_blocks(const std::vector<ConstView<Code>>& views, const std::vector<Index>& widths,
                   const std::vector<std::vector<Out>>& out) {
  for (std::size_t f = 0; f < views.size(); ++f) {
    const auto& v = views[f];
    const Index w = widths[f];
    // The size is asserted first because the loops below index the block without bounds checks.
    ASSERT_EQ(static_cast<Index>(out[f].size()), v.rows * v.cols * w);
    // v(s, t) applies the view's strides, so a reversed view is expected in its own sample order.
    // At width 7 with 5 steps, sample 1, step 2 begins at (1 * 5 + 2) * 7 = 49.
    for (Index s = 0; s < v.rows; ++s)
      for (Index t = 0; t < v.cols; ++t)
        for (Index k = 0; k < w; ++k)
          ASSERT_EQ(out[f][(s * v.cols + t) * w + k],
                    k == static_cast<Index>(v(s, t)) ? Out(1) : Out(0))
              << "field " << f << " sample " << s << " step " << t << " column " << k;
  }
}

template <class Code, class Out>
void run_strided_case(int threads) {
  const Index samples = 37, steps = 5;
  // Width 1 admits only code 0, so its block is all ones, and 40 keeps the codes within int8_t.
  const std::vector<Index> widths{7, 1, 40};
  const Index nf = static_cast<Index>(widths.size());
  const auto x = interleaved<Code>(samples, steps, widths, 11);
  std::vector<ConstView<Code>> views;
  for (Index f = 0; f < nf; ++f) views.push_back(reversed_field(x, samples, steps, nf, f));
  std::vector<std::vector<Out>> out;
  std::vector<qtz::OutSpan<Out>> ptrs;
  for (Index w : widths)
    out.emplace_back(samples * steps * w, Out(-7));  // every element is written
  for (auto& o : out) ptrs.emplace_back(o);
  one_hot(views.data(), widths.data(), nf, ptrs.data(), threads);
  expect_blocks(views, widths, out);
}

}  // namespace

template <class T>
class OneHotCodes : public ::testing::Test {};
using CodeTypes = ::testing::Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                                   std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(OneHotCodes, CodeTypes);

TYPED_TEST(OneHotCodes, StridedFieldsGiveOneHotRowsOfBothOutputTypes) {
  run_strided_case<TypeParam, float>(1);
  run_strided_case<TypeParam, double>(0);
}

TEST(OneHot, WideCodesAreReadAsTheir32BitForm) {
  // Only the low 32 bits count: 2^32 + 2 reads as 2 and -2^32 + 1 reads as 1. The first unsigned
  // value is 2^64 - 2^32 + 2, which also reads as 2.
  const std::vector<std::int64_t> x{(std::int64_t{1} << 32) + 2, 0, -(std::int64_t{1} << 32) + 1};
  const std::vector<std::uint64_t> u{
      std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 32) + 3, 0,
      (std::uint64_t{5} << 32) + 1};
  const std::vector<Index> widths{3};
  std::vector<double> a(9), b(9);
  qtz::OutSpan<double> pa(a), pb(b);
  const ConstView<std::int64_t> vx{x.data(), 3, 1, 1, 1};
  const ConstView<std::uint64_t> vu{u.data(), 3, 1, 1, 1};
  one_hot(&vx, widths.data(), 1, &pa);
  one_hot(&vu, widths.data(), 1, &pb);
  // Three rows of width 3 for the codes 2, 0, 1.
  const std::vector<double> expected{0, 0, 1, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

TEST(OneHot, RangeErrorNamesTheFirstFailingFieldAndStepBeforeAnyWrite) {
  // 3 samples x 4 steps x 3 fields; field 2 has width 5 and codes 1, with 7 at (1, 2) and 9 at
  // (0, 3); field 1 fails too, but later fields are reported only when earlier ones pass
  const Index samples = 3, steps = 4, nf = 3;
  auto make = [&](std::int64_t bad, bool field1_bad) {
    std::vector<std::int64_t> x(samples * steps * nf, 0);
    for (Index i = 0; i < samples * steps; ++i) x[i * nf + 2] = 1;
    // Sample 1, step 2, field 2 is slot (1 * 4 + 2) * 3 + 2 = 20.
    x[(1 * steps + 2) * nf + 2] = bad;
    x[(0 * steps + 3) * nf + 2] = 9;
    if (field1_bad) x[(2 * steps + 1) * nf + 1] = -4;
    return x;
  };
  const std::vector<Index> widths{2, 2, 5};
  struct Case {
    std::int64_t bad;
    bool field1_bad;
    std::string text;
  };
  // The reported range covers all samples of the first failing step only. Step 2 of field 2 holds
  // 1, 7, 1, hence [1,7]; the 9 belongs to step 3 and stays unmentioned, although its sample comes
  // earlier.
  const std::vector<Case> cases{
      {7, false,
       "ERROR: interpreting input data segment 2 as discrete symbol seq.(range=[1,7] but vocab is "
       "[0,4])"},
      {-1, false,
       "ERROR: interpreting input data segment 2 as discrete symbol seq.(range=[-1,1] but vocab is "
       "[0,4])"},
      {7, true,
       "ERROR: interpreting input data segment 1 as discrete symbol seq.(range=[-4,0] but vocab is "
       "[0,1])"},
  };
  for (const auto& c : cases) {
    const auto x = make(c.bad, c.field1_bad);
    std::vector<ConstView<std::int64_t>> views;
    for (Index f = 0; f < nf; ++f) views.push_back({x.data() + f, samples, steps, steps * nf, nf});
    std::vector<std::vector<float>> out;
    std::vector<qtz::OutSpan<float>> ptrs;
    for (Index w : widths) out.emplace_back(samples * steps * w, -1.0f);
    for (auto& o : out) ptrs.emplace_back(o);
    try {
      one_hot(views.data(), widths.data(), nf, ptrs.data());
      // Reached only if one_hot returned normally; ADD_FAILURE lets the remaining checks and cases
      // still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    for (const auto& o : out)
      for (float v : o) ASSERT_EQ(v, -1.0f);  // nothing written, not even the fields that passed
  }
}

TEST(OneHot, WidthsNoCodeFitsAndMismatchedFields) {
  const std::vector<std::int32_t> x{0, 0, 0, 0};
  const ConstView<std::int32_t> v{x.data(), 2, 2, 2, 1};
  // The message prints w - 1 as the upper bound, so width 0 reads [0,-1] and width -1 reads
  // [0,-2]. Even code 0 is out of range for both.
  for (Index w : {Index{0}, Index{-1}}) {
    try {
      check_one_hot(&v, &w, 1);
      ADD_FAILURE() << "width " << w << " passed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[0,0] "
                "but vocab is [0," +
                    std::to_string(w - 1) + "])");
    }
  }
  // no steps or no samples: nothing to check or write
  const std::vector<Index> widths{3, 3};
  // Four samples of zero steps with null data: the check must pass without reading through the
  // pointer.
  const std::vector<ConstView<std::int32_t>> empty{{nullptr, 4, 0, 0, 1}, {nullptr, 4, 0, 0, 1}};
  EXPECT_NO_THROW(check_one_hot(empty.data(), widths.data(), 2));
  // The second field has one step where the first has two. All codes are 0 and fit, so the shapes
  // alone cause the refusal.
  const std::vector<ConstView<std::int32_t>> mixed{v, {x.data(), 2, 1, 2, 1}};
  EXPECT_THROW(check_one_hot(mixed.data(), widths.data(), 2), std::invalid_argument);
  qtz::OutSpan<double> none[2];
  EXPECT_THROW(write_one_hot(mixed.data(), widths.data(), 2, none), std::invalid_argument);
}

TEST(OneHot, ThreadedCallEqualsOneThread) {
  // 4000 x 10 x (100 + 60) output elements: above the policy's two-thread threshold
  const Index samples = 4000, steps = 10;
  const std::vector<Index> widths{100, 60};
  const auto x = interleaved<std::int16_t>(samples, steps, widths, 5);
  std::vector<ConstView<std::int16_t>> views;
  for (Index f = 0; f < 2; ++f) views.push_back({x.data() + f, samples, steps, steps * 2, 2});
  std::vector<std::vector<float>> one(2), many(2);
  std::vector<qtz::OutSpan<float>> p1, pn;
  // The two runs start from different fills, so an element that both leave unwritten would still
  // make the comparison fail.
  for (Index f = 0; f < 2; ++f) {
    one[f].assign(samples * steps * widths[f], 3.0f);
    many[f].assign(samples * steps * widths[f], 5.0f);
    p1.emplace_back(one[f]);
    pn.emplace_back(many[f]);
  }
  one_hot(views.data(), widths.data(), 2, p1.data(), 1);
  one_hot(views.data(), widths.data(), 2, pn.data(), 0);
  EXPECT_EQ(one, many);
  // Checking one block set is enough, as the line above ties the threaded output to it.
  expect_blocks(views, widths, one);
}
