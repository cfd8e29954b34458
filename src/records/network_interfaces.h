// NetworkInterfaces: the communications library's view of the machine's network interfaces. It
// holds no data of its own: copies only set up a new object, and assignment changes nothing.

#ifndef KVSPL_RECORDS_NETWORK_INTERFACES_H_
#define KVSPL_RECORDS_NETWORK_INTERFACES_H_

class NetworkInterfaces {
 public:
  NetworkInterfaces();
  NetworkInterfaces(const NetworkInterfaces& other);
  virtual ~NetworkInterfaces();
  NetworkInterfaces& operator=(const NetworkInterfaces& other);
};

#endif  // KVSPL_RECORDS_NETWORK_INTERFACES_H_
