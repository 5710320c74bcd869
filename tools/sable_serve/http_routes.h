// The HTTP face of the service: the speech endpoint in the OpenAI shape, the
// model list, health, metrics and the demo page, and errors in the OpenAI
// error shape.
#ifndef SABLE_SERVE_HTTP_ROUTES_H
#define SABLE_SERVE_HTTP_ROUTES_H

#include "engine_queue.h"
#include "metrics.h"

#include <httplib.h>

#include <atomic>
#include <string>

namespace sable_serve {

struct ServiceLimits {
    size_t max_input_chars = 4096; // Unicode code points of "input"
    size_t max_body_bytes = 1 << 20;
};

struct Service {
    EngineQueue &engine;
    Metrics &metrics;
    ServiceLimits limits;
    std::string model_id;   // reported by /v1/models
    std::string voice;      // the one voice this process speaks with
    std::atomic<size_t> in_flight{0};

    Service(EngineQueue &e, Metrics &m) : engine(e), metrics(m) {}
};

// Registers every route, the error shape and the access log on server.
void install_routes(httplib::Server &server, Service &service);

} // namespace sable_serve

#endif
