// An IPv4 address as text with a change signal, for QML. Stores any text unchecked.
#pragma once

#include <QObject>
#include <QString>

class IpAddress : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ipAddress READ getIpAddress WRITE setIpAddress NOTIFY ipAddressChanged)
public:
    explicit IpAddress(QObject* parent = nullptr);

    Q_INVOKABLE QString getIpAddress();
    // Emits ipAddressChanged once when the text differs.
    Q_INVOKABLE void setIpAddress(QString newIpAddress);

signals:
    void ipAddressChanged();

private:
    QString m_ipAddress;
};
