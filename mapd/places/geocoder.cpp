#include "places/geocoder.h"

#include "places/placeindex.h"
#include "tiles/tileclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <optional>

// One request, shared by the lookup that waits for it and the client's call
// on the geocoder's thread: that call may come after the lookup has given up
// and returned, and then touches nothing but this.
struct Geocoder::Exchange {
    QMutex mutex;
    QWaitCondition answered;
    bool done = false; // an answer or a failure is in response; later ones are dropped
    TileResponse response;
    quint64 request = 0; // the client's, on the geocoder's thread only
};

namespace {

// A coordinate as Nominatim writes it, a string, or as a number.
std::optional<double> coordinate(const QJsonValue &value)
{
    bool ok = value.isDouble();
    const double number = ok ? value.toDouble() : value.toString().toDouble(&ok);
    return ok ? std::optional<double>(number) : std::nullopt;
}

} // namespace

Geocoder::Geocoder(const QUrl &search, const QByteArray &userAgent)
    : search(search)
    , userAgent(userAgent)
    , nextRequest(QDeadlineTimer(0))
    , thread(std::make_unique<QThread>())
{
    thread->setObjectName(QStringLiteral("geocoder"));
    client = new TileClient(maxAnswerBytes);
    client->moveToThread(thread.get());
    // Deleted on its own thread, which its sockets belong to, as the thread
    // ends; with it go its requests, their calls never made.
    QObject::connect(thread.get(), &QThread::finished, client, &QObject::deleteLater);
    thread->start();
}

Geocoder::~Geocoder()
{
    {
        QMutexLocker locked(&mutex);
        stopping = true;
        for (const std::shared_ptr<Exchange> &exchange : std::as_const(waiting)) {
            QMutexLocker answering(&exchange->mutex);
            if (!exchange->done) {
                exchange->response.failure = QStringLiteral("the service is stopping");
                exchange->done = true;
                exchange->answered.wakeAll();
            }
        }
        // None may post to the client once it is gone.
        while (inside > 0)
            left.wait(&mutex);
    }
    thread->quit();
    thread->wait();
}

int Geocoder::requestsMade() const
{
    QMutexLocker locked(&mutex);
    return requests;
}

Geocoder::Answer Geocoder::lookup(const QString &address)
{
    const QString key = foldPlaceName(address);
    const auto exchange = std::make_shared<Exchange>();
    {
        QMutexLocker locked(&mutex);
        if (const Answer *known = answers.object(key))
            return *known;
        if (stopping)
            return {Outcome::Failed, {}};
        // One turn a second, for the whole service: a name that comes
        // before its turn is not asked rather than kept waiting.
        if (!nextRequest.hasExpired())
            return {Outcome::Busy, {}};
        nextRequest = QDeadlineTimer(spacing);
        ++requests;
        ++inside;
        waiting.append(exchange);
    }

    const Answer answer = ask(address, exchange);

    QMutexLocker locked(&mutex);
    waiting.removeOne(exchange);
    // A failure is asked again later; an answer, found or not, is kept.
    if (answer.outcome != Outcome::Failed)
        answers.insert(key, new Answer(answer));
    --inside;
    left.wakeAll();
    return answer;
}

Geocoder::Answer Geocoder::ask(const QString &address, const std::shared_ptr<Exchange> &exchange)
{
    // From the request's start to its answer's last byte, connecting and
    // the TLS handshake included.
    const QDeadlineTimer deadline(requestTimeout);

    // The name percent-encoded whole, so that none of its characters
    // ("&", "=", "#") can add a parameter of its own.
    QUrl url = search;
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    if (!query.isEmpty())
        query += '&';
    query += "q=" + QUrl::toPercentEncoding(address) + "&format=jsonv2&limit=1";
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    const TileResponse::Headers fields{{"User-Agent", userAgent}, {"Accept", "application/json"}};

    // The client checks the peer's certificate as the tile sources' does,
    // and follows no redirect: a 3xx is answered here as a failure.
    TileClient *const sender = client;
    QMetaObject::invokeMethod(
        sender,
        [sender, exchange, url, fields] {
            exchange->request = sender->get(url, fields, [exchange](const TileResponse &response) {
                QMutexLocker locked(&exchange->mutex);
                if (exchange->done)
                    return;
                exchange->response = response;
                exchange->done = true;
                exchange->answered.wakeAll();
            });
        },
        Qt::QueuedConnection);

    TileResponse response;
    bool timely = true;
    {
        QMutexLocker locked(&exchange->mutex);
        while (!exchange->done && exchange->answered.wait(&exchange->mutex, deadline)) { }
        timely = exchange->done;
        // An answer that comes now is too late, and dropped.
        exchange->done = true;
        response = std::move(exchange->response);
    }
    if (!timely) {
        // Posted after the request, so that it finds the request's id; the
        // client is not gone while a lookup is inside.
        QMetaObject::invokeMethod(
            sender, [sender, exchange] { sender->abort(exchange->request); }, Qt::QueuedConnection);
        response.failure =
            QStringLiteral("no whole answer within %1 ms").arg(qlonglong(requestTimeout.count()));
    }

    Answer answer{Outcome::Failed, {}};
    QString failure;
    if (response.status == 0) {
        failure = response.failure;
    } else if (response.status >= 300 && response.status < 400) {
        // A redirect could send the name to another host; an upstream that
        // moved is for the operator to name anew.
        failure = QStringLiteral("a redirect (%1), which is not followed").arg(response.status);
    } else if (response.status != 200) {
        failure = QStringLiteral("status %1").arg(response.status);
    } else {
        const QJsonDocument document = QJsonDocument::fromJson(response.body);
        if (!document.isArray()) {
            failure = QStringLiteral("an answer that is not a JSON list");
        } else if (document.array().isEmpty()) {
            answer.outcome = Outcome::NotFound;
        } else {
            const QJsonObject first = document.array().first().toObject();
            const std::optional<double> latitude = coordinate(first.value(QLatin1String("lat")));
            const std::optional<double> longitude = coordinate(first.value(QLatin1String("lon")));
            // Not taken for "not found", and not kept: the upstream is broken.
            if (latitude && longitude && std::abs(*latitude) <= 90 && std::abs(*longitude) <= 180)
                answer = {Outcome::Found, {*latitude, *longitude}};
            else
                failure = QStringLiteral("an answer without a valid position");
        }
    }
    // For the journal: why, never the name, which may be personal data. At
    // most one a second, as the requests are.
    if (answer.outcome == Outcome::Failed)
        std::fprintf(stderr, "meridane-mapd: the geocoder failed: %s\n", qPrintable(failure));
    return answer;
}
