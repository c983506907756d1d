#pragma once
// Season selectors: find the season lengths (in samples) of a regularly spaced series.
//
// RegularFFTSeasonSelector(sub_season_percent_delta, max_season_length):
//   1. NaN values are filled by linear interpolation, the mean and the least-squares
//      linear trend are removed (so a trend is not mistaken for a long season).
//   2. The periodogram |FFT|^2 of the Hann-windowed series (Eigen's FFT, the series
//      zero-padded to the next even 2^a 3^b 5^c length) is taken.
//   3. Candidate periods are the local maxima of the periodogram whose period lies in
//      [2, max], max = n / 2 (at least two cycles), lowered to max_season_length when
//      that is > 0 (0 or negative: no maximum given). A candidate must stand out: its
//      power must exceed the noise level (median power / ln 2) times (ln(n/2) + 4.6),
//      about a 1 % false-alarm rate per series, so white noise yields no season, and
//      must reach 2 % of the strongest peak. Each peak's period is refined by parabolic
//      interpolation of the log-power; of the whole season lengths next to it (rounded
//      value +- 1), the one whose exact frequency holds the most power is taken (short
//      series have a coarse frequency grid).
//   4. Sub-seasons are merged: a candidate whose length is within
//      sub_season_percent_delta percent (|a - b| <= delta/100 * max(a, b)) of a
//      stronger candidate is dropped. With delta 0 only equal lengths merge.
//      Harmonics (6 of 12, ...) are not merged: they are seasons of their own here;
//      callers that want one season take the longest (see HoltWinters).
//   5. The candidates are returned strongest first, at most max_num_seasons of them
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
