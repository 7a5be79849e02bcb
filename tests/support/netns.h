// Network namespaces for tests: traffic (fixed ports, multicast) stays inside them.
#pragma once

// Moves the calling thread (and every thread it creates afterwards) into a new, empty
// network namespace with its loopback up. Needs root. Returns false with errno set.
bool EnterPrivateNetns();

// Brings an interface of the current namespace up; false when that fails.
bool SetLinkUp(const char* ifname);
