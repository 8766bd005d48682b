#include "tiles/tiletrouble.h"

TroubleLog::TroubleLog(const QString &subject, Clock clock)
    : subject(subject)
    , clock(std::move(clock))
{
}

bool TroubleLog::lineDue() const
{
    return !lastLine || clock() - *lastLine >= summaryInterval;
}

void TroubleLog::say(const QString &line)
{
    qWarning("meridane-mapd: %s: %s", qPrintable(subject), qPrintable(line));
    lastLine = clock();
}

void TroubleLog::failed(const QString &reason)
{
    lastReason = reason;
    const bool first = !failing;
    failing = true;
    if (first && lineDue()) {
        // Failures of a spell too short to be said stay counted, for the
        // next summary or the recovery's line.
        say(QStringLiteral("%1 (more failures are summed up once a minute)").arg(reason));
        said = true;
        return;
    }
    ++unsaid;
    if (lineDue()) {
        say(QStringLiteral("%1 more tiles failed, the last: %2").arg(unsaid).arg(reason));
        said = true;
        unsaid = 0;
    }
}

void TroubleLog::succeeded()
{
    if (!failing)
        return;
    failing = false;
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
