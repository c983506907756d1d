#pragma once
// Season selectors: find the season lengths (in samples) of a regularly spaced series.
//
// RegularFFTSeasonSelector(sub_season_percent_delta, max_season_length):
//   1. NaN values are filled by linear interpolation, the mean and the least-squares
//      linear trend are removed (so a trend is not mistaken for a long season).
//   2. The periodogram |FFT|^2 of the Hann-windowed series (Eigen's FFT, the series
//      zero-padded to the next even 2^a 3^b 5^c length) is taken.
//   3. Candidate periods are the local maxima of the periodogram whose period lies in
//      [2, max], max = n / 3 (three full cycles), lowered to max_season_length when
//      that is > 0 (0 or negative: no maximum given). A candidate must stand out of
//      the noise (its power above the noise level, median power / ln 2, times ln(n/2))
//      and reach 2 % of the strongest peak; the 12 strongest are judged, strongest
//      first. Each peak's period is refined by parabolic interpolation of the
//      log-power and snapped to the whole length next to it (rounded value +- 1) whose
//      exact frequency holds the most power.
//   4. A candidate becomes a season only where the data support it. With d the
//      deviations of the series from its centred moving average over one season
//      (2 x m for even m) and the seasons accepted so far removed (their mean
//      deviation by phase subtracted):
//        - the series holds at least three full cycles;
//        - the correlation of d with itself at the lag m and at each multiple of m up
//          to two thirds of d (at most 8 lags) exceeds 2.5 / sqrt(pairs) and 0.15, and
//          0.45 when the series holds fewer than six cycles: a season repeats at every
//          multiple, a cycle whose length wanders (a multi-year cycle of annual data,
//          a business or solar cycle) loses its correlation at the far ones;
//        - the phase means of d explain at least 10 % of its sum of squares and pass
//          the F test at level 0.001.
//      A peak may be a harmonic of its season (a spiky monthly pattern peaks at 12, 6,
//      4, 3, 2.4, ...; a weekly one at 3.5 or 2.33): for k up to 6 (up to 24 while the
//      peak has given no season), the k-th multiple of its whole length and, where that
//      differs, of its period rounded are tried in turn, and a multiple replaces the
//      shorter season when what it adds repeats (the test above on d with the shorter
//      season removed) and its phase means remove at least 10 % of what the shorter one
//      leaves (F test at 0.001). A multiple of the whole length needs a periodogram peak
//      of its own. Any other multiple (one of the period, or one without such a peak but
//      with a weaker local maximum of the periodogram, above twice the noise level: a
//      fundamental too weak to be a candidate) must also prove it is no cycle: its
//      correlation at lag m must be more than twice that at the whole lags next to
//      m / j, j = 2..k (a season's harmonics are locked to it; the ten-year cycle of
//      annual counts, seen through its harmonic at 4.8, correlates at 10 as at 19), and
//      above 0.6 when the series holds fewer than six cycles.
//   5. A candidate is dropped when it is a harmonic or a divisor of a season accepted
//      before it (length times a whole number within a sample or 2 % of it), when it
//      lies within sub_season_percent_delta percent of one (|a - b| <= delta/100 *
//      max(a, b); with delta 0 only equal lengths merge), and when it is a multiple of
//      a stronger peak that proved no season (the same cycle again). A longer season
//      that is a multiple of a stronger one (weekly 336 over daily 48 of half-hourly
//      data) is a season of its own when it passes step 4 on what the stronger leaves.
//   6. The seasons are returned in the order found, at most max_num_seasons of them
//      (max_num_seasons <= 0: all). An empty result means "no season".
// season_length(values) is the strongest season, or 0 when there is none.
//
// Selectors are immutable once built: share them through std::shared_ptr.
#include <cstddef>
#include <memory>
#include <vector>

namespace qtz::engine {

class ByteWriter;
class ByteReader;

class SeasonSelector {
 public:
  virtual ~SeasonSelector() = default;
  // Up to max_num_seasons season lengths, strongest first.
  virtual std::vector<int> season_lengths(const double* values, std::size_t n,
                                          int max_num_seasons) const = 0;
  // The strongest season length, 0 when none is found.
  int season_length(const double* values, std::size_t n) const;
  // Same with a maximum season length that overrides the selector's own one when it
  // is smaller (used by models whose training window limits the usable season).
  virtual std::vector<int> season_lengths_limited(const double* values, std::size_t n,
                                                  int max_num_seasons,
                                                  int max_season_limit) const = 0;
  virtual void write(ByteWriter& out) const = 0;
};

class RegularFFTSeasonSelector final : public SeasonSelector {
 public:
  // Throws std::invalid_argument for a negative or non-finite delta.
  RegularFFTSeasonSelector(double sub_season_percent_delta = 0.0, int max_season_length = 0);

  std::vector<int> season_lengths(const double* values, std::size_t n,
                                  int max_num_seasons) const override;
  std::vector<int> season_lengths_limited(const double* values, std::size_t n, int max_num_seasons,
                                          int max_season_limit) const override;
  void write(ByteWriter& out) const override;

  double sub_season_percent_delta() const { return delta_; }
  int max_season_length() const { return max_season_; }

 private:
  double delta_;
  int max_season_;
};

// Factory used by the binding layer (holds the selector as shared_ptr<SeasonSelector>).
std::shared_ptr<SeasonSelector> make_fft_season_selector(double sub_season_percent_delta,
                                                         int max_season_length);

// Reads a selector written by SeasonSelector::write (std::invalid_argument on bad bytes).
std::shared_ptr<SeasonSelector> read_season_selector(ByteReader& in);

}  // namespace qtz::engine
