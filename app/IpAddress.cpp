/*
 * Holds one text for QML; writing back the same text emits nothing, so mutual bindings settle.
 */
#include "IpAddress.h"

IpAddress::IpAddress(QObject* parent) : QObject(parent), m_ipAddress("192.168.1.100") {}

QString IpAddress::getIpAddress() {
    return m_ipAddress;
}

void IpAddress::setIpAddress(QString newIpAddress) {
    if (newIpAddress == m_ipAddress) return;
    m_ipAddress = newIpAddress;
    emit ipAddressChanged();
}
