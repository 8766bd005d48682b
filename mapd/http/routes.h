#pragma once

#include "http/httpfront.h"
#include "query/query.h"

#include <variant>

// The map's path, as the Google Static Maps API has it.
constexpr const char *mapPath = "/maps/api/staticmap";
// Prometheus' customary path for its scrapes.
constexpr const char *metricsPath = "/metrics";

struct MapRequest {
    MapQuery query;
    bool head = false;
};

struct MetricsRequest {
    bool head = false;
};

// What a request asks for: a map, the metrics, or an answer at once (a 400
// naming the parameter at fault, a 404 or a 405). Reads nothing but the
// request, so that it runs as it is under the fuzzer.
std::variant<HttpAnswer, MapRequest, MetricsRequest> route(const HttpRequest &request);
