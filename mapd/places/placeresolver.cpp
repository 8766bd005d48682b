/*
 * Turns the place names a parsed query still holds into positions, editing the query in place.
 * Names are taken list by list; each is looked up in the index and, where the index lacks it,
 * asked of the geocoder if there is one. A position found goes into the centre or the list the
 * name came from, and a name without one becomes a warning on the query. Afterwards groups and
 * paths left without a point are dropped, and a named centre may get a zoom. The result tells the
 * caller whether the map can be drawn and whether it is provisional.
 */
#include "places/placeresolver.h"

#include "places/geocoder.h"
#include "places/placeindex.h"
#include "query/query.h"

#include <algorithm>
#include <tuple>

namespace {

// The switch has no default, so that a compiler can point out a slot added to the enum but not
// here.
QString parameterOf(PlaceName::Slot slot)
{
    switch (slot) {
    case PlaceName::Slot::Centre:
        return QStringLiteral("center");
    case PlaceName::Slot::Marker:
        return QStringLiteral("markers");
    case PlaceName::Slot::PathPoint:
        return QStringLiteral("path");
    case PlaceName::Slot::Visible:
        return QStringLiteral("visible");
    }
    return {};
}

// The state is judged first: unless it is Ready no index lookup ran, and the outcome is only the
// default NotFound.
QString whyNot(PlaceNames state, PlaceIndex::Outcome outcome)
{
    switch (state) {
    case PlaceNames::Making:
        return QStringLiteral("the place index is still being made");
    case PlaceNames::NoVectorSource:
        return QStringLiteral("place names need a vector tile source");
    case PlaceNames::Unavailable:
        return QStringLiteral("the place index could not be made");
    case PlaceNames::Ready:
        break;
    }
    switch (outcome) {
    case PlaceIndex::Outcome::TooSlow:
        return QStringLiteral("its lookup took longer than its limit");
    case PlaceIndex::Outcome::Failed:
        return QStringLiteral("the place index could not be read");
    default:
        return QStringLiteral("not found");
    }
}

} // namespace

PlaceResolution resolvePlaces(MapQuery *query, const PlaceIndex *index, PlaceNames state,
                              Geocoder *geocoder)
{
    PlaceResolution resolution;
    if (query->places.isEmpty())
        return resolution;
    // Without this, the loop below would call lookup() on a null index.
    if (state == PlaceNames::Ready && !index)
        state = PlaceNames::Unavailable;
    resolution.provisional = state == PlaceNames::Making;

    // Each list's names in the order of their positions, so that a name's
    // position counts the names before it that went in.
    QList<PlaceName> places = query->places;
    // Slot and list lead the key so that one list's names stand together; the count of missing
    // names is reset wherever either changes.
    std::stable_sort(places.begin(), places.end(), [](const PlaceName &a, const PlaceName &b) {
        return std::tie(a.slot, a.list, a.index) < std::tie(b.slot, b.list, b.index);
    });
    std::optional<Place> centre;
    QString firstLeftOut;
    // Names left out so far, in the list at hand.
    int missing = 0;
    for (qsizetype i = 0; i < places.size(); ++i) {
        const PlaceName &name = places.at(i);
        if (i == 0 || name.slot != places.at(i - 1).slot || name.list != places.at(i - 1).list)
            missing = 0;
        PlaceIndex::Lookup found;
        if (state == PlaceNames::Ready)
            found = index->lookup(name.text);
        QString why;
        // Only a definite absence goes to the geocoder. After a slow or failed lookup, or while
        // the index is being made or could not be made, the name is left out without asking.
        const bool indexLacks =
            (state == PlaceNames::Ready && found.outcome == PlaceIndex::Outcome::NotFound) ||
            state == PlaceNames::NoVectorSource;
        if (found.outcome != PlaceIndex::Outcome::Found && geocoder && indexLacks) {
            const Geocoder::Answer asked = geocoder->lookup(name.text);
            switch (asked.outcome) {
            case Geocoder::Outcome::Found:
                found.outcome = PlaceIndex::Outcome::Found;
                // Only the position is taken from the answer. Layer and kind stay empty, and
                // placeZoom() gets the place like that when it is the centre.
                found.place = Place{name.text,
                                    {},
                                    QString(),
                                    QString(),
                                    0,
                                    asked.position.latitude,
                                    asked.position.longitude};
                break;
            case Geocoder::Outcome::NotFound:
                why = QStringLiteral("not found here or by the geocoder");
                break;
            case Geocoder::Outcome::Busy:
                why = QStringLiteral("the geocoder is asked once a second at most");
                // found.outcome is still NotFound here, so the check for slow and failed lookups
                // further down would not mark the result as provisional.
                resolution.provisional = true;
                break;
            case Geocoder::Outcome::Failed:
                why = QStringLiteral("the geocoder gave no usable answer");
                resolution.provisional = true;
                break;
            }
        }
        if (found.outcome != PlaceIndex::Outcome::Found) {
            // One arg() call fills all three places at once, so a "%1" inside the client's text is
            // not taken for a place to fill.
            const QString warning = QStringLiteral("%1: place %2 left out: %3")
                                        .arg(parameterOf(name.slot), warningQuoted(name.text),
                                             why.isEmpty() ? whyNot(state, found.outcome) : why);
            addWarning(&query->warnings, warning);
            if (firstLeftOut.isEmpty())
                firstLeftOut = warning;
            // Another lookup may find what this one did not.
            if (found.outcome == PlaceIndex::Outcome::TooSlow ||
                found.outcome == PlaceIndex::Outcome::Failed)
                resolution.provisional = true;
            ++missing;
            continue;
        }
        const GeoPoint point{found.place.latitude, found.place.longitude};
        // For a list of name, coordinates, name (indexes 0, 1, 2) whose first name is not found,
        // missing is 1 and the last name goes in at 2 - 1 = 1, just after the coordinates.
        const int at = name.index - missing;
        switch (name.slot) {
        case PlaceName::Slot::Centre:
            query->centre = point;
            centre = found.place;
            break;
        case PlaceName::Slot::Marker: {
            QList<GeoPoint> &locations = query->markers[name.list].locations;
            // QList::insert() must not be given a position beyond the end, so the clamp turns such
            // a position into an append.
            locations.insert(std::clamp<qsizetype>(at, 0, locations.size()), point);
            break;
        }
        case PlaceName::Slot::PathPoint: {
            QList<GeoPoint> &points = query->paths[name.list].points;
            points.insert(std::clamp<qsizetype>(at, 0, points.size()), point);
            break;
        }
        case PlaceName::Slot::Visible:
            query->visible.insert(std::clamp<qsizetype>(at, 0, query->visible.size()), point);
            break;
        }
    }
    // With the names gone, a second call for the same query returns at once and inserts nothing
    // twice.
    query->places.clear();

    // What was only names and found nothing is not drawn at all.
    query->markers.erase(std::remove_if(query->markers.begin(), query->markers.end(),
                                        [](const MarkerGroup &g) { return g.locations.isEmpty(); }),
                         query->markers.end());
    query->paths.erase(std::remove_if(query->paths.begin(), query->paths.end(),
                                      [](const MapPath &p) { return p.points.isEmpty(); }),
                       query->paths.end());
    // Asked only after the erasing, so that an empty group does not count as something to fit. The
    // erasing in turn waits for the loop to end, because name.list is a position in these lists.
    const bool somethingToFit =
        !query->markers.isEmpty() || !query->paths.isEmpty() || !query->visible.isEmpty();
    // The local centre is set by a name alone: coordinates without a zoom get none here, and a
    // zoom the query gave is kept.
    if (centre && !query->zoom && !somethingToFit)
        query->zoom = placeZoom(*centre);
    // The first name left out is the reason: the centre's, where it was one.
    if ((!query->centre || !query->zoom) && !somethingToFit && !firstLeftOut.isEmpty())
        resolution.badQuery =
            firstLeftOut + QStringLiteral(", and nothing else to fit the map around");
    return resolution;
}
