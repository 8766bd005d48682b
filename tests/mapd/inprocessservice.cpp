/*
 * Runs the whole service inside the test and asks it for maps over real loopback HTTP. The
 * constructor chains source, cache, renderer and server, then listens and notes the port. get()
 * sends a query there and waits in the event loop for the reply.
 */
#include "inprocessservice.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>

InProcessService::InProcessService(const ServerLimits &limits, qint64 pixelBudget,
                                   qint64 cacheBytes)
    : cache(&source, cacheBytes)
    , renderer(&cache, source.attribution(), pixelBudget)
    , server(&renderer, limits)
{
    QString error;
    if (!server.listen(QHostAddress::LocalHost, 0, &error))
        qFatal("cannot listen: %s", qPrintable(error));
    // Port 0 lets the system choose a free one, so the real one is read back after the last colon:
    // an address ending in ":40123" gives 40123.
    port = quint16(server.addresses().first().section(u':', -1).toUInt());
    // Straight to loopback, whatever proxy the caller's environment names.
    network.setProxy(QNetworkProxy::NoProxy);
}

InProcessService::InProcessService(const Gazetteer *places)
    : InProcessService()
{
    // Nothing is read before the test runs the event loop, so that the
    // first request already finds the places.
    renderer.setPlaces(places);
}

InProcessService::Answer InProcessService::get(QNetworkAccessManager *network, quint16 port,
                                               const QByteArray &query)
{
    QNetworkReply *reply = network->get(QNetworkRequest(QUrl::fromEncoded(
        "http://127.0.0.1:" + QByteArray::number(port) + "/maps/api/staticmap?" + query)));
    // An error status finishes the reply too, so a refused query comes back as an Answer.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(20000))
        qFatal("no answer");
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.warnings = reply->rawHeader("X-Staticmap-API-Warning");
    answer.cacheControl = reply->rawHeader("Cache-Control");
    reply->deleteLater();
    return answer;
}
