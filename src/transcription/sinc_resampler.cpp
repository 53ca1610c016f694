#include "transcription/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::transcription {
namespace {

constexpr std::size_t kTablePoints = kSincTaps * kSincOversampling;

// The 4-term Blackman-Harris window at `n` in [0, 1], squared.
double blackman_harris_squared(double n) {
  const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * n) +
                   0.14128 * std::cos(4 * std::numbers::pi * n) -
                   0.01168 * std::cos(6 * std::numbers::pi * n);
  return w * w;
}

double sinc(double x) {
  if (x == 0) return 1;
  return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

// The kernel at kTablePoints + 1 points from -kSincTaps/2 to +kSincTaps/2
// input frames, scaled so that a constant input comes out unchanged, laid
// out as one row of taps per table phase so that each output is two
// contiguous dot products.
std::vector<float> phase_rows(double ratio) {
  const double cutoff = kSincCutoff * std::min(1.0, ratio);
  std::vector<double> table(kTablePoints + 1);
  double sum = 0;
  for (std::size_t i = 0; i <= kTablePoints; ++i) {
    const double at = static_cast<double>(i) / kSincOversampling - kSincTaps / 2.0;
    table[i] =
        cutoff * sinc(cutoff * at) * blackman_harris_squared(static_cast<double>(i) / kTablePoints);
    if (i < kTablePoints) sum += table[i];
  }
  const double gain = sum / kSincOversampling;
  std::vector<float> rows((kSincOversampling + 1) * kSincTaps);
  for (std::size_t phase = 0; phase <= kSincOversampling; ++phase)
    for (std::size_t tap = 0; tap < kSincTaps; ++tap)
      rows[phase * kSincTaps + tap] =
          static_cast<float>(table[phase + kSincOversampling * (kSincTaps - 1 - tap)] / gain);
  return rows;
}

float dot(const float* a, const float* b) {
  float sums[8] = {};
  for (std::size_t i = 0; i < kSincTaps; i += 8)
    for (std::size_t lane = 0; lane < 8; ++lane) sums[lane] += a[i + lane] * b[i + lane];
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

}  // namespace

SincResampler::SincResampler(double ratio, std::size_t chunk)
    : step_(1.0 / ratio), chunk_(chunk), phases_(phase_rows(ratio)), window_(kSincTaps + chunk) {}

void SincResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  const std::size_t given = std::min(chunk.size(), chunk_);
  std::copy_n(chunk.begin(), given, window_.begin() + kSincTaps);
  std::fill(window_.begin() + static_cast<std::ptrdiff_t>(kSincTaps + given), window_.end(), 0.0f);
  const double end = static_cast<double>(consumed_ + chunk_);
  for (;;) {
    const double at = static_cast<double>(produced_) * step_;
    if (at >= end) break;
    const double last = std::floor(at);
    const double position = (at - last) * kSincOversampling;
    const auto phase = static_cast<std::size_t>(position);
    const auto weight = static_cast<float>(position - static_cast<double>(phase));
    // The taps end at the input frame at or before `at`.
    const float* taps = window_.data() + (static_cast<std::uint64_t>(last) - consumed_ + 1);
    const float* row = phases_.data() + phase * kSincTaps;
    out.push_back((1 - weight) * dot(row, taps) + weight * dot(row + kSincTaps, taps));
    ++produced_;
  }
  std::copy(window_.end() - kSincTaps, window_.end(), window_.begin());
  consumed_ += chunk_;
}

}  // namespace quorvel::transcription
