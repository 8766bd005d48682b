#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class PlaceIndexWriter;

// The layers of the OpenMapTiles schema whose features are named things a
// client may ask for by name.
extern const QStringList namedLayers;

// Reads the deepest zoom of an MBTiles file of vector tiles and writes
// every named feature of the named layers into the index, each at one
// position: a point where it is one; for a line the middle of its pieces
// (joined across tile edges, pieces of one name within joinDistanceMetres
// taken as one street); for an area its centre. progress is called after
// each tile with the tiles read and their count, and stops the reading
// where it returns false. False and the reason in *error where the file
// cannot be read, is not of vector tiles, or the reading was stopped.
bool indexVectorTiles(const QString &tilesFile, PlaceIndexWriter *writer,
                      const std::function<bool(qint64 done, qint64 total)> &progress,
                      QString *error);
// Whether the file is an MBTiles file of vector tiles (its format pbf).
bool isVectorTiles(const QString &tilesFile);

// Spellings of one feature that the index keeps: its name, its name:latin,
// then its other names (name:xx, name_int) in the order of their keys, each
// no longer than a query's name may be (maxPlaceNameLength). tilemaker
// writes name:xx only for the languages its config lists, a handful; a
// capital has a few hundred in OpenStreetMap, and a hostile tile may give a
// feature thousands, each of which would be a row of the index and a name
// to compare.
constexpr int maxPlaceSpellings = 32;

// Pieces of one name closer than this are one thing: a street cut at tile
// edges, or in two by a roundabout, is one street; two streets of one name
// in two villages stay two.
constexpr double joinDistanceMetres = 200;
