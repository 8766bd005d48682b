#pragma once

#include <QString>

class Geocoder;
struct MapQuery;
class PlaceIndex;

// Where the names of a query can be looked up, as the service stands.
enum class PlaceNames {
    Ready, // the index of the vector source is there
    Making, // it is being made: names are drawn without until it is ready
    NoVectorSource, // raster tiles hold no names to find
    Unavailable, // it could not be made: the log says why
};

struct PlaceResolution {
    // The 400's message where the map cannot be drawn at all: a centre that
    // was not found, with nothing else to fit the map around.
    QString badQuery;
    // Drawn without names that a later answer may find: kept nowhere.
    bool provisional = false;
};

// Puts every place name of the query where it was given, as the position
// the index finds for it, or leaves it out with a warning that names it, as
// Google does with an address it cannot find. A centre by name without a
// zoom gets the zoom that shows the place found. Runs on the pool: each
// name is a search of the index. A name the index lacks (or every name, with
// no vector source) is asked of the geocoder where the operator has one.
PlaceResolution resolvePlaces(MapQuery *query, const PlaceIndex *index, PlaceNames state,
                              Geocoder *geocoder = nullptr);
