/*
 * Condenses a stream of failures and successes into a few warning lines. failed() opens an outage
 * and keeps in unsaid the tiles no line has reported; succeeded() closes it. Both write through
 * say(), which records the time of the line, and failed() asks roomForALine() before it writes.
 */
#include "tiles/tiletrouble.h"

TroubleLog::TroubleLog(const QString &subject, Clock clock)
    : subject(subject)
    , clock(std::move(clock))
{
}

bool TroubleLog::roomForALine()
{
    const auto now = clock();
    // Times are appended in clock order, so the oldest is in front; one exactly a minute old is
    // dropped.
    while (!recentLines.empty() && now - recentLines.front() >= summaryInterval)
        recentLines.pop_front();
    return int(recentLines.size()) < maxLinesPerInterval;
}

void TroubleLog::say(const QString &line)
{
    qWarning("meridane-mapd: %s: %s", qPrintable(subject), qPrintable(line));
    recentLines.push_back(clock());
}

void TroubleLog::failed(const QString &reason, qint64 tiles)
{
    if (tiles < 1)
        return;
    lastReason = reason;
    if (!failing) {
        failing = true;
        said = false;
        outageLine.reset();
    }
    if (!said) {
        // An outage starts: said at once, with the failures that no line has
        // counted yet, unless this source has said its fill this minute.
        if (!roomForALine()) {
            // said stays false, so the next failure tries again to open the outage, with this
            // count included.
            unsaid += tiles;
            return;
        }
        say(unsaid > 0
                ? QStringLiteral("%1, after %2 more failed since the last line (more "
                                 "failures are summed up once a minute)")
                      .arg(reason)
                      .arg(unsaid)
                : QStringLiteral("%1 (more failures are summed up once a minute)").arg(reason));
        said = true;
        outageLine = clock();
        // The reason in the line accounts for one tile: with unsaid 4 and tiles 3, the line
        // reports 4 and 2 carry over.
        unsaid = tiles - 1;
        return;
    }
    unsaid += tiles;
    // outageLine is set whenever said is true, so it can be dereferenced here.
    if (clock() - *outageLine >= summaryInterval && roomForALine()) {
        say(QStringLiteral("%1 more tiles failed, the last: %2").arg(unsaid).arg(reason));
        outageLine = clock();
        unsaid = 0;
    }
}

void TroubleLog::succeeded()
{
    if (!failing)
        return;
    failing = false;
    // An outage that had no line keeps its count for the next line.
    if (!said)
        return;
    said = false;
    if (unsaid > 0)
        say(QStringLiteral("serves tiles again, after %1 more failed (the last: %2)")
                .arg(unsaid)
                .arg(lastReason));
    else
        say(QStringLiteral("serves tiles again"));
    unsaid = 0;
}
