/*
 * Writes a square grid of streets as OpenStreetMap XML, with names and positions computed from
 * row, column or index, so that a caller can work out what the file holds. write() puts out the
 * bounds, then the nodes, and last the ways, which refer to crossings by ids worked out again from
 * row and column: the node numbering and the way references must change together.
 */
#include "syntheticcity.h"

#include <QFile>
#include <QTextStream>

#include <cstdlib>

namespace SyntheticCity {

const char *const towns[townCount] = {"Northam", "Southam", "Eastwick", "Westby"};

namespace {

    // Latitude, then longitude, as fractions of the city's span, in the order of towns: an entry
    // moved in one array must move in the other.
    const double townAt[townCount][2] = {{0.85, 0.5}, {0.15, 0.5}, {0.5, 0.85}, {0.5, 0.15}};

} // namespace

QString streetName(bool eastWest, int i)
{
    return (eastWest ? QStringLiteral("Row %1") : QStringLiteral("Lane %1")).arg(i);
}

QString cafeName(int row, int column)
{
    return QStringLiteral("Cafe %1-%2").arg(row).arg(column);
}

bool write(const QString &path, int streets)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QTextStream out(&file);
    const double span = streets * block;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"bench\">\n"
        << QStringLiteral("  <bounds minlat=\"%1\" minlon=\"%2\" maxlat=\"%3\" maxlon=\"%4\"/>\n")
               .arg(latitude - block, 0, 'f', 6)
               .arg(longitude - block, 0, 'f', 6)
               .arg(latitude + span + block, 0, 'f', 6)
               .arg(longitude + span + block, 0, 'f', 6);
    // Crossings are numbered row by row from the south-west, from 0 here and from 1 in the file:
    // with 10 streets, id 23 is row 2, column 3, written as node 24.
    const auto node = [&](qint64 id) {
        const int row = int(id / streets), column = int(id % streets);
        return QStringLiteral("  <node id=\"%1\" version=\"1\" lat=\"%2\" lon=\"%3\"/>\n")
            .arg(id + 1)
            .arg(latitude + row * block, 0, 'f', 7)
            .arg(longitude + column * block, 0, 'f', 7);
    };
    for (qint64 id = 0; id < qint64(streets) * streets; ++id)
        out << node(id);
    // The first id after the crossings, so that no node id repeats: with 10 streets the 81 cafés
    // take 101 to 181 and the towns 182 to 185.
    qint64 next = qint64(streets) * streets + 1;
    // A named café in each block, and the four towns.
    for (int row = 0; row + 1 < streets; ++row) {
        for (int column = 0; column + 1 < streets; ++column) {
            out << QStringLiteral("  <node id=\"%1\" version=\"1\" lat=\"%2\" lon=\"%3\"><tag "
                                  "k=\"amenity\" v=\"cafe\"/><tag k=\"name\" v=\"%4\"/>"
                                  "</node>\n")
                       .arg(next++)
                       .arg(latitude + (row + 0.5) * block, 0, 'f', 7)
                       .arg(longitude + (column + 0.5) * block, 0, 'f', 7)
                       .arg(cafeName(row, column));
        }
    }
    for (int town = 0; town < townCount; ++town) {
        out << QStringLiteral("  <node id=\"%1\" version=\"1\" lat=\"%2\" lon=\"%3\"><tag "
                              "k=\"place\" v=\"town\"/><tag k=\"name\" v=\"%4\"/></node>\n")
                   .arg(next++)
                   .arg(latitude + span * townAt[town][0], 0, 'f', 7)
                   .arg(longitude + span * townAt[town][1], 0, 'f', 7)
                   .arg(QLatin1String(towns[town]));
    }
    qint64 way = 1;
    for (int line = 0; line < streets; ++line) {
        for (int eastWest = 0; eastWest < 2; ++eastWest) {
            // With 10 streets the pieces run from 0 to 8 and 4, 5 and 6 are left out.
            for (int piece = 0; piece + 1 < streets; ++piece) {
                // Cut in two in the middle, wider than the join distance:
                // two streets, one in each town.
                if (std::abs(piece - streets / 2) <= 1)
                    continue;
                const qint64 a =
                    eastWest ? qint64(line) * streets + piece : qint64(piece) * streets + line;
                const qint64 b = eastWest ? a + 1 : a + streets;
                out << QStringLiteral("  <way id=\"%1\" version=\"1\"><nd ref=\"%2\"/><nd "
                                      "ref=\"%3\"/><tag k=\"highway\" v=\"residential\"/><tag "
                                      "k=\"name\" v=\"%4\"/></way>\n")
                           .arg(way++)
                           .arg(a + 1)
                           .arg(b + 1)
                           .arg(streetName(eastWest, line));
            }
        }
    }
    out << "</osm>\n";
    return out.status() == QTextStream::Ok;
}

} // namespace SyntheticCity
