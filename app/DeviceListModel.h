// The receiver list behind the window's list view: receivers found by an mDNS search, the
// receivers the user typed in (kept in the receiver-list file), and the rows shown, a copy of
// one of the two.
// Threads: the GUI thread makes every slot call, owns shownDevices and manualDevices and
// saves at destruction. Each search runs on a QThread of its own (child of the model) and
// touches only searchedDevices, under searchLock; its end comes back queued as
// updateSearchedDevices. The destructor waits for running searches before the threads go.
// The hand-entered list is saved after each add, delete and rename, and again at destruction.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>

#include <mutex>

class DeviceListModel;

// One receiver: its name, its address (its identity) and the state of its row.
class Device {
public:
    Device(const QString& name, const QString& ipAddress);

    QString getName() const { return name; }
    QString getIpAddress() const { return ipAddress; }
    QString getStateImg() const { return stateImg; }
    int getState() const { return state; }
    // 0 not selected, 1 selected, 2 being cast to; other values are stored, the image kept.
    void setState(int newState);

private:
    QString name;
    QString ipAddress;
    QString stateImg;
    int state;
};

// Runs one search on the search thread.
class Worker : public QObject {
    Q_OBJECT
public:
    explicit Worker(DeviceListModel* model);
    ~Worker() override;

signals:
    void workFinished();

public slots:
    void doLongTimeWork();

private:
    DeviceListModel* model;
};

class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum DeviceRoles { NameRole = Qt::UserRole, IpAddressRole, StateImgRole };

    explicit DeviceListModel(QObject* parent = nullptr);
    ~DeviceListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The search step, on the search thread: collects, then replaces searchedDevices.
    void doSearch();

public slots:
    void searchDevices();
    void getManualDevices();
    void selectedChange(int currentindex, int index);
    // The row shown for the address, or -1 when no shown row has it.
    int shownRowOf(QString ipAddress);
    void switchDeviceList(bool bSwitchToAuto);
    // Row index of the address in manualDevices, or the cast's negative answer.
    int addDevice(QString name, QString ipAddress);
    void updateSearchedDevices();
    void deleteManualDevice(QString name, QString ipAddress);
    void changeDeviceName(int currentindex, QString newName);

private:
    void saveManualDevices();
    void clearShownDevices();
    void appendShownDevice(const Device& device);
    void showDevices(const QList<Device>& devices);
    QList<Device> copySearchedDevices();

    QList<Device> shownDevices;
    QList<Device> manualDevices;
    QList<Device> searchedDevices;
    bool bAutoMode = true;
    std::mutex searchLock;
    bool manualEdited = false;  // the user added, deleted or renamed a hand-entered receiver
};

// The receivers of one search / of the receiver-list file, appended as new items that the
// caller releases.
void collectSearchedDevices(QList<Device*>& devices);
void collectManualDevices(QList<Device*>& devices);
