#pragma once
// Season selectors: find the season lengths (in samples) of a regularly spaced series.
//
// RegularFFTSeasonSelector(sub_season_percent_delta, max_season_length):
//   1. NaN values are filled by linear interpolation, the mean and the least-squares
//      linear trend are removed (so a trend is not mistaken for a long season).
//   2. The periodogram |FFT|^2 of the zero-padded series (Eigen's FFT) is taken.
//   3. Candidate periods are the local maxima of the periodogram at frequency bins k
//      whose period n/k lies in [2, max], where max = max_season_length when it is
//      > 0, otherwise (0 or negative: no maximum given) n / 2. A candidate must hold
//      a clear share of the spectrum: its power must exceed kPeakFactor times the mean
//      power of the periodogram (white noise therefore yields no season). Each peak's
//      period is refined by parabolic interpolation of the log-power and rounded to
//      the nearest integer season length.
//   4. Sub-seasons are merged: a candidate whose length is within
//      sub_season_percent_delta percent (|a - b| <= delta/100 * max(a, b)) of a
//      stronger candidate, or (for delta > 0) within that tolerance of an integer
//      fraction of a stronger candidate (a harmonic: 6 of 12, 4 of 12 ...), is
//      dropped. With delta 0 only candidates of identical length merge.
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
  // Minimum ratio of a peak's power to the mean power of the periodogram.
  static constexpr double kPeakFactor = 6.0;

  // Throws std::invalid_argument for a negative or non-finite delta.
  RegularFFTSeasonSelector(double sub_season_percent_delta = 0.0, int max_season_length = 0);

  std::vector<int> season_lengths(const double* values, std::size_t n,
                                  int max_num_seasons) const override;
  std::vector<int> season_lengths_limited(const double* values, std::size_t n,
                                          int max_num_seasons,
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
