/*
 * Runs one worker thread that loads the model, then hands queued jobs to the engine one by one and
 * unloads it once draining has emptied the queue. Two locks divide the work: the queue's mutex_
 * guards admission, state and run counts, while each job's own mutex guards the samples and result
 * passed to its waiting connection. A job goes from submit through run to synthesise, whose
 * callbacks fill the buffer that take empties. Shutdown needs begin_drain before join.
 */
#include "engine_queue.h"

#include "sable.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdio>

namespace sable_serve {

// A timeout returns true with out empty, so callers loop on the result, not on the size. If the
// job ends with samples still buffered, this call delivers them and returns true; the next one
// returns false.
bool SpeechJob::take(std::vector<float> &out, std::chrono::milliseconds timeout) {
    out.clear();
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return done || !samples.empty(); });
    out.swap(samples);
    return !(done && out.empty());
}

SpeechJob::Start SpeechJob::wait_for_start(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return done || !samples.empty(); })) return Start::Waiting;
    // Samples are checked before failed, so a job that made some audio and then failed still
    // reports Audio.
    if (!samples.empty()) return Start::Audio;
    return failed ? Start::Failed : Start::Empty;
}

EngineQueue::EngineQueue(size_t capacity) : capacity_(capacity) {}

EngineQueue::~EngineQueue() {
    // Without this the worker would keep waiting in the Ready state and join would never return.
    begin_drain();
    join();
}

void EngineQueue::start(std::string model_path, std::string espeak_data, int threads) {
    worker_ = std::thread(&EngineQueue::run, this, std::move(model_path), std::move(espeak_data), threads);
}

EngineQueue::Admission EngineQueue::submit(const std::shared_ptr<SpeechJob> &job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Loading) return Admission::Loading;
    if (state_ != State::Ready) return Admission::Draining;
    // The job in hand counts as one place beyond capacity_. With capacity_ 2, a busy worker and
    // one queued job give 2 >= 3, so another is accepted; with two queued, 3 >= 3 gives Full.
    if (queue_.size() + (busy_ ? 1 : 0) >= capacity_ + 1) return Admission::Full;
    queue_.push_back(job);
    changed_.notify_all();
    return Admission::Accepted;
}

bool EngineQueue::withdraw(const std::shared_ptr<SpeechJob> &job) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    // Counted here because a withdrawn job never reaches synthesise, and its done flag stays
    // false.
    ++runs_.skipped;
    changed_.notify_all();
    return true;
}

void EngineQueue::begin_drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopped and Failed are final and stay as they are.
    if (state_ == State::Ready || state_ == State::Loading) state_ = State::Draining;
    changed_.notify_all();
}

void EngineQueue::join() {
    if (worker_.joinable()) worker_.join();
}

bool EngineQueue::wait_loaded() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Loading; });
    return state_ != State::Failed;
}

EngineQueue::State EngineQueue::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

EngineQueue::Runs EngineQueue::runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
}

size_t EngineQueue::depth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void EngineQueue::run(std::string model_path, std::string espeak_data, int threads) {
    // libtorch's thread count belongs to the thread that runs the model.
    if (threads > 0) at::set_num_threads(threads);
    // Runs without mutex_, so state and submit can answer during a long load.
    const int loaded = sable_load(model_path.c_str(), espeak_data.empty() ? nullptr : espeak_data.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loaded != 0) state_ = State::Failed;
        else if (state_ == State::Loading) state_ = State::Ready;
        changed_.notify_all();
        if (loaded != 0) return;
    }
    for (;;) {
        std::shared_ptr<SpeechJob> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || state_ != State::Ready; });
            if (queue_.empty()) break; // draining and nothing left
            job = queue_.front();
            queue_.pop_front();
            // Set under the same lock as the pop, so submit never misses this job in its count.
            busy_ = true;
        }
        synthesise(*job);
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }
    sable_unload();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Stopped;
    changed_.notify_all();
}

namespace {

int on_chunk(const float *samples, int count, void *user_data) {
    auto &job = *static_cast<SpeechJob *>(user_data);
    // A nonzero return asks the engine to stop; this chunk is dropped, neither counted in made nor
    // buffered.
    if (job.cancelled) {
        job.stopped = true;
        return 1;
    }
    job.made += uint64_t(count);
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.samples.insert(job.samples.end(), samples, samples + count);
    }
    job.changed.notify_all();
    return 0;
}

int on_timings(const sable_timings *timings, void *user_data) {
    auto &job = *static_cast<SpeechJob *>(user_data);
    std::lock_guard<std::mutex> lock(job.mutex);
    job.timeline.add(*timings, 0); // positions already count from the stream's start
    return 0;
}

} // namespace

void EngineQueue::synthesise(SpeechJob &job) {
    const auto start = Clock::now();
    // Read once, so a cancellation arriving during the run counts as stopped, not skipped.
    const bool skipped = job.cancelled;
    const int status = skipped ? 0 : sable_tts_stream_timed(job.text.c_str(), job.speed, &on_chunk,
                                                                      job.want_timings ? &on_timings : nullptr, &job);
    {
        // Counted before the job is marked done, so that whoever sees the
        // end of the response also sees the count.
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.samples += job.made;
        if (skipped) ++runs_.skipped;
        else if (status != 0) ++runs_.failed;
        else if (job.stopped) ++runs_.stopped;
        else ++runs_.finished;
    }
    std::lock_guard<std::mutex> lock(job.mutex);
    job.synthesis_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    job.failed = status != 0;
    // Set under the same lock as failed and synthesis_seconds, so a waiter that sees done also
    // sees both results.
    job.done = true;
    job.changed.notify_all();
}

} // namespace sable_serve
