// The cast control type: the window's handle on the sender core. It starts the core when the
// window creates it and shuts it down when the window goes, forwards the window's requests to
// the core and shows the core's events as property changes.
// Threads: the GUI thread makes every call and owns the three fields. The core's UI callbacks
// run on its connection thread; they only post their work to the instance's (GUI) thread.
// `deviceCtlInstance` is atomic: set before the core starts, cleared after it has stopped.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

#include "Corvelin.h"

class Device;

class DeviceCtl : public QObject {
    Q_OBJECT
    Q_PROPERTY(int devCastState READ devCastState WRITE setDevCastState NOTIFY devCastStateChanged)
    Q_PROPERTY(int devCastIndex READ devCastIndex WRITE setDevCastIndex NOTIFY devCastIndexChanged)
    Q_PROPERTY(int devAudState READ devAudState WRITE setDevAudState NOTIFY devAudStateChanged)

public:
    explicit DeviceCtl(QObject* parent = nullptr);
    ~DeviceCtl() override;

    int devCastState() const { return m_devCastState; }
    int devCastIndex() const { return m_devCastIndex; }
    int devAudState() const { return m_devAudState; }
    // Each stores the value and emits its change signal, unless the value is unchanged.
    void setDevCastState(int state);
    void setDevCastIndex(int index);
    void setDevAudState(int state);

    // Back to idle (0, -1, 0), all three signals emitted even when nothing changed.
    void resetCastState();

    // StartNewCast's answer: 0, ERR_CONNECT_FAILED or -1. Changes no property.
    Q_INVOKABLE int startCast(QString name, QString ipAddress);
    Q_INVOKABLE int stopCast();                    // 0 (and the reset)
    Q_INVOKABLE void setIpaddress(QString ipAddress);
    Q_INVOKABLE int audioCastCtrl();               // toggles the audio; 0
    Q_INVOKABLE int getAudioCastState();           // copies the flag into devAudState; 0
    Q_INVOKABLE int getVideoCastState();           // copies the flag into devCastState; 0
    Q_INVOKABLE int singleScreen();                // CorvelinSingleScreen's answer
    Q_INVOKABLE int setCaptureRatio(int ratio);    // 0
    Q_INVOKABLE int getCaptureRatio();             // the capture-ratio code
    Q_INVOKABLE int setEncodeMode(int mode);       // 0
    Q_INVOKABLE int getEncodeMode();               // the rate-control code
    Q_INVOKABLE int setPinCode(QString code);      // 0

signals:
    void devCastStateChanged();
    void devCastIndexChanged();
    void devAudStateChanged();
    void needInputCode();

private:
    int32_t m_devCastState = 0;
    int32_t m_devCastIndex = -1;
    int32_t m_devAudState = 0;
};

// The one instance; null before its construction and after its destruction.
extern std::atomic<DeviceCtl*> deviceCtlInstance;

// The core's UI callbacks (connection thread): each posts its effect to the instance.
// The stop's reset does nothing when it finds the core casting: that cast began after the stop.
void castStoppedCallback();
void needInputCodeCallback(TcpSocket* conn, const uint8_t* msg, uint32_t len);
void audioStartedCallback();
void audioStoppedCallback();
void fullScreenCallback();

// StartNewCast with the address first and the name second, as UTF-8; its answer unchanged.
int StartCastBridge(QString name, QString ipAddress);

// Saves the receivers (name and address of each) to the receiver-list file; the core's answer.
// `userChanged`: the user added, deleted or renamed a hand-entered receiver in this run, so a
// list file that could not be read may be replaced.
int SaveDeviceListBridge(const QList<Device>& devices, bool userChanged);

// Copies the UTF-8 text into a field of `size` bytes: at most size - 1 bytes, never part of a
// character, zero-filled behind.
void CopyUtf8Field(char* field, size_t size, const QByteArray& utf8);
