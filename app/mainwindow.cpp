#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QBuffer>
#include <QImage>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

#ifdef MERIDANE_WATCH_GEOCLUE
#    include <QDBusConnection>
#    include <QDBusServiceWatcher>
#endif

namespace {

// The build may name another default, as the Debian package does with its
// local map service.
#ifndef MERIDANE_DEFAULT_MAP_HOST
#    define MERIDANE_DEFAULT_MAP_HOST "maps.googleapis.com"
#endif
const char defaultMapHost[] = MERIDANE_DEFAULT_MAP_HOST;
const char mapHostVariable[] = "MERIDANE_MAP_HOST";

// A static map is a few hundred kilobytes. A body far beyond that comes from a
// broken or hostile server, and it would otherwise be held in memory whole.
constexpr qint64 maxMapBodySize = 32 * 1024 * 1024;
constexpr qint64 replyReadBufferSize = 64 * 1024;

// Qt serves only a few connections per host at once: a server that accepts a
// request and never answers must not hold one of them for ever.
constexpr int mapTransferTimeout = 30 * 1000;

const char bodyBufferName[] = "meridane-map-body";

// A map service may say in a line of plain text why it has no map, as
// meridane-mapd does. Anything longer than this is a page meant for another
// reader, not a message.
constexpr qsizetype maxServiceMessageSize = 4096;
// What of the message a tooltip shows.
constexpr qsizetype maxServiceMessageLength = 200;

#ifdef MERIDANE_WATCH_GEOCLUE
// Qt's GeoClue back end, the default position source on Linux, and the bus
// name of GeoClue's service.
const char geoclueSourceName[] = "geoclue2";
const char geoclueService[] = "org.freedesktop.GeoClue2";
#endif

void showButtonTip(QWidget *button, const QString &text)
{
    // A tooltip renders whatever Qt takes for rich text as markup, and the
    // text may hold a map service's words: then it goes escaped.
    const QString shown =
        Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
    // No dialog: the window stays usable, and a later click tries again.
    QToolTip::showText(button->mapToGlobal(QPoint(0, button->height())), shown, button);
}

QString coordinateText(double degrees)
{
    return QString::number(degrees, 'g', 6);
}

// Accepts "host" or "host:port" and nothing that could add a scheme, user
// information, a path, a query or a fragment to the map request.
bool isHostAndPort(const QString &value)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)(?::([0-9]{1,5}))?$)"));
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch())
        return false;
    if (match.hasCaptured(1)) {
        const int port = match.captured(1).toInt();
        if (port < 1 || port > 65535)
            return false;
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(value, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

QString mapHost()
{
    const QString value = qEnvironmentVariable(mapHostVariable);
    if (value.isEmpty())
        return QLatin1String(defaultMapHost);
    if (isHostAndPort(value))
        return value;
    qWarning("%s must be a host name or address with an optional :port; using %s", mapHostVariable,
             defaultMapHost);
    return QLatin1String(defaultMapHost);
}

// The reply would buffer a body of any size. Its read buffer is kept small and
// drained into a buffer of our own that stops at the cap.
void collectBody(QNetworkReply *reply)
{
    reply->setReadBufferSize(replyReadBufferSize);
    auto *body = new QBuffer(reply);
    body->setObjectName(QLatin1String(bodyBufferName));
    QObject::connect(reply, &QIODevice::readyRead, body, [reply, body] {
        if (body->buffer().size() + reply->bytesAvailable() > maxMapBodySize) {
            reply->abort();
            return;
        }
        body->buffer().append(reply->readAll());
    });
}

QByteArray takeBody(QNetworkReply *reply)
{
    QByteArray body;
    if (auto *buffer = reply->findChild<QBuffer *>(QLatin1String(bodyBufferName),
                                                   Qt::FindDirectChildrenOnly)) {
        body = std::move(buffer->buffer());
    }
    body += reply->readAll();
    if (body.size() > maxMapBodySize)
        return {};
    return body;
}

// Failures in which no complete HTTP answer came: nothing, or not all of it,
// or not HTTP. Every other error is Qt's reading of an HTTP status.
bool answerIncomplete(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return false;
    }
}

// The service's own one-line message in a short text/plain body, as plain
// printable text of at most maxServiceMessageLength characters ("…" marks a
// cut); empty where there is none.
QString serviceMessage(QNetworkReply *reply, const QByteArray &body)
{
    const QByteArray type = reply->rawHeader("Content-Type").split(';').first().trimmed().toLower();
    if (type != "text/plain" || body.size() > maxServiceMessageSize)
        return {};
    const QString text = QString::fromUtf8(body).trimmed();
    if (text.contains(u'\n') || text.contains(u'\r'))
        return {};
    // By code point, so that a character outside the BMP is neither dropped
    // nor cut in half. Control and format characters (a bidirectional
    // override among them) would change how the rest reads.
    QList<uint> printable;
    for (const uint codePoint : text.toUcs4())
        printable.append(QChar::isPrint(codePoint) ? codePoint : uint(u' '));
    QString message = QString::fromUcs4(reinterpret_cast<const char32_t *>(printable.constData()),
                                        printable.size())
                          .simplified();
    const QList<uint> codePoints = message.toUcs4();
    if (codePoints.size() > maxServiceMessageLength) {
        message = QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()),
                                    maxServiceMessageLength) +
            u'…';
    }
    return message;
}

QString mapFailure(QNetworkReply *reply, const QByteArray &body)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || answerIncomplete(reply->error()))
        return QStringLiteral("No map: the map service could not be reached");
    if (status.toInt() != 200) {
        QString text = QStringLiteral("No map: the map service answered %1").arg(status.toInt());
        const QString message = serviceMessage(reply, body);
        if (!message.isEmpty())
            text += QStringLiteral(": ") + message;
        return text;
    }
    return QStringLiteral("No map: the answer was not an image");
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Meridane"));
    // Signatures already in Qt's normalised form are found without a
    // normalising pass.
    // clang-format off
    connect(&networkManager, SIGNAL(finished(QNetworkReply*)),
            this, SLOT(handleNetworkData(QNetworkReply*)));
    // clang-format on

    // Qt 6 follows redirects unless told otherwise; a redirect is a failed
    // map reply here.
    networkManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    networkManager.setTransferTimeout(mapTransferTimeout);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::on_pushButton_clicked()
{
    if (!positionSource) {
        positionSource = QGeoPositionInfoSource::createDefaultSource(this);
        if (!positionSource) {
            showButtonTip(ui->pushButton, QStringLiteral("No position source is available"));
            return;
        }
        connect(positionSource, SIGNAL(positionUpdated(QGeoPositionInfo)), this,
                SLOT(positionUpdated(QGeoPositionInfo)));
        // A source in error stays running and ignores every later start, so
        // it is stopped here: the next click is the user's retry. Connected
        // before anything is asked of the source, since asking can fail.
        connect(positionSource, &QGeoPositionInfoSource::errorOccurred, this,
                [this](QGeoPositionInfoSource::Error error) {
                    if (error == QGeoPositionInfoSource::NoError)
                        return;
                    stopPositionUpdates();
                    showButtonTip(ui->pushButton,
                                  error == QGeoPositionInfoSource::AccessError
                                      ? QStringLiteral("The location service is not available")
                                      : QStringLiteral("The location service failed"));
                });
        watchLocationService();
        // Qt 6 sources start with no preferred method, which GeoClue takes
        // as a request for a city-level position: ask for the best it has.
        positionSource->setPreferredPositioningMethods(
            QGeoPositionInfoSource::AllPositioningMethods);
    }
#ifdef MERIDANE_WATCH_GEOCLUE
    // Without a system bus (a container, a chroot or WSL without D-Bus, or
    // DBUS_SYSTEM_BUS_ADDRESS naming nothing) Qt's GeoClue back end is still
    // the default source, and once started waits for ever for an answer
    // that cannot come. Qt keeps its failed connection to the system bus for
    // the life of the process, so each click says so again at once. Said
    // from the event loop, as the source's own errors are: a tooltip shown
    // while the click is being handled is hidden by the click's own events.
    if (positionSource->sourceName() == QLatin1String(geoclueSourceName) &&
        !QDBusConnection::systemBus().isConnected()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                showButtonTip(ui->pushButton,
                              QStringLiteral("The location service is not available"));
            },
            Qt::QueuedConnection);
        return;
    }
#endif
    lastFix = positionSource->lastKnownPosition();
    // Before the call: an error that the start reports at once stops it.
    // A click while the request waits starts nothing new (Qt's sources
    // ignore it), and never stops and starts the source again: Qt 6.4's
    // GeoClue back end would then use a client that the answer to its stop
    // has deleted.
    updatesRunning = true;
    positionSource->startUpdates();
}

void MainWindow::positionUpdated(QGeoPositionInfo geoPositionInfo)
{
    if (!geoPositionInfo.isValid())
        return;
    // The replayed last fix, or one delivered twice. GeoClue itself may
    // answer a restart with that same measurement, the location it still
    // holds, before the current one: a fix that really arrives differs from
    // it at least in its time stamp.
    if (geoPositionInfo == lastFix)
        return;
    lastFix = geoPositionInfo;

    // A fix queued before the source was destroyed is still delivered.
    stopPositionUpdates();

    const QGeoCoordinate coordinate = geoPositionInfo.coordinate();
    const double latitude = coordinate.latitude();
    const double longitude = coordinate.longitude();
    ui->lineEdit->setText(coordinateText(latitude));
    ui->lineEdit_2->setText(coordinateText(longitude));
    requestMap(size(), latitude, longitude);
}

void MainWindow::stopPositionUpdates()
{
    if (!positionSource || !updatesRunning)
        return;
    updatesRunning = false;
    positionSource->stopUpdates();
}

// Qt 6.4's GeoClue back end does not notice when GeoClue's service stops
// (a restart, an upgrade, a crash) while it waits: it stays running, hears
// nothing more, and ignores every later start. The window watches GeoClue's
// name on the bus that back end uses, and drops a source that waited.
void MainWindow::watchLocationService()
{
#ifdef MERIDANE_WATCH_GEOCLUE
    if (locationServiceWatcher || positionSource->sourceName() != QLatin1String(geoclueSourceName))
        return;
    locationServiceWatcher =
        new QDBusServiceWatcher(QLatin1String(geoclueService), QDBusConnection::systemBus(),
                                QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(locationServiceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &) {
                // The service that held the request is gone: a new one, if
                // any, knows nothing of it.
                if (oldOwner.isEmpty() || !updatesRunning || !positionSource ||
                    positionSource->sourceName() != QLatin1String(geoclueSourceName))
                    return;
                dropPositionSource();
                showButtonTip(ui->pushButton, QStringLiteral("The location service stopped"));
            });
#endif
}

void MainWindow::dropPositionSource()
{
    QGeoPositionInfoSource *source = positionSource;
    positionSource = nullptr;
    updatesRunning = false;
    // Nothing that it still has queued reaches the window. It is neither
    // stopped nor started again, and it goes once control is back in the
    // event loop, with the answers it still awaits: none of them can then
    // reach a client of it that is gone.
    disconnect(source, nullptr, this, nullptr);
    source->deleteLater();
}

void MainWindow::requestMap(const QSize &size, double latitude, double longitude)
{
    const QString target =
        QStringLiteral("/maps/api/staticmap?center=%1,%2&zoom=12&size=%3x%4&maptype=mobile"
                       "&markers=color:red|label:Y|%1,%2&sensor=false")
            .arg(coordinateText(latitude), coordinateText(longitude), QString::number(size.width()),
                 QString::number(size.height()));
    // The host is joined after the placeholders are filled, so that it is
    // never scanned for them.
    const QUrl url(QStringLiteral("http://") + mapHost() + target);

    QNetworkRequest request;
    request.setUrl(url);
    QNetworkReply *reply = networkManager.get(request);
    collectBody(reply);
    latestMapReply = reply;
}

void MainWindow::handleNetworkData(QNetworkReply *reply)
{
    // The body of an error status too: it may say why.
    const QByteArray body = takeBody(reply);
    QImage image;
    if (reply->error() == QNetworkReply::NoError)
        image.loadFromData(body);
    if (!image.isNull())
        mapPixmap = QPixmap::fromImage(image);
    else if (reply == latestMapReply)
        showButtonTip(ui->pushButton, mapFailure(reply, body));
    reply->deleteLater();
    update();
}

void MainWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawPixmap(QPointF(0, 0), mapPixmap);
}
