// Pieces of the engine that tests exercise on their own.
#pragma once

namespace sable {

// Length scale of the duration predictor for a caller's speed: 1/speed for a
// positive speed, otherwise (zero, negative, NaN) the default 1.1.
float length_scale_for_speed(float speed);

// Scales samples in place so that their peak is 0.95 when the raw peak
// exceeds 0.01, and returns the gain applied (1.0 when left alone). NaN
// samples never raise the peak and stay NaN.
float normalize_peak(float *samples, int count);

} // namespace sable
