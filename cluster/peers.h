// cluster/peers: the addresses a cluster is told of: HOST:PORT, and the peer
// list "1=HOST:PORT,2=HOST:PORT", read one way by the library and the node.
#ifndef EQX_CLUSTER_PEERS_H
#define EQX_CLUSTER_PEERS_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace eqx::cluster {

// "host:port" into its parts (port 1 to 65534, so that the one above it is
// a port too): false when it is not one.
inline bool splitAddress(const std::string &a, std::string *host, unsigned *port) {
  const std::size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char *end = nullptr;
  const unsigned long p = std::strtoul(a.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p == 0 || p > 65534 || end == a.c_str() + colon + 1) return false;
  *host = a.substr(0, colon);
  *port = static_cast<unsigned>(p);
  return true;
}

// The same host, delta ports on ("" when a is no address).
inline std::string withPort(const std::string &a, int delta) {
  std::string host;
  unsigned port = 0;
  if (!splitAddress(a, &host, &port)) return "";
  return host + ":" + std::to_string(static_cast<int>(port) + delta);
}

// "1=host:port,2=host:port" into (id, address) pairs: false with *why at
// the first item that is not ID=HOST:PORT.
inline bool parsePeers(const std::string &list, std::vector<std::pair<std::uint64_t, std::string>> *out, std::string *why) {
  out->clear();
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t stop = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, stop - at);
    const std::size_t eq = item.find('=');
    char *end = nullptr;
    const unsigned long long id = eq == std::string::npos ? 0 : std::strtoull(item.c_str(), &end, 10);
    std::string host;
    unsigned port = 0;
    if (id == 0 || end != item.c_str() + eq || !splitAddress(item.substr(eq + 1), &host, &port))
      return *why = "a peer is not ID=HOST:PORT: \"" + item + "\"", false;
    out->emplace_back(id, item.substr(eq + 1));
    at = stop + 1;
  }
  return true;
}

}  // namespace eqx::cluster

#endif
