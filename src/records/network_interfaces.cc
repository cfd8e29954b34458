#include "records/network_interfaces.h"

NetworkInterfaces::NetworkInterfaces() = default;
NetworkInterfaces::~NetworkInterfaces() = default;

// No data: a copy only sets up the object, and assignment leaves the target as it is.
NetworkInterfaces::NetworkInterfaces(const NetworkInterfaces& other) = default;
NetworkInterfaces& NetworkInterfaces::operator=(const NetworkInterfaces& other) = default;
