#pragma once

// What meridane-mapd promises a client, as the README states it, written
// here as fixed numbers: a test that read them from the service's own
// constants would move with a changed constant and never see it.
namespace StatedLimits {

// The request line without its CRLF: method, target and version.
constexpr int requestLineBytes = 20 * 1024; // past it: 414
// The header field lines together, each with its CRLF, not counting the
// request line or the empty line that ends the head.
constexpr int headerBytes = 32 * 1024; // past it: 431
constexpr int headerLines = 100; // past it: 431
constexpr int bodyBytes = 16 * 1024; // past it: 413
// Requests read ahead of their answers on one connection; the ones behind
// them wait in the socket, unrefused.
constexpr int pipelinedRequests = 16;
// Open connections: at the cap the oldest with no request in progress is
// closed for a newcomer; only when none is idle does the newcomer get 503.
constexpr int connections = 512;
constexpr int idleTimeoutMs = 30 * 1000;
// From a request's first byte to its last.
constexpr int requestDeadlineMs = 10 * 1000;
// From a tile's request to the tile server, whatever the server sends.
constexpr int tileTimeoutMs = 10 * 1000;

// Vector tiles: a tile as stored and inflated, its features and vertices;
// one map's features and vertices, and the time its geometry may take.
constexpr long long vectorTileBytes = 4LL * 1024 * 1024;
constexpr long long vectorTileInflatedBytes = 16LL * 1024 * 1024;
constexpr int vectorTileFeatures = 200000;
constexpr long long vectorTileVertices = 2000000;
constexpr int vectorTileReach = 4;
constexpr long long vectorMapFeatures = 1000000;
constexpr long long vectorMapVertices = 8000000;
constexpr int vectorMapDrawMs = 2000;

// Names on one vector map: labels, glyphs of one label, positions tried
// along lines, and the time placement may take.
constexpr int labelsPerMap = 1000;
constexpr int glyphsPerLabel = 96;
constexpr int labelTrials = 200000;
constexpr int labelPlacementMs = 1000;

// Google's style= of one query applied, the rest named in a warning; a
// style's weight, in pixels at scale 1.
constexpr int stylesPerQuery = 64;
constexpr int styleWeight = 20;
// Place names of one query, over every parameter; past it: 400.
constexpr int placeNames = 16;
// One place name, in characters once decoded; past it: 400.
constexpr int placeNameCharacters = 200;
// Spellings of one feature in the place index: its name, its name:latin and
// its other names (name:xx, name_int), each at most placeNameCharacters.
constexpr int placeSpellings = 32;
// One lookup of a place name; past it, the name is left out with a warning.
constexpr int placeLookupMs = 50;

} // namespace StatedLimits
