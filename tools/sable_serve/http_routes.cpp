#include "http_routes.h"

#include "audio_encoders.h"
#include "connection.h"
#include "page.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace sable_serve {
namespace {

using nlohmann::json;

constexpr int kEngineRate = 48000;
// Deeper JSON than any request needs is refused before it is parsed.
constexpr int kMaxJsonDepth = 32;
const char *kSpeechPath = "/v1/audio/speech";

void log_line(const std::string &line) {
    // One write per line so that lines from several threads do not mix.
    const std::string text = "sable-serve: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string error_body(const std::string &message, const std::string &type, const json &param, const json &code) {
    json body = {{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
    return body.dump();
}

void send_error(httplib::Response &res, int status, const std::string &message, const json &param = nullptr,
                const json &code = nullptr) {
    const std::string type = status >= 500 ? "server_error" : "invalid_request_error";
    res.status = status;
    res.set_content(error_body(message, type, param, code), "application/json");
}

void send_unavailable(httplib::Response &res, const std::string &message, const std::string &code, int retry_after) {
    res.set_header("Retry-After", std::to_string(retry_after));
    send_error(res, 503, message, nullptr, code);
}

// Nesting depth of a JSON text, counting brackets outside strings. Stops
// counting once it exceeds limit.
int json_depth(const std::string &text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

size_t code_points(const std::string &utf8) {
    size_t n = 0;
    for (const unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(const std::string &s) {
    for (const unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

struct SpeechRequest {
    std::string model = "sable", voice, format = "mp3", input;
    float speed = 1.0f;
    int sample_rate = kEngineRate;
    bool timings = false; // our extension: a JSON response with the audio and its word timings
};

// Checks a request body field by field. On a fault fills res with the
// error and returns false.
bool parse_speech_request(const std::string &body, const Service &service, SpeechRequest &out,
                          httplib::Response &res) {
    if (json_depth(body, kMaxJsonDepth) > kMaxJsonDepth) {
        send_error(res, 400, "The JSON body is nested too deeply.");
        return false;
    }
    // Invalid JSON, and invalid UTF-8 inside strings, fail here.
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded()) {
        send_error(res, 400, "We could not parse the JSON body of your request: it is not valid JSON (or not UTF-8).");
        return false;
    }
    if (!request.is_object()) {
        send_error(res, 400, "The JSON body must be an object.");
        return false;
    }
    auto string_field = [&](const char *name, std::string &value, bool required) {
        const auto it = request.find(name);
        if (it == request.end() || it->is_null()) {
            if (!required) return true;
            send_error(res, 400, std::string("Missing required parameter: '") + name + "'.", name, "missing_required_parameter");
            return false;
        }
        if (!it->is_string()) {
            send_error(res, 400, std::string("Invalid type for '") + name + "': expected a string.", name, "invalid_type");
            return false;
        }
        value = it->get<std::string>();
        return true;
    };
    if (!string_field("model", out.model, false) || !string_field("voice", out.voice, false) ||
        !string_field("response_format", out.format, false) || !string_field("input", out.input, true))
        return false;

    if (blank(out.input)) {
        send_error(res, 400, "'input' is empty: there is nothing to say.", "input", "empty_input");
        return false;
    }
    if (code_points(out.input) > service.limits.max_input_chars) {
        send_error(res, 413,
                   "'input' is " + std::to_string(code_points(out.input)) + " characters long; the limit is " +
                       std::to_string(service.limits.max_input_chars) + ".",
                   "input", "input_too_long");
        return false;
    }
    // An escaped NUL would end the text early at the C interface.
    for (char &c : out.input)
        if (c == '\0') c = ' ';
    if (!is_known_format(out.format)) {
        send_error(res, 400,
                   "Unknown response_format '" + out.format + "': use one of wav, pcm, flac, mp3, opus.",
                   "response_format", "invalid_value");
        return false;
    }
    if (const auto it = request.find("speed"); it != request.end() && !it->is_null()) {
        if (!it->is_number()) {
            send_error(res, 400, "Invalid type for 'speed': expected a number.", "speed", "invalid_type");
            return false;
        }
        const double speed = it->get<double>();
        if (!std::isfinite(speed) || speed < 0.25 || speed > 4.0) {
            send_error(res, 400, "'speed' must be a number from 0.25 to 4.0.", "speed", "invalid_value");
            return false;
        }
        out.speed = float(speed);
    }
    if (const auto it = request.find("timings"); it != request.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            send_error(res, 400, "Invalid type for 'timings': expected a boolean.", "timings", "invalid_type");
            return false;
        }
        out.timings = it->get<bool>();
    }
    if (const auto it = request.find("sample_rate"); it != request.end() && !it->is_null()) {
        const double rate = it->is_number() ? it->get<double>() : 0.0;
        if (!it->is_number() || !std::isfinite(rate) || rate != std::floor(rate) || rate < 8000 || rate > 48000) {
            send_error(res, 400, "'sample_rate' must be a whole number of Hz from 8000 to 48000.", "sample_rate",
                       "invalid_value");
            return false;
        }
        out.sample_rate = int(rate);
    }
    return true;
}

// What one streamed speech response carries from call to call of its
// content provider.
struct SpeechStream {
    std::shared_ptr<SpeechJob> job;
    Connection *connection = nullptr; // the client's, for noticing it has gone
    std::unique_ptr<AudioEncoder> encoder;
    SpeechRequest request;
    std::string remote;
    std::vector<float> samples;
    std::string bytes;
    size_t samples_sent = 0;
    double first_byte_seconds = -1;
    bool complete = false;
    bool finished = false; // counted and logged
};

// Sends whatever the job has made since the last call. Returns false to
// end the response without its final chunk (client gone, engine failure),
// which the client sees as a cut-off transfer.
void finish_stream(Service &service, SpeechStream &stream);

bool pump(Service &service, SpeechStream &stream, httplib::DataSink &sink) {
    SpeechJob &job = *stream.job;
    // A client that has gone is noticed here, before the next chunk, rather
    // than by the write that fails a chunk or two later.
    if (stream.connection && stream.connection->client_gone()) return false;
    const bool more = job.take(stream.samples, std::chrono::milliseconds(200));
    stream.bytes.clear();
    if (!stream.samples.empty()) {
        stream.samples_sent += stream.samples.size();
        if (!stream.encoder->write(stream.samples.data(), int(stream.samples.size()), stream.bytes)) return false;
    }
    if (!more) {
        bool failed;
        {
            std::lock_guard<std::mutex> lock(job.mutex);
            failed = job.failed;
        }
        if (failed || !stream.encoder->finish(stream.bytes)) return false;
    }
    if (!stream.bytes.empty()) {
        if (stream.first_byte_seconds < 0)
            stream.first_byte_seconds = std::chrono::duration<double>(Clock::now() - job.arrived).count();
        if (!sink.write(stream.bytes.data(), stream.bytes.size())) return false;
    }
    if (!more) {
        // Counted before the last chunk leaves, so that a client that has
        // read the whole response finds it in /metrics.
        stream.complete = true;
        finish_stream(service, stream);
        sink.done();
    }
    return true;
}

// Counts and logs a speech response once, when it is complete or, for the
// other endings, when httplib releases it.
void finish_stream(Service &service, SpeechStream &stream) {
    if (stream.finished) return;
    stream.finished = true;
    SpeechJob &job = *stream.job;
    if (!stream.complete) job.cancelled = true; // the engine stops at its next chunk
    double synthesis_seconds;
    bool failed;
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        synthesis_seconds = job.synthesis_seconds;
        failed = job.failed;
    }
    const char *outcome = stream.complete ? "complete" : failed ? "failed" : "client_gone";
    const double audio_seconds = double(stream.samples_sent) / kEngineRate;
    service.metrics.count_response(200);
    service.metrics.count_outcome(outcome);
    service.metrics.observe_speech(audio_seconds, synthesis_seconds, stream.first_byte_seconds);
    --service.in_flight;
    char line[512];
    std::snprintf(line, sizeof line, "%s \"POST %s\" 200 %s model=%s format=%s rate=%d chars=%zu audio=%.2fs ttfb=%.3fs",
                  stream.remote.c_str(), kSpeechPath, outcome, stream.request.model.c_str(),
                  stream.request.format.c_str(), stream.request.sample_rate, code_points(stream.request.input),
                  audio_seconds, stream.first_byte_seconds);
    log_line(line);
}

// A text that normalises to nothing (only emoji, say) makes no audio.
void send_nothing_to_say(httplib::Response &res) {
    send_error(res, 400, "'input' holds nothing that can be spoken.", "input", "nothing_to_say");
}

// The client left before its response began: the job leaves the queue, or
// the engine stops it at its next chunk. Nobody reads what res says.
void give_up_on(Service &service, const std::shared_ptr<SpeechJob> &job, httplib::Response &res) {
    job->cancelled = true;
    service.engine.withdraw(job);
    --service.in_flight;
    service.metrics.count_outcome("client_gone");
    send_error(res, 499, "The client closed the connection before the audio began.");
}

std::string base64(const std::string &bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? uint8_t(bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The extension asked for with "timings": true. The whole synthesis is
// waited for, then one JSON object answers: the audio encoded as asked, in
// base64, beside the word and token timings in sable-say's --timings shape
// (sample positions at the engine's 48 kHz).
void respond_with_timings(Service &service, const std::shared_ptr<SpeechJob> &shared_job, AudioEncoder &encoder,
                          const SpeechRequest &request, httplib::Response &res) {
    SpeechJob &job = *shared_job;
    std::vector<float> samples, part;
    Connection *connection = Connection::current();
    while (job.take(part, std::chrono::milliseconds(200))) {
        samples.insert(samples.end(), part.begin(), part.end());
        if (connection && connection->client_gone()) {
            give_up_on(service, shared_job, res);
            return;
        }
    }
    --service.in_flight;
    bool failed;
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        failed = job.failed;
    }
    if (!failed && samples.empty()) {
        send_nothing_to_say(res);
        return;
    }
    std::string audio;
    if (failed || !encoder.write(samples.data(), int(samples.size()), audio) || !encoder.finish(audio)) {
        send_error(res, 500, "The synthesis failed; see the server's log.", nullptr, "synthesis_failed");
        return;
    }
    json body = json::parse(sable_say::timings_json(job.timeline));
    body["audio"] = base64(audio);
    body["response_format"] = request.format;
    body["audio_sample_rate"] = request.sample_rate;
    res.status = 200;
    res.set_header("X-Sable-Voice", service.voice);
    res.set_content(body.dump(), "application/json");
    service.metrics.count_response(200);
    service.metrics.count_outcome("complete");
}

// Reads the request body itself, so that no body, chunked or not, is held
// beyond the limit (httplib bounds only a declared Content-Length).
bool read_body(const Service &service, const httplib::ContentReader &content, httplib::Response &res,
               std::string &body) {
    bool over = false;
    const bool whole = content([&](const char *data, size_t length) {
        if (length > service.limits.max_body_bytes - body.size()) {
            over = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    if (whole) return true;
    // What is left of the body is still on its way: the connection closes
    // after this answer instead of reading it as the next request.
    if (Connection *connection = Connection::current()) connection->close_after_response();
    res.set_header("Connection", "close");
    if (over || res.status == 413)
        send_error(res, 413, "The request body is over the limit of " + std::to_string(service.limits.max_body_bytes) +
                                 " bytes.");
    else
        send_error(res, 400, "The request body could not be read: it ended early or its chunked encoding is broken.");
    return false;
}

void handle_speech(Service &service, const httplib::Request &req, const httplib::ContentReader &content,
                   httplib::Response &res) {
    std::string body;
    if (!read_body(service, content, res, body)) return;
    SpeechRequest request;
    if (!parse_speech_request(body, service, request, res)) return;
    std::string error;
    auto encoder = make_encoder(request.format, kEngineRate, request.sample_rate, error);
    if (!encoder) {
        send_error(res, 400, error, "sample_rate", "invalid_value");
        return;
    }
    auto job = std::make_shared<SpeechJob>();
    job->text = request.input;
    job->speed = request.speed;
    job->want_timings = request.timings;
    switch (service.engine.submit(job)) {
    case EngineQueue::Admission::Accepted: break;
    case EngineQueue::Admission::Full:
        send_unavailable(res, "The server is busy: its request queue is full. Try again shortly.", "queue_full", 1);
        return;
    case EngineQueue::Admission::Loading:
        send_unavailable(res, "The model is still loading. Try again shortly.", "loading", 2);
        return;
    case EngineQueue::Admission::Draining:
        send_unavailable(res, "The server is shutting down.", "draining", 5);
        return;
    }
    ++service.in_flight; // until the response is over, however it ends
    if (request.timings) {
        respond_with_timings(service, job, *encoder, request, res);
        return;
    }
    // The status line leaves with the first audio, so a synthesis that fails
    // or says nothing before making any audio still gets an error status
    // instead of a cut-off or empty 200. A client that leaves meanwhile
    // gives up its place in the queue, or stops the engine at its next chunk.
    Connection *connection = Connection::current();
    SpeechJob::Start start;
    while ((start = job->wait_for_start(std::chrono::milliseconds(200))) == SpeechJob::Start::Waiting) {
        if (connection && connection->client_gone()) {
            give_up_on(service, job, res);
            return;
        }
    }
    if (start != SpeechJob::Start::Audio) {
        --service.in_flight;
        if (start == SpeechJob::Start::Empty) send_nothing_to_say(res);
        else send_error(res, 500, "The synthesis failed; see the server's log.", nullptr, "synthesis_failed");
        return;
    }
    auto stream = std::make_shared<SpeechStream>();
    stream->job = job;
    stream->connection = connection;
    stream->encoder = std::move(encoder);
    stream->request = std::move(request);
    stream->remote = req.remote_addr;
    res.status = 200;
    res.set_header("X-Sable-Voice", service.voice);
    res.set_header("X-Sable-Sample-Rate", std::to_string(stream->request.sample_rate));
    res.set_chunked_content_provider(
        content_type_of(stream->request.format),
        [stream, &service](size_t, httplib::DataSink &sink) {
            try {
                return pump(service, *stream, sink);
            } catch (const std::exception &e) {
                log_line(std::string("stream error: ") + e.what());
                return false;
            }
        },
        // Runs once the response is over, however it ended.
        [stream, &service](bool) { finish_stream(service, *stream); });
}

json model_object(const Service &service, std::time_t created) {
    return {{"id", service.model_id}, {"object", "model"}, {"created", created}, {"owned_by", "sable"}};
}

struct Route {
    const char *path;
    const char *method;
};
const Route kRoutes[] = {
    {"/", "GET"}, {"/healthz", "GET"}, {"/metrics", "GET"}, {"/v1/models", "GET"}, {kSpeechPath, "POST"},
};

// Unmatched requests: 405 for a known path asked with another method, 404
// otherwise.
void handle_unrouted(const httplib::Request &req, httplib::Response &res) {
    for (const Route &route : kRoutes) {
        if (req.path == route.path) {
            res.set_header("Allow", route.method);
            send_error(res, 405, "Method " + req.method + " is not allowed on " + req.path + "; use " + route.method + ".");
            return;
        }
    }
    send_error(res, 404, "Invalid URL (" + req.method + " " + req.path + ")");
}

} // namespace

void install_routes(httplib::Server &server, Service &service) {
    const std::time_t created = std::time(nullptr);
    server.set_payload_max_length(service.limits.max_body_bytes);

    server.Post(kSpeechPath, [&service](const httplib::Request &req, httplib::Response &res,
                                        const httplib::ContentReader &content) {
        handle_speech(service, req, content, res);
    });
    server.Get("/v1/models", [&service, created](const httplib::Request &, httplib::Response &res) {
        const json body = {{"object", "list"}, {"data", json::array({model_object(service, created)})}};
        res.set_content(body.dump(), "application/json");
    });
    server.Get("/v1/models/(.+)", [&service, created](const httplib::Request &req, httplib::Response &res) {
        if (req.matches[1] != service.model_id) {
            send_error(res, 404, "The model '" + std::string(req.matches[1]) + "' does not exist.", "model",
                       "model_not_found");
            return;
        }
        res.set_content(model_object(service, created).dump(), "application/json");
    });
    server.Get("/healthz", [&service](const httplib::Request &, httplib::Response &res) {
        switch (service.engine.state()) {
        case EngineQueue::State::Ready: res.set_content("ok\n", "text/plain"); return;
        case EngineQueue::State::Loading: res.set_header("Retry-After", "2"); res.status = 503;
            res.set_content("loading\n", "text/plain"); return;
        default: res.set_header("Retry-After", "5"); res.status = 503;
            res.set_content("draining\n", "text/plain"); return;
        }
    });
    server.Get("/metrics", [&service](const httplib::Request &, httplib::Response &res) {
        res.set_content(service.metrics.render(service.engine.depth(), service.in_flight,
                                               service.engine.state() == EngineQueue::State::Ready,
                                               service.engine.runs()),
                        "text/plain; version=0.0.4");
    });
    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kPageHtml, "text/html; charset=utf-8");
    });
    server.Get(".*", handle_unrouted);
    server.Post(".*", handle_unrouted);
    server.Put(".*", handle_unrouted);
    server.Patch(".*", handle_unrouted);
    server.Delete(".*", handle_unrouted);
    server.Options(".*", handle_unrouted);

    // Errors httplib makes itself (bad request lines or headers, bodies over
    // the limit, unknown methods) get the same JSON shape as ours.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Connection *connection = Connection::current();
        if (connection && res.status >= 400 && res.status != 404) {
            // A request httplib could not take apart leaves no trustworthy
            // start for the next one on this connection.
            connection->close_after_response();
            res.set_header("Connection", "close");
        }
        if (connection && connection->timed_out()) res.status = 408;
        std::string message = "Bad request.";
        if (res.status == 413) message = "The request body is over the size limit.";
        else if (res.status == 404) message = "Invalid URL (" + req.method + " " + req.path + ")";
        else if (res.status == 414) message = "The request URI is too long.";
        else if (res.status == 408) message = "The request did not arrive within the server's read timeout.";
        send_error(res, res.status, message);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        send_error(res, 500, "Internal error.");
    });
    server.set_logger([&service](const httplib::Request &req, const httplib::Response &res) {
        if (req.path == kSpeechPath && res.status == 200) return; // logged when its stream ends
        service.metrics.count_response(res.status);
        log_line(req.remote_addr + " \"" + req.method + " " + req.path + "\" " + std::to_string(res.status));
    });
}

} // namespace sable_serve
