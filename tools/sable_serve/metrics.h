// The service's counters and histograms, rendered in the Prometheus text
// exposition format for GET /metrics.
#ifndef SABLE_SERVE_METRICS_H
#define SABLE_SERVE_METRICS_H

#include "engine_queue.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sable_serve {

// A cumulative histogram with fixed upper bounds (seconds).
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void observe(double value);
    // Appends the _bucket, _sum and _count lines of a histogram called name.
    void render(const std::string &name, std::string &out) const;

private:
    std::vector<double> bounds_;
    std::vector<uint64_t> counts_; // one per bound, then the +Inf bucket
    double sum_ = 0;
    uint64_t count_ = 0;
};

class Metrics {
public:
    Metrics();
    void count_response(int status);
    // How a speech response ended: "complete", "client_gone" or "failed".
    void count_outcome(const std::string &outcome);
    // A finished speech request: the seconds of audio it produced, the
    // engine's seconds on it, and the seconds from its arrival to its first
    // audio bytes (negative when none were sent).
    void observe_speech(double audio_seconds, double synthesis_seconds, double first_byte_seconds);
    // queue_depth and in_flight are read by the caller when rendering.
    std::string render(size_t queue_depth, size_t in_flight, bool ready, const EngineQueue::Runs &runs) const;

private:
    mutable std::mutex mutex_;
    std::map<int, uint64_t> responses_;
    std::map<std::string, uint64_t> outcomes_;
    Histogram audio_, synthesis_, first_byte_;
};

} // namespace sable_serve

#endif
