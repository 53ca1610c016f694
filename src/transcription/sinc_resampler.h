// A band-limited windowed-sinc sample-rate converter for one channel, fed a
// fixed chunk of input frames at a time at a fixed ratio: 256 taps, a table
// of 256 points between taps (linearly interpolated), a squared 4-term
// Blackman-Harris window and a cutoff at 0.95 of the lower Nyquist
// frequency. It is causal: output k stands for input time k / ratio - 128,
// so the output starts with the filter's delay of 128 input frames, and
// every output whose taps have all arrived is given out with its chunk.
//
// Threads: a converter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::transcription {

inline constexpr std::size_t kSincTaps = 256;
inline constexpr std::size_t kSincOversampling = 256;
inline constexpr double kSincCutoff = 0.95;

class SincResampler {
 public:
  // `ratio` is output rate / input rate, above 0.
  SincResampler(double ratio, std::size_t chunk);

  // Converts one chunk (a shorter one is padded with zeros); appends its
  // output.
  void process(std::span<const float> chunk, std::vector<float>& out);

 private:
  double step_;  // input frames per output frame
  std::size_t chunk_;
  std::vector<float> phases_;   // kSincOversampling + 1 rows of kSincTaps
  std::vector<float> window_;   // the last kSincTaps inputs, then the chunk
  std::uint64_t consumed_ = 0;  // input frames before the chunk in `window_`
  std::uint64_t produced_ = 0;  // output frames given out so far
};

}  // namespace quorvel::transcription
