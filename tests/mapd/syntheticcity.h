#pragma once

#include <QString>

// A synthetic city of N by N streets in four towns, with a named café on
// every block, written as OpenStreetMap XML for tilemaker
// (makeVectorTiles()): the benchmarks' large place index, whose names are
// known without reading it back.
namespace SyntheticCity {

// Its south-west corner, in degrees.
constexpr double latitude = 50.0;
constexpr double longitude = 10.0;
// About 110 m between streets: a dense old town's blocks.
constexpr double block = 0.001;

// The towns, at the middle of the city's north, south, east and west.
constexpr int townCount = 4;
extern const char *const towns[townCount];

// Every street's name twice: "Row 12" in Westby and in Eastwick, "Lane 7"
// in Northam and in Southam, as every town has its High Street.
QString streetName(bool eastWest, int i);

// The café of the block north-east of the crossing of row and column
// (both from 0 to streets - 2): "Cafe row-column".
QString cafeName(int row, int column);

// The word that most names of the city share: every café's.
constexpr const char *commonestWord = "Cafe";

// Writes the city of `streets` by `streets` streets to path; every street
// cut at each crossing, as real ways are, so that the index must join the
// pieces. False where the file cannot be written.
bool write(const QString &path, int streets);

} // namespace SyntheticCity
