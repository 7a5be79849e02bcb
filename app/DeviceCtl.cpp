#include "DeviceCtl.h"

#include <QMetaObject>

#include <cstring>
#include <string>
#include <vector>

#include "CastDevice.h"
#include "DeviceList.h"
#include "DeviceListModel.h"

std::atomic<DeviceCtl*> deviceCtlInstance{nullptr};

DeviceCtl::DeviceCtl(QObject* parent) : QObject(parent) {
    // set before the core starts, so a callback during start-up finds the instance
    deviceCtlInstance = this;
    CorvelinCallbacks callbacks = {castStoppedCallback, needInputCodeCallback,
                                   audioStartedCallback, audioStoppedCallback,
                                   fullScreenCallback};
    CorvelinInit(&callbacks);
}

DeviceCtl::~DeviceCtl() {
    CorvelinDeinit();
    // the connection thread has ended: no callback can read the pointer any more; work that
    // was already posted is dropped with this object
    DeviceCtl* self = this;
    deviceCtlInstance.compare_exchange_strong(self, nullptr);
}

void DeviceCtl::setDevCastState(int state) {
    if (m_devCastState == state) return;
    m_devCastState = state;
    emit devCastStateChanged();
}

void DeviceCtl::setDevCastIndex(int index) {
    if (m_devCastIndex == index) return;
    m_devCastIndex = index;
    emit devCastIndexChanged();
}

void DeviceCtl::setDevAudState(int state) {
    if (m_devAudState == state) return;
    m_devAudState = state;
    emit devAudStateChanged();
}

void DeviceCtl::resetCastState() {
    m_devCastState = 0;
    emit devCastStateChanged();
    m_devCastIndex = -1;
    emit devCastIndexChanged();
    m_devAudState = 0;
    emit devAudStateChanged();
}

int DeviceCtl::startCast(QString name, QString ipAddress) {
    return StartCastBridge(name, ipAddress);
}

int DeviceCtl::stopCast() {
    int ret = CorvelinStopCast();
    if (ret == 0) resetCastState();
    return ret;
}

void DeviceCtl::setIpaddress(QString ipAddress) {
    Q_UNUSED(ipAddress);
}

int DeviceCtl::audioCastCtrl() {
    if (CorvelinGetAudioCastState())
        CorvelinStopAudioCast();
    else
        CorvelinStartAudioCast();
    return 0;
}

int DeviceCtl::getAudioCastState() {
    setDevAudState(CorvelinGetAudioCastState());
    return 0;
}

int DeviceCtl::getVideoCastState() {
    setDevCastState(CorvelinGetVideoCastState());
    return 0;
}

int DeviceCtl::singleScreen() {
    return CorvelinSingleScreen();
}

int DeviceCtl::setCaptureRatio(int ratio) {
    CorvelinSetViewScale(ratio);
    return 0;
}

int DeviceCtl::getCaptureRatio() {
    return CorvelinGetViewScale();
}

int DeviceCtl::setEncodeMode(int mode) {
    CorvelinSetEncMode(mode);
    return 0;
}

int DeviceCtl::getEncodeMode() {
    return CorvelinGetEncMode();
}

int DeviceCtl::setPinCode(QString code) {
    QByteArray bytes = code.toLatin1();  // zero-terminated by QByteArray
    CorvelinSetPinCode(bytes.constData());
    return 0;
}

// The callbacks run on the connection thread: the fields are written and the signals emitted
// only on the GUI thread, where the posted work runs.
template <typename Work>
static void PostToInstance(Work work) {
    DeviceCtl* ctl = deviceCtlInstance.load();
    if (!ctl) return;
    QMetaObject::invokeMethod(ctl, [ctl, work] { work(ctl); }, Qt::QueuedConnection);
}

void castStoppedCallback() {
    PostToInstance([](DeviceCtl* ctl) {
        // Only a start on this thread makes the core cast again, and every start sets the
        // window's state itself: a cast running when the reset comes is a newer one, which
        // the stop did not end.
        if (CorvelinGetVideoCastState() == 1) return;
        ctl->resetCastState();
    });
}

void needInputCodeCallback(TcpSocket* conn, const uint8_t* msg, uint32_t len) {
    Q_UNUSED(conn);
    Q_UNUSED(msg);
    Q_UNUSED(len);
    PostToInstance([](DeviceCtl* ctl) {
        ctl->getAudioCastState();
        emit ctl->needInputCode();
    });
}

void audioStartedCallback() {
    PostToInstance([](DeviceCtl* ctl) { ctl->getAudioCastState(); });
}

void audioStoppedCallback() {
    PostToInstance([](DeviceCtl* ctl) { ctl->getAudioCastState(); });
}

void fullScreenCallback() {
    PostToInstance([](DeviceCtl* ctl) { ctl->getAudioCastState(); });
}

int StartCastBridge(QString name, QString ipAddress) {
    std::string ip = ipAddress.toStdString();
    std::string host = name.toStdString();
    return StartNewCast(ip.c_str(), host.c_str());
}

void CopyUtf8Field(char* field, size_t size, const QByteArray& utf8) {
    memset(field, 0, size);
    size_t n = static_cast<size_t>(utf8.size());
    if (n > size - 1) {
        n = size - 1;
        // the first byte left out continues a character: leave out that character whole
        while (n > 0 && (static_cast<unsigned char>(utf8[static_cast<int>(n)]) & 0xC0) == 0x80)
            --n;
    }
    memcpy(field, utf8.constData(), n);
}

int SaveDeviceListBridge(const QList<Device>& devices, bool userChanged) {
    const int n = devices.size();
    const int replaceUnread = userChanged ? 1 : 0;
    if (n == 0) return CorvelinSaveIPCastList(nullptr, 0, replaceUnread);
    std::vector<CastDevice> records(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        CastDevice& rec = records[static_cast<size_t>(i)];
        CopyUtf8Field(rec.name, sizeof rec.name, devices[i].getName().toUtf8());
        CopyUtf8Field(rec.ipaddress, sizeof rec.ipaddress, devices[i].getIpAddress().toUtf8());
    }
    return CorvelinSaveIPCastList(records.data(), n, replaceUnread);
}
