#include "places/geocoder.h"

#include "places/placeindex.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <cmath>
#include <memory>

Geocoder::Geocoder(const QUrl &search, const QByteArray &userAgent)
    : search(search)
    , userAgent(userAgent)
    , nextRequest(QDeadlineTimer(0))
{
}

int Geocoder::requestsMade() const
{
    QMutexLocker locked(&mutex);
    return requests;
}

Geocoder::Answer Geocoder::lookup(const QString &address)
{
    const QString key = foldPlaceName(address);
    {
        QMutexLocker locked(&mutex);
        if (const Answer *known = answers.object(key))
            return *known;
        // One turn a second, for the whole service: a name that comes
        // before its turn is not asked rather than kept waiting.
        if (!nextRequest.hasExpired())
            return {Outcome::Busy, {}};
        nextRequest = QDeadlineTimer(spacing);
        ++requests;
    }

    // The name percent-encoded whole, so that none of its characters
    // ("&", "=", "#") can add a parameter of its own.
    QUrl url = search;
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    if (!query.isEmpty())
        query += '&';
    query += "q=" + QUrl::toPercentEncoding(address) + "&format=jsonv2&limit=1";
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    // Qt checks the peer's certificate and refuses a redirect to another
    // scheme by default; the name goes to the operator's host and no other.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(int(requestTimeout.count()));

    // An event loop of this thread's own, for this one request.
    QNetworkAccessManager network;
    QEventLoop loop;
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop,
                     [&reply](qint64 received) {
                         if (received > maxAnswerBytes)
                             reply->abort();
                     });
    QTimer::singleShot(requestTimeout, &loop, [&reply] { reply->abort(); });
    if (!reply->isFinished())
        loop.exec();

    Answer answer{Outcome::Failed, {}};
    if (reply->error() == QNetworkReply::NoError) {
        const QJsonDocument document = QJsonDocument::fromJson(reply->read(maxAnswerBytes));
        if (document.isArray()) {
            answer.outcome = Outcome::NotFound;
            const QJsonObject first = document.array().first().toObject();
            // Nominatim writes its coordinates as strings.
            bool latitudeOk = false, longitudeOk = false;
            const double latitude =
                first.value(QLatin1String("lat")).toString().toDouble(&latitudeOk);
            const double longitude =
                first.value(QLatin1String("lon")).toString().toDouble(&longitudeOk);
            if (latitudeOk && longitudeOk && std::abs(latitude) <= 90 && std::abs(longitude) <= 180)
                answer = {Outcome::Found, {latitude, longitude}};
        }
    }
    // A failure is asked again later; an answer, found or not, is kept.
    if (answer.outcome != Outcome::Failed) {
        QMutexLocker locked(&mutex);
        answers.insert(key, new Answer(answer));
    }
    return answer;
}
