/*
 * Collects the service's counts and timings and writes them out as one text page. Updates go into
 * two maps and three histograms, all guarded by the one mutex in Metrics; Histogram has no lock of
 * its own and depends on that. Rendering holds the same mutex throughout, so those figures belong
 * to a single moment. Queue depth, requests in flight, readiness and engine runs are handed in by
 * the caller and may be slightly older or newer than the rest.
 */
#include "metrics.h"

#include <cstdio>

namespace sable_serve {
namespace {

// Nine significant digits keep bucket labels short and stable: 0.05 prints as "0.05", not with its
// binary rounding tail. Large sums are rounded, so 1234567890.5 becomes 1.23456789e+09.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Must come before the samples of its metric. The text is inserted unescaped, so it may not
// contain a backslash or a line break.
void help(std::string &out, const char *name, const char *type, const char *text) {
    out += std::string("# HELP ") + name + " " + text + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

// bounds_ is declared before counts_ and so is initialised first; counts_ must take its size from
// the member, since the parameter has been moved from. The bounds must ascend for observe to find
// the right bucket.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

// Adds to the first bucket whose bound is not below the value, so a value equal to a bound belongs
// to it, as "le" demands. With bounds 0.05, 0.1, 0.25, a value of 0.1 goes to index 1 and 0.3 to
// the last, unbounded one.
void Histogram::observe(double value) {
    size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) ++i;
    ++counts_[i];
    sum_ += value;
    ++count_;
}

void Histogram::render(const std::string &name, std::string &out) const {
    // Buckets are stored separately but reported as running totals: counts of 2, 0 and 1 come out
    // as 2, 2 and 3. The +Inf line therefore equals _count.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
        cumulative += counts_[i];
        out += name + "_bucket{le=\"" + number(bounds_[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    cumulative += counts_.back();
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
    out += name + "_sum " + number(sum_) + "\n";
    out += name + "_count " + std::to_string(count_) + "\n";
}

Metrics::Metrics()
    : audio_({0.5, 1, 2, 5, 10, 20, 40, 80, 160, 320}),
      synthesis_({0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60}),
      first_byte_({0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}) {}

void Metrics::count_response(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first use of a status creates its entry at zero, so a code has no line until it has
    // occurred.
    ++responses_[status];
}

void Metrics::count_outcome(const std::string &outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outcomes_[outcome];
}

void Metrics::observe_speech(double audio_seconds, double synthesis_seconds, double first_byte_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_.observe(audio_seconds);
    synthesis_.observe(synthesis_seconds);
    // A request that sent no audio is left out here, so this histogram's count can be lower than
    // the other two.
    if (first_byte_seconds >= 0) first_byte_.observe(first_byte_seconds);
}

std::string Metrics::render(size_t queue_depth, size_t in_flight, bool ready, const EngineQueue::Runs &runs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    help(out, "sable_requests_total", "counter", "HTTP responses by status code.");
    for (const auto &[status, count] : responses_)
        out += "sable_requests_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
    help(out, "sable_speech_outcomes_total", "counter", "Speech responses by how they ended.");
    // Outcomes go into the label unescaped, so a new one must not contain quotes, backslashes or
    // line breaks.
    for (const auto &[outcome, count] : outcomes_)
        out += "sable_speech_outcomes_total{outcome=\"" + outcome + "\"} " + std::to_string(count) + "\n";
    help(out, "sable_queue_depth", "gauge", "Speech requests waiting for the engine.");
    out += "sable_queue_depth " + std::to_string(queue_depth) + "\n";
    help(out, "sable_requests_in_flight", "gauge", "Speech requests accepted and not yet fully sent.");
    out += "sable_requests_in_flight " + std::to_string(in_flight) + "\n";
    help(out, "sable_ready", "gauge", "1 once the model is loaded and the server is not draining.");
    out += std::string("sable_ready ") + (ready ? "1" : "0") + "\n";
    help(out, "sable_engine_runs_total", "counter",
         "Engine runs by how they ended: finished, stopped (client gone), failed, skipped (gone while queued).");
    // Unlike the statuses and outcomes above, these four lines appear even while they are zero.
    out += "sable_engine_runs_total{result=\"finished\"} " + std::to_string(runs.finished) + "\n";
    out += "sable_engine_runs_total{result=\"stopped\"} " + std::to_string(runs.stopped) + "\n";
    out += "sable_engine_runs_total{result=\"failed\"} " + std::to_string(runs.failed) + "\n";
    out += "sable_engine_runs_total{result=\"skipped\"} " + std::to_string(runs.skipped) + "\n";
    help(out, "sable_engine_audio_seconds_total", "counter", "Seconds of audio the engine made, sent or not.");
    // Converted to double before dividing to keep the fraction: 120000 samples give 2.5.
    out += "sable_engine_audio_seconds_total " + number(double(runs.samples) / 48000.0) + "\n";
    help(out, "sable_audio_seconds", "histogram", "Seconds of audio produced per speech request.");
    audio_.render("sable_audio_seconds", out);
    help(out, "sable_synthesis_seconds", "histogram", "Engine seconds spent per speech request.");
    synthesis_.render("sable_synthesis_seconds", out);
    help(out, "sable_time_to_first_byte_seconds", "histogram",
         "Seconds from a speech request's arrival to its first audio bytes.");
    first_byte_.render("sable_time_to_first_byte_seconds", out);
    return out;
}

} // namespace sable_serve
