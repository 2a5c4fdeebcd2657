// Socket helpers of the listening lines, shared with the host's web
// console, which listens the same way.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace lines {

// A listening TCP socket, or why there is none.
struct ListeningSocket {
    int fd = -1;            // non-blocking and close-on-exec; -1 when none
    bool resolved = false;  // the host name resolved
    std::string why;        // fd -1: the resolver's answer, or why the last bind or listen failed
};

// Listens on HOST:PORT ("" = every address) on the first address it
// resolves to that binds, with SO_REUSEADDR so that a restart finds its
// port free at once.
ListeningSocket open_listening_socket(const std::string& host, uint16_t port, int backlog);

// The numeric address of a peer ("127.0.0.1", "::1"), or "?".
std::string peer_address(const sockaddr_storage& address, socklen_t length);

}  // namespace lines
