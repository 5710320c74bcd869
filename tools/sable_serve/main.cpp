// sable-serve: a speech service over HTTP for libbrindle-sable-vits.so.
//
// Options and start-up, the signal handling that drains the service, and
// the listener. The routes live in http_routes, the engine's queue and
// worker in engine_queue.
#include "connection.h"
#include "engine_queue.h"
#include "http_routes.h"
#include "metrics.h"
#include "sable.h"

#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The defaults are spelled out by hand here and set again in Options and parse, so a changed
// default has to be edited in both places.
const char *kUsage =
    "usage: sable-serve --model FILE [options]\n"
    "Serves speech over HTTP: POST /v1/audio/speech (OpenAI's request shape), GET /v1/models,\n"
    "GET /healthz, GET /metrics and a demo page at GET /.\n"
    "  -m, --model FILE          weights archive (default: $SABLE_MODEL)\n"
    "      --host ADDR           address to listen on (default 127.0.0.1)\n"
    "  -p, --port N              port to listen on, 0 for any free one (default 5002)\n"
    "  -t, --threads N           libtorch threads for the engine (default: every core)\n"
    "      --queue N             requests that may wait while one is synthesised (default 4)\n"
    "      --max-input-chars N   longest \"input\" accepted, in characters (default 4096)\n"
    "      --timeout SECONDS     read and write timeout per connection (default 10)\n"
    "      --espeak-data DIR     espeak-ng data directory\n"
    "  -h, --help                this text\n"
    "      --version             print the library's version\n"
    "SIGTERM or SIGINT stop accepting, finish every accepted request, and exit 0.\n";

// Holds the values before any option is read. An empty model and a threads of 0 mean "not given":
// parse refuses the first and replaces the second, so neither reaches main.
struct Options {
    std::string model;
    std::string host = "127.0.0.1";
    int port = 5002;
    int threads = 0;
    int queue = 4;
    int max_input_chars = 4096;
    int timeout = 10;
    std::string espeak_data;
};

// Being noreturn lets callers go on as if the check had passed. It leaves through exit, so
// destructors of main's locals do not run.
[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "sable-serve: %s\n", message.c_str());
    std::exit(1);
}

// Parses a decimal option value and ends the process unless it lies within lowest to highest, both
// included. The range is checked on the long, before narrowing, so a huge value cannot wrap into
// an accepted int.
int whole_number(const std::string &option, const std::string &text, int lowest, int highest) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a leftover value would reject a good
    // number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Trailing text such as "80x" leaves end on the "x". An empty string leaves end on the
    // terminator, just as a full parse does, hence its own test.
    if (text.empty() || *end || errno || v < lowest || v > highest)
        fail(option + " needs a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest));
    return int(v);
}

Options parse(int argc, char **argv) {
    Options o;
    // Read before the arguments, so --model overrides the environment.
    if (const char *env = std::getenv("SABLE_MODEL")) o.model = env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference: taking a value also moves the loop past it, so it is not read
        // again as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("option " + a + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("sable-serve %s\n", sable_version());
            std::exit(0);
        } else if (a == "-m" || a == "--model") o.model = value();
        else if (a == "--host") o.host = value();
        else if (a == "-p" || a == "--port") o.port = whole_number(a, value(), 0, 65535);
        else if (a == "-t" || a == "--threads") o.threads = whole_number(a, value(), 1, 1024);
        else if (a == "--queue") o.queue = whole_number(a, value(), 0, 10000);
        else if (a == "--max-input-chars") o.max_input_chars = whole_number(a, value(), 1, 1 << 20);
        else if (a == "--timeout") o.timeout = whole_number(a, value(), 1, 3600);
        else if (a == "--espeak-data") o.espeak_data = value();
        else fail("unknown option " + a + " (see --help)");
    }
    if (o.model.empty()) fail("no weights archive: give --model FILE or set SABLE_MODEL");
    // hardware_concurrency may return 0 when the count is unknown, and the engine would then be
    // given no threads. An explicit --threads 0 never gets here, because whole_number demands at
    // least 1.
    if (o.threads == 0) o.threads = int(std::max(1u, std::thread::hardware_concurrency()));
    return o;
}

std::string stem(const std::string &path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path.
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    // Drops just the last extension: "voices/anna.v2.bin" becomes "anna.v2". A leading dot is no
    // extension, so ".anna" stays whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);

    // A client that hangs up must not kill the process on the next write.
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by one thread with sigwait, so every other
    // thread (started below, inheriting the mask) runs undisturbed.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked signals stay pending, so a SIGTERM that arrives before the stopping thread reaches
    // sigwait is still picked up there.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Service keeps references to engine and metrics, so both are declared before it and destroyed
    // after it.
    sable_serve::EngineQueue engine(size_t(options.queue));
    sable_serve::Metrics metrics;
    sable_serve::Service service(engine, metrics);
    service.limits.max_input_chars = size_t(options.max_input_chars);
    service.model_id = "sable-vits";
    service.voice = stem(options.model);

    sable_serve::Listener server;
    // Each open connection holds a thread while it is served, so there are
    // threads for every request the engine may hold and many more for
    // health checks, metrics, kept-alive idle connections and clients
    // still sending their request (which the read timeout ends).
    const size_t connection_threads = size_t(options.queue) + 128;
    // The listener takes ownership of the pool returned here. With the default queue of 4 it has
    // 132 threads.
    server.new_task_queue = [connection_threads] { return new httplib::ThreadPool(connection_threads); };
    server.set_read_timeout(options.timeout, 0);
    server.set_write_timeout(options.timeout, 0);
    // An idle kept-alive connection occupies a pool thread, so it is dropped after 2 seconds, and
    // a busy one after 100 requests.
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(100);
    sable_serve::install_routes(server, service);

    // Binding comes before engine.start, so a port already in use ends the process before the
    // engine is started. Both ways of failing end up as a port of 0 or less, and the message shows
    // the port that was asked for.
    int port = options.port;
    if (port == 0) port = server.bind_to_any_port(options.host);
    else if (!server.bind_to_port(options.host, port)) port = -1;
    if (port <= 0) fail("cannot listen on " + options.host + ":" + std::to_string(options.port));
    std::fprintf(stderr, "sable-serve: listening on http://%s:%d (voice %s, %d threads, queue %d)\n",
                 options.host.c_str(), port, service.voice.c_str(), options.threads, options.queue);

    engine.start(options.model, options.espeak_data, options.threads);

    // A plain int is enough: the loading thread writes it and main reads it only after joining
    // that thread.
    int exit_status = 0;
    // Waits for the model beside the listener, so main can go on to accept connections meanwhile.
    // A true result can come with a state other than Ready, and then "ready" is not printed. On
    // failure, stopping the server is what makes listen_after_bind return and lets main exit with
    // 1.
    std::thread loading([&] {
        if (engine.wait_loaded()) {
            if (engine.state() == sable_serve::EngineQueue::State::Ready)
                std::fprintf(stderr, "sable-serve: ready\n");
            return;
        }
        std::fprintf(stderr, "sable-serve: cannot load %s\n", options.model.c_str());
        exit_status = 1;
        server.stop();
    });
    std::thread stopping([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        std::fprintf(stderr, "sable-serve: %s: draining (%zu queued, %zu in flight)\n", strsignal(signal_number),
                     engine.depth(), size_t(service.in_flight));
        // Draining begins before the listener closes, so requests still arriving in between meet
        // an engine that already knows it is stopping.
        engine.begin_drain();
        server.stop_accepting();
    });
    // Detached because sigwait returns only on a signal: after a failed load none may ever come,
    // and a join would hang the exit.
    stopping.detach();

    // Blocks until one of the two threads above stops the server.
    server.listen_after_bind();
    loading.join();
    // After a signal this is the second call, but after a failed load it is the first, and join
    // relies on it to let the worker end.
    engine.begin_drain();
    engine.join();
    if (exit_status == 0) std::fprintf(stderr, "sable-serve: stopped\n");
    return exit_status;
}
