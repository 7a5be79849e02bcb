// The cast control type against the real core and the stand-in receiver: property writes and
// their signals, casts that start and fail, the receiver's messages arriving as property
// changes on the GUI thread, the PIN bytes, the encoding mode, and the two bridges.
#include <QSignalSpy>
#include <QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "CastDevice.h"
#include "Corvelin.h"
#include "DeviceCtl.h"
#include "DeviceList.h"
#include "DeviceListModel.h"
#include "app_test_env.h"
#include "ctrlmsg.h"
#include "receiver.h"
#include "wait_until.h"

namespace {

// How long the receiver's and the core's threads may take on a loaded machine.
const int kWaitMs = TimeBoundMs(10.0);

// The order in which the signals arrived, and whether each came on the GUI thread.
struct SignalLog {
    QObject context;  // the connections end with the log
    QStringList order;
    bool allOnGuiThread = true;
    void Attach(DeviceCtl* ctl) {
        auto note = [this](const char* name) {
            order << name;
            if (QThread::currentThread() != qApp->thread()) allOnGuiThread = false;
        };
        QObject::connect(ctl, &DeviceCtl::devCastStateChanged, &context, [=] { note("state"); },
                         Qt::DirectConnection);
        QObject::connect(ctl, &DeviceCtl::devCastIndexChanged, &context, [=] { note("index"); },
                         Qt::DirectConnection);
        QObject::connect(ctl, &DeviceCtl::devAudStateChanged, &context, [=] { note("audio"); },
                         Qt::DirectConnection);
        QObject::connect(ctl, &DeviceCtl::needInputCode, &context, [=] { note("code"); },
                         Qt::DirectConnection);
    }
};

std::vector<CastDevice> ReadList(int* count) {
    CastDevice* list = nullptr;
    *count = CorvelinGetIPCastList(&list);
    std::vector<CastDevice> out;
    if (*count > 0) out.assign(list, list + *count);
    free(list);
    return out;
}

}  // namespace

class TestDeviceCtl : public QObject {
    Q_OBJECT

private:
    TempBinDir bin_;
    CastScreenAndSound env_;
    std::unique_ptr<DeviceCtl> ctl_;
    std::unique_ptr<StandInReceiver> rx_;

    StandInReceiver& StartReceiver() {
        ReceiverOptions opt;
        opt.videoPort = 40000;  // fixed: an ephemeral port could land on the audio port
        rx_.reset(new StandInReceiver(opt));
        if (!rx_->Start()) qFatal("stand-in receiver did not start");
        return *rx_;
    }

private slots:
    void initTestCase() {
        std::string why;
        QVERIFY2(env_.Start(&why), why.c_str());
    }
    void init() {
        ctl_.reset(new DeviceCtl());
        QCOMPARE(deviceCtlInstance.load(), ctl_.get());
    }
    void cleanup() {
        ctl_.reset();
        QVERIFY(deviceCtlInstance.load() == nullptr);
        if (rx_) rx_->Stop();
        rx_.reset();
    }

    void writesOfTheSameValueEmitNothing() {
        DeviceCtl& c = *ctl_;
        QCOMPARE(c.devCastState(), 0);
        QCOMPARE(c.devCastIndex(), -1);
        QCOMPARE(c.devAudState(), 0);
        QSignalSpy state(&c, &DeviceCtl::devCastStateChanged);
        QSignalSpy index(&c, &DeviceCtl::devCastIndexChanged);
        QSignalSpy audio(&c, &DeviceCtl::devAudStateChanged);
        c.setDevCastState(0);
        c.setProperty("devCastIndex", -1);  // as a QML assignment
        c.setDevAudState(0);
        QCOMPARE(state.count() + index.count() + audio.count(), 0);
        c.setDevCastState(1);
        c.setDevCastState(1);
        c.setProperty("devCastIndex", 4);
        c.setProperty("devCastIndex", 4);
        QCOMPARE(state.count(), 1);
        QCOMPARE(index.count(), 1);
        QCOMPARE(c.property("devCastIndex").toInt(), 4);
    }

    void resetAlwaysEmitsAllThree() {
        DeviceCtl& c = *ctl_;
        SignalLog log;
        log.Attach(&c);
        c.resetCastState();  // already idle
        QCOMPARE(log.order, QStringList({"state", "index", "audio"}));
        log.order.clear();
        QCOMPARE(c.stopCast(), 0);  // no cast running: still the reset
        QCOMPARE(log.order, QStringList({"state", "index", "audio"}));
        c.setDevCastState(1);
        c.setDevCastIndex(2);
        c.resetCastState();
        QCOMPARE(c.devCastState(), 0);
        QCOMPARE(c.devCastIndex(), -1);
        QCOMPARE(c.devAudState(), 0);
    }

    void gettersCopyTheCoreFlagsAndAnswerZero() {
        DeviceCtl& c = *ctl_;
        c.setDevCastState(1);
        c.setDevAudState(1);
        QCOMPARE(c.getVideoCastState(), 0);
        QCOMPARE(c.getAudioCastState(), 0);
        QCOMPARE(c.devCastState(), 0);
        QCOMPARE(c.devAudState(), 0);
        QCOMPARE(c.singleScreen(), -1);  // no video cast
    }

    void castStartsAndFailsWithoutTouchingProperties() {
        DeviceCtl& c = *ctl_;
        QSignalSpy state(&c, &DeviceCtl::devCastStateChanged);
        QSignalSpy index(&c, &DeviceCtl::devCastIndexChanged);
        QSignalSpy audio(&c, &DeviceCtl::devAudStateChanged);
        // nothing listens on the control port yet
        QCOMPARE(c.startCast("nobody", "127.0.0.1"), ERR_CONNECT_FAILED);
        StandInReceiver& rx = StartReceiver();
        QCOMPARE(c.startCast(QString::fromUtf8("客厅"), "127.0.0.1"), 0);
        QVERIFY(rx.WaitForHostInfos(1, kWaitMs));
        QCOMPARE(CorvelinGetVideoCastState(), 1);
        QCOMPARE(c.devCastState(), 0);
        QCOMPARE(c.devCastIndex(), -1);
        QCOMPARE(c.devAudState(), 0);
        QCOMPARE(state.count() + index.count() + audio.count(), 0);
        // the bridge is the same call without the instance
        QCOMPARE(StartCastBridge("again", "127.0.0.1"), 0);
    }

    // The receiver's messages reach the properties through the callbacks, on the GUI thread.
    void receiverMessagesArriveOnTheGuiThread() {
        DeviceCtl& c = *ctl_;
        StandInReceiver& rx = StartReceiver();
        QCOMPARE(c.startCast("stand-in", "127.0.0.1"), 0);
        QVERIFY(rx.WaitForHostInfos(1, kWaitMs));
        QCOMPARE(CorvelinGetAudioCastState(), 1);
        SignalLog log;
        log.Attach(&c);

        // the window's state after a start: audio still shown off
        c.setDevCastState(1);
        c.setDevCastIndex(3);
        log.order.clear();
        rx.SendMessage({EN_MSG_NEED_INPUT_CODE, 1, 2, 3});
        QTRY_VERIFY_WITH_TIMEOUT(log.order.contains("code"), kWaitMs);
        QCOMPARE(log.order, QStringList({"audio", "code"}));  // refreshed before the request
        QCOMPARE(c.devAudState(), 1);

        log.order.clear();
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTOP_SHARE));
        QTRY_COMPARE_WITH_TIMEOUT(c.devAudState(), 0, kWaitMs);
        // full screen: the core starts the audio with it
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_FULL_SCREEN));
        QTRY_COMPARE_WITH_TIMEOUT(c.devAudState(), 1, kWaitMs);
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTOP_SHARE));
        QTRY_COMPARE_WITH_TIMEOUT(c.devAudState(), 0, kWaitMs);
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTART_SHARE));
        QTRY_COMPARE_WITH_TIMEOUT(c.devAudState(), 1, kWaitMs);
        QCOMPARE(log.order, QStringList({"audio", "audio", "audio", "audio"}));

        log.order.clear();
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
        QTRY_COMPARE_WITH_TIMEOUT(c.devCastIndex(), -1, kWaitMs);
        QCOMPARE(c.devCastState(), 0);
        QCOMPARE(c.devAudState(), 0);
        QCOMPARE(log.order.mid(0, 3), QStringList({"state", "index", "audio"}));
        QVERIFY(log.allOnGuiThread);
    }

    // The receiver stops a cast and the window starts another before it handles that stop:
    // the stop's reset leaves the new cast shown. A stop of the cast that runs still resets.
    void stopHandledAfterANewStartKeepsTheNewCast() {
        DeviceCtl& c = *ctl_;
        StandInReceiver& rx = StartReceiver();
        QCOMPARE(c.startCast("first", "127.0.0.1"), 0);
        QVERIFY(rx.WaitForHostInfos(1, kWaitMs));
        c.setDevCastState(1);
        c.setDevCastIndex(0);
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
        // the sender closes the connection after its stop callback
        QVERIFY(rx.WaitForPeerCloses(1, kWaitMs));
        QCOMPARE(CorvelinGetVideoCastState(), 0);
        QCOMPARE(c.startCast("second", "127.0.0.1"), 0);  // nothing handled on this thread yet
        c.setDevCastIndex(2);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(c.devCastState(), 1);
        QCOMPARE(c.devCastIndex(), 2);

        QVERIFY(rx.WaitForHostInfos(2, kWaitMs));
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
        QTRY_COMPARE_WITH_TIMEOUT(c.devCastIndex(), -1, kWaitMs);
        QCOMPARE(c.devCastState(), 0);
    }

    // A callback whose instance is gone, or goes before the posted work runs, does nothing.
    void callbacksAfterTheInstanceAreDropped() {
        SignalLog log;
        log.Attach(ctl_.get());
        std::thread core([] {
            castStoppedCallback();
            needInputCodeCallback(nullptr, nullptr, 0);
            fullScreenCallback();
        });
        core.join();
        ctl_.reset();  // before the posted work could run
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QVERIFY(log.order.isEmpty());
        audioStartedCallback();  // no instance at all
        audioStoppedCallback();
        QCoreApplication::processEvents();
        ctl_.reset(new DeviceCtl());  // for cleanup()
    }

    void pinCodeBytes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("six digits") << "123456" << QByteArray("1234", 4);
        QTest::newRow("two") << "12" << QByteArray("12\0\0", 4);
        QTest::newRow("empty") << "" << QByteArray(4, '\0');
        QTest::newRow("not Latin-1") << QString::fromUtf8("1€3") << QByteArray("1?3\0", 4);
        QTest::newRow("Latin-1") << QString::fromUtf8("é9") << QByteArray("\xE9" "9\0\0", 4);
    }
    void pinCodeBytes() {
        QFETCH(QString, code);
        QFETCH(QByteArray, stored);
        QCOMPARE(ctl_->setPinCode(code), 0);
        QCOMPARE(QByteArray(g_stCore.szPinCode, 4), stored);
    }

    void encodeModeAndCaptureRatio() {
        DeviceCtl& c = *ctl_;
        QCOMPARE(c.setEncodeMode(57), 0);
        QCOMPARE(c.getEncodeMode(), 57);
        QCOMPARE(c.setEncodeMode(54), 0);
        QCOMPARE(c.getEncodeMode(), 57);
        QCOMPARE(c.setEncodeMode(56), 0);
        QCOMPARE(c.getEncodeMode(), 56);
        QCOMPARE(c.setCaptureRatio(3), 0);
        QCOMPARE(c.getCaptureRatio(), 3);
        // both were saved in the settings file: a new start reads them back
        ctl_.reset();  // one core at a time: the old one ends first
        ctl_.reset(new DeviceCtl());
        QCOMPARE(ctl_->getEncodeMode(), 56);
        QCOMPARE(ctl_->getCaptureRatio(), 3);
    }

    void saveBridgeCutsNamesOnCharacterBounds() {
        // 'a' and then three-byte characters: byte 255 would fall inside the 85th one
        QString longName = "a" + QString(100, QChar(0x4E2D));
        QByteArray utf8 = longName.toUtf8();
        QCOMPARE(utf8.size(), 301);
        QString twoByte = QString(200, QChar(0x00E9));  // 400 bytes, 255 cuts inside one
        QList<Device> list = {Device(longName, "10.0.0.1"), Device("x", "10.0.0.2"),
                              Device(twoByte, "1234567890123456789")};
        QCOMPARE(SaveDeviceListBridge(list, false), 0);
        int n = 0;
        std::vector<CastDevice> read = ReadList(&n);
        QCOMPARE(n, 3);
        QCOMPARE(QByteArray(read[0].name), utf8.left(253));
        QCOMPARE(QString::fromUtf8(read[0].name), longName.left(85));
        QCOMPARE(QByteArray(read[1].name), QByteArray("x"));
        QCOMPARE(QByteArray(read[2].name).size(), 254);
        QCOMPARE(QByteArray(read[2].ipaddress), QByteArray("123456789012345"));

        QCOMPARE(SaveDeviceListBridge({}, false), 0);
        QCOMPARE(ReadList(&n).size(), size_t(0));
        QCOMPARE(n, 0);
    }
};

int main(int argc, char** argv) {
    return PlxQtTestMain<TestDeviceCtl>(argc, argv, true);
}

#include "test_DeviceCtl.moc"
