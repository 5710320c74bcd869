// The engine worker: the library's engine is process-wide and serial, so one
// thread loads it and then synthesises the speech requests one at a time,
// taken in order from a bounded queue. Connection threads never call the
// engine; they wait on a request's sample buffer and send what it holds.
#ifndef SABLE_SERVE_ENGINE_QUEUE_H
#define SABLE_SERVE_ENGINE_QUEUE_H

#include "../timing_files.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sable_serve {

using Clock = std::chrono::steady_clock;

// One speech request on its way through the engine. The engine thread
// appends samples; the connection thread takes them.
struct SpeechJob {
    std::string text;
    float speed = 1.0f;
    bool want_timings = false;      // the request asked for word timings
    sable_say::Timeline timeline;   // the timings so far (under mutex)
    Clock::time_point arrived = Clock::now();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples; // made and not yet taken
    bool done = false;          // no more samples will come
    bool failed = false;        // the engine reported an error
    double synthesis_seconds = 0;
    // Set by the connection when its client has gone: the engine skips the
    // request or stops it at its next chunk.
    std::atomic<bool> cancelled{false};
    uint64_t made = 0;    // samples the engine handed over (engine thread only)
    bool stopped = false; // the engine stopped at a chunk because of cancelled

    enum class Start { Waiting, Audio, Empty, Failed };
    // Waits up to timeout for the first samples or the end of the job: what
    // the response can start with (Empty: the text made no audio at all).
    Start wait_for_start(std::chrono::milliseconds timeout);
    // Waits until samples are ready, the job is done, or timeout passes;
    // moves the ready samples into out. Returns false once done and drained.
    bool take(std::vector<float> &out, std::chrono::milliseconds timeout);
};

class EngineQueue {
public:
    enum class State { Loading, Ready, Draining, Stopped, Failed };
    enum class Admission { Accepted, Full, Loading, Draining };

    // capacity: requests that may wait while one is synthesised.
    explicit EngineQueue(size_t capacity);
    ~EngineQueue();

    // Starts the worker, which loads the archive (on threads libtorch
    // threads) and then serves the queue.
    void start(std::string model_path, std::string espeak_data, int threads);
    Admission submit(const std::shared_ptr<SpeechJob> &job);
    // Takes back a job whose client has gone before the engine reached it;
    // it is counted as skipped. False when the engine has it already.
    bool withdraw(const std::shared_ptr<SpeechJob> &job);
    // Refuses new requests from now on; the worker still finishes the one in
    // hand and every queued one.
    void begin_drain();
    // Waits until the worker has finished everything and unloaded.
    void join();
    // Waits until the load has succeeded or failed; true when it succeeded.
    bool wait_loaded();

    State state() const;
    size_t depth() const;

    // How the engine's runs ended, since start: text done, stopped by the
    // connection (client gone), failed, or skipped (client gone while queued).
    struct Runs {
        uint64_t finished = 0, stopped = 0, failed = 0, skipped = 0;
        uint64_t samples = 0; // made by the engine, sent or not
    };
    Runs runs() const;

private:
    void run(std::string model_path, std::string espeak_data, int threads);
    void synthesise(SpeechJob &job);

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<SpeechJob>> queue_;
    State state_ = State::Loading;
    bool busy_ = false; // the worker holds a request
    Runs runs_;
    std::thread worker_;
};

} // namespace sable_serve

#endif
