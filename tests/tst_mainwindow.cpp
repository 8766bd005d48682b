/*
 * Drives the main window in-process against a loopback map server and a position source made for
 * tests. Each test function, and each row of its data, gets a new server and a new window from
 * init(), and cleanup() takes both down. Part of the tests pin what the form builds: geometry,
 * names, child order, focus order and the meta-object's slot table. The others follow the path
 * from a button press to a started position source, then from a fix to the two fields and a map
 * request, and from a finished reply to its disposal.
 */
#include "loopbackserver.h"
#include "mainwindow.h"
#include "testpositionplugin.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QLineEdit>
#include <QMenuBar>
#include <QMetaMethod>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <memory>

using namespace TestSupport;

// The _data() slots fill the table for the slot of the same name without the suffix, and Qt Test
// runs that slot once per row. Only the private slots are run as tests, so a helper placed among
// them would run as one too.
class tst_MainWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void constructedWindow();
    void constructedWithAParent();
    void controlGeometry_data();
    void controlGeometry();
    void childrenInCreationOrder();
    void tabOrder();
    void lookupByObjectName_data();
    void lookupByObjectName();
    void formKeepsPresetObjectName_data();
    void formKeepsPresetObjectName();
    void slotTable_data();
    void slotTable();
    void metaCast_data();
    void metaCast();
    void invokeSlotsThroughMetaObject();
    void oneClickOneCall();
    void resizeKeepsControls_data();
    void resizeKeepsControls();
    void closeEndsEventLoop();

private:
    // Declared before the window, so that even without cleanup() the window would be destroyed
    // first and the server last.
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<MainWindow> window;
};

void tst_MainWindow::init()
{
    server = std::make_unique<LoopbackServer>();
    // Set before the window is built, so it makes no difference whether the window reads the
    // variable in its constructor or later. The value stays in the process's environment until the
    // next init() overwrites it with the new server's port.
    qputenv("MERIDANE_MAP_HOST", server->hostAndPort().toUtf8());
    window = std::make_unique<MainWindow>(nullptr);
}

void tst_MainWindow::cleanup()
{
    // The window goes first, while the server it may still have a request open to is there.
    window.reset();
    server.reset();
}

void tst_MainWindow::constructedWindow()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Meridane"));
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->size(), QSize(171, 165));
    QCOMPARE(window->parent(), nullptr);
    QVERIFY(window->isWindow());
    QCOMPARE(button(*window)->text(), QStringLiteral("Geocoder"));
    QCOMPARE(latitudeField(*window)->text(), QString());
    QCOMPARE(longitudeField(*window)->text(), QString());
    QVERIFY(!latitudeField(*window)->isReadOnly());

    // Nothing but the central widget: no menu, tool or status bar.
    QCOMPARE(window->menuWidget(), nullptr);
    QCOMPARE(window->findChild<QMenuBar *>(), nullptr);
    QCOMPARE(window->findChild<QStatusBar *>(), nullptr);
    QCOMPARE(window->findChild<QToolBar *>(), nullptr);
    QWidget *central = window->centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QStringLiteral("centralWidget"));
    QVERIFY(!central->autoFillBackground());

    // Construction neither creates a position source nor asks for a map.
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 0);
    // A request would need the event loop to reach the server, so the loop runs for a moment
    // before the count is taken; checked at once, zero would prove nothing.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::qWait(50);
    QCOMPARE(server->targets().size(), 0);
}

void tst_MainWindow::constructedWithAParent()
{
    // A QPointer turns null when its object is destroyed, which lets the last check look at the
    // window after its parent is gone without touching freed memory.
    QPointer<MainWindow> child;
    {
        QWidget parent;
        child = new MainWindow(&parent);
        QCOMPARE(child->parent(), &parent);
        QCOMPARE(child->parentWidget(), &parent);
        // A main window stays a window of its own, whatever its parent.
        QVERIFY(child->isWindow());
        QCOMPARE(child->windowTitle(), QStringLiteral("Meridane"));
    }
    // The parent owns it.
    QVERIFY(child.isNull());
}

void tst_MainWindow::controlGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // QRect's right() and bottom() are the last pixels inside, not the edges after them: 20 + 141
    // - 1 = 160 across, and for the button 90 + 23 - 1 = 112 down.
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("bottom");

    QTest::newRow("button below both fields")
        << "pushButton" << QRect(20, 90, 141, 23) << 160 << 112;
    QTest::newRow("longitude field in the middle")
        << "lineEdit_2" << QRect(20, 50, 141, 20) << 160 << 69;
    QTest::newRow("latitude field at the top") << "lineEdit" << QRect(20, 20, 141, 20) << 160 << 39;
}

void tst_MainWindow::controlGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(int, right);
    QFETCH(int, bottom);

    auto *widget = window->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->geometry().right(), right);
    QCOMPARE(widget->geometry().bottom(), bottom);
    // The central widget covers the window, so these are window coordinates too.
    QCOMPARE(widget->mapTo(window.get(), QPoint(0, 0)), geometry.topLeft());
}

// The order of creation runs from the bottom of the window to the top, the reverse of how the
// controls read. The count of three also rules out a layout, which would be a child of the central
// widget as well.
void tst_MainWindow::childrenInCreationOrder()
{
    QWidget *central = window->centralWidget();
    QCOMPARE(central->parent(), window.get());
    const QObjectList children = central->children();
    QCOMPARE(children.size(), 3);
    QCOMPARE(children.at(0), button(*window));
    QCOMPARE(children.at(1), longitudeField(*window));
    QCOMPARE(children.at(2), latitudeField(*window));
}

// Focus only reaches a widget in an active window, so waiting for exposure alone would not do
// here.
void tst_MainWindow::tabOrder()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    button(*window)->setFocus(Qt::OtherFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), button(*window));

    // Each key goes to whichever widget holds the focus by then, so the three presses walk the
    // whole ring and the last one must come back to the button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), longitudeField(*window));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), latitudeField(*window));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), button(*window));
}

void tst_MainWindow::lookupByObjectName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("central widget")
        << "centralWidget" << QByteArray("QWidget") << QRect(0, 0, 171, 165);
    QTest::newRow("button") << "pushButton" << QByteArray("QPushButton") << QRect(20, 90, 141, 23);
    QTest::newRow("longitude field")
        << "lineEdit_2" << QByteArray("QLineEdit") << QRect(20, 50, 141, 20);
    QTest::newRow("latitude field")
        << "lineEdit" << QByteArray("QLineEdit") << QRect(20, 20, 141, 20);
}

void tst_MainWindow::lookupByObjectName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(QRect, geometry);

    // The central widget gets its geometry from the window once it is laid out.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // findChildren() rather than findChild(), so that a second widget of the same name fails the
    // test instead of hiding behind the first.
    const QList<QWidget *> found = window->findChildren<QWidget *>(name);
    QCOMPARE(found.size(), 1);
    // The meta-object gives the class the widget really has, so a subclass with its own Q_OBJECT
    // would not pass for the plain Qt class.
    QCOMPARE(QByteArray(found.first()->metaObject()->className()), className);
    QCOMPARE(found.first()->geometry(), geometry);
}

void tst_MainWindow::formKeepsPresetObjectName_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no name gets the form's") << QString() << QStringLiteral("MainWindow");
    QTest::newRow("a given name stays")
        << QStringLiteral("Elsewhere") << QStringLiteral("Elsewhere");
}

void tst_MainWindow::formKeepsPresetObjectName()
{
    QFETCH(QString, preset);
    QFETCH(QString, expected);

    // A plain QMainWindow as host shows what the form does alone, without anything the MainWindow
    // class adds.
    QMainWindow host;
    host.setObjectName(preset);
    auto *form = new Ui::MainWindow;
    form->setupUi(&host);
    QCOMPARE(host.objectName(), expected);
    // The form sets its own title even when the object name was preset. The "Meridane" that
    // constructedWindow() expects is therefore not the form's.
    QCOMPARE(host.windowTitle(), QStringLiteral("MainWindow"));

    // The record only points at the widgets: freeing it leaves them alive.
    const QPointer<QWidget> widgets[] = {form->centralWidget, form->pushButton, form->lineEdit_2,
                                         form->lineEdit};
    delete form;
    for (const QPointer<QWidget> &widget : widgets)
        QVERIFY(widget);
}

void tst_MainWindow::slotTable_data()
{
    // Counted from the class's own first method, not from QObject's: row 1 stands for method
    // methodOffset() + 1.
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QMetaMethod::Access>("access");
    QTest::addColumn<QList<QByteArray>>("parameterNames");

    QTest::newRow("button slot") << 0 << QByteArray("on_pushButton_clicked()")
                                 << QMetaMethod::Private << QList<QByteArray>();
    QTest::newRow("fix slot") << 1 << QByteArray("positionUpdated(QGeoPositionInfo)")
                              << QMetaMethod::Private << QList<QByteArray>{"geoPositionInfo"};
    QTest::newRow("reply slot") << 2 << QByteArray("handleNetworkData(QNetworkReply*)")
                                << QMetaMethod::Public << QList<QByteArray>{"reply"};
}

void tst_MainWindow::slotTable()
{
    QFETCH(int, index);
    QFETCH(QByteArray, signature);
    QFETCH(QMetaMethod::Access, access);
    QFETCH(QList<QByteArray>, parameterNames);

    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    QCOMPARE(QByteArray(meta.className()), QByteArray("MainWindow"));
    // The class's methods begin right where QMainWindow's end, and the next check allows exactly
    // three of them. A new signal, slot or invokable method in MainWindow breaks that check, and
    // one declared ahead of these shifts the indexes in the table.
    QCOMPARE(meta.methodOffset(), QMainWindow::staticMetaObject.methodCount());
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 3);
    // A count equal to its offset means that the class adds none of its own to what it inherits.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.constructorCount(), 0);

    QCOMPARE(meta.indexOfMethod(signature.constData()), meta.methodOffset() + index);
    const QMetaMethod method = meta.method(meta.methodOffset() + index);
    QCOMPARE(method.methodSignature(), signature);
    QCOMPARE(method.methodType(), QMetaMethod::Slot);
    QCOMPARE(method.access(), access);
    QCOMPARE(method.returnType(), int(QMetaType::Void));
    QCOMPARE(method.parameterNames(), parameterNames);
    QCOMPARE(window->metaObject(), &meta);
}

void tst_MainWindow::metaCast_data()
{
    QTest::addColumn<QByteArray>("name");
    // Null needs a column of its own, because constData() of a null QByteArray still points at an
    // empty string and would not test a null name.
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<bool>("yieldsWindow");

    QTest::newRow("null name") << QByteArray() << true << false;
    QTest::newRow("own class") << QByteArray("MainWindow") << false << true;
    QTest::newRow("base class") << QByteArray("QMainWindow") << false << true;
    QTest::newRow("further base") << QByteArray("QWidget") << false << true;
    QTest::newRow("unrelated class") << QByteArray("QLineEdit") << false << false;
}

void tst_MainWindow::metaCast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isNull);
    QFETCH(bool, yieldsWindow);

    void *cast = window->qt_metacast(isNull ? nullptr : name.constData());
    if (yieldsWindow) {
        QCOMPARE(cast, static_cast<void *>(window.get()));
        // qt_metacast() returns an untyped pointer, and casting it back is only right if the base
        // class sits at the same address as the window.
        QCOMPARE(static_cast<QMainWindow *>(cast), static_cast<QMainWindow *>(window.get()));
    } else {
        QCOMPARE(cast, nullptr);
    }
}

// Calls the three slots by signature, in the order of real use: press, fix, reply.
// DirectConnection runs each slot inside invoke(), so its effects can be checked on the next line.
void tst_MainWindow::invokeSlotsThroughMetaObject()
{
    const QMetaObject *meta = window->metaObject();
    auto slot = [meta](const char *signature) {
        return meta->method(meta->indexOfMethod(signature));
    };

    QVERIFY(slot("on_pushButton_clicked()").invoke(window.get(), Qt::DirectConnection));
    // The source appears as a child of the window with the first press; constructedWindow() checks
    // that there is none before.
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    QCOMPARE(source->startCount(), 1);

    // The answer is queued before the fix is delivered, since the fix is what sends the request.
    server->enqueue(LoopbackServer::response(200, encode(coordinateImage(20, 20), "PNG")));
    QVERIFY(slot("positionUpdated(QGeoPositionInfo)")
                .invoke(window.get(), Qt::DirectConnection,
                        Q_ARG(QGeoPositionInfo, TestPositionSource::fix(10.5, 20.25))));
    // One fix is enough: the slot stops the source when it takes it.
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("10.5"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("20.25"));
    QTRY_COMPARE(server->targets().size(), 1);

    // A reply of another manager, handed over by hand, is taken like the window's own.
    LoopbackServer other;
    other.enqueue(LoopbackServer::response(200, encode(QImage(8, 8, QImage::Format_RGB32), "PNG")));
    QNetworkAccessManager manager;
    QPointer<QNetworkReply> reply =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://") + other.hostAndPort() + "/x")));
    // Created before the event loop runs again, so the signal cannot slip by unseen.
    QSignalSpy finished(reply.data(), &QNetworkReply::finished);
    QVERIFY(finished.wait());
    QVERIFY(slot("handleNetworkData(QNetworkReply*)")
                .invoke(window.get(), Qt::DirectConnection, Q_ARG(QNetworkReply *, reply.data())));
    // The slot disposes of the reply it is given. The retry keeps the event loop running, as a
    // deferred deletion needs.
    QTRY_VERIFY(reply.isNull());

    // Time for anything late to show up: the foreign reply must not have started or stopped the
    // source again, nor asked the window's server for a second map.
    QTest::qWait(50);
    QCOMPARE(source->startCount(), 1);
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(server->targets().size(), 1);
}

// A slot named on_pushButton_clicked can be connected by name as well as by hand; connected twice,
// one click would count two starts. The second click finds the first source and starts it again,
// so there is still one source and not two.
void tst_MainWindow::oneClickOneCall()
{
    QTest::mouseClick(button(*window), Qt::LeftButton);
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    QCOMPARE(source->startCount(), 1);
    QTest::mouseClick(button(*window), Qt::LeftButton);
    QCOMPARE(source->startCount(), 2);
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 1);
}

void tst_MainWindow::resizeKeepsControls_data()
{
    QTest::addColumn<QSize>("size");

    QTest::newRow("larger") << QSize(640, 480);
    // At 90 by 60 the window is narrower than the 141-pixel controls and ends above the button at
    // y = 90. It must still shrink that far, so the controls may not impose a minimum size.
    QTest::newRow("smaller than the controls") << QSize(90, 60);
}

void tst_MainWindow::resizeKeepsControls()
{
    QFETCH(QSize, size);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(size);
    // The window system may apply the new size only after resize() has returned, hence the retry.
    QTRY_COMPARE(window->size(), size);
    QCOMPARE(window->centralWidget()->size(), size);
    QCOMPARE(button(*window)->geometry(), QRect(20, 90, 141, 23));
    QCOMPARE(longitudeField(*window)->geometry(), QRect(20, 50, 141, 20));
    QCOMPARE(latitudeField(*window)->geometry(), QRect(20, 20, 141, 20));
}

void tst_MainWindow::closeEndsEventLoop()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Queued before exec() starts, so it fires once the loop is running. Closing the last visible
    // window makes Qt quit, and exec() returns 0; if that failed, the test would hang here.
    QTimer::singleShot(0, window.get(), &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window->isVisible());
}

// Supplies main() with the application object that widgets need. The include after it brings in
// the meta-object code of the test class, which has to be compiled here because the class is
// declared in a source file and not in a header.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
