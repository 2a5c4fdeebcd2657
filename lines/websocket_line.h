// Websocket lines: the channel's bytes travel in websocket messages, as
// browser terminal emulators and websocket-to-serial gateways send them.
// Bytes go out in binary frames; text frames are taken in as their bytes.
// A close frame from the peer or a dropped connection drops the carrier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lines/endpoints.h"

namespace lines {

// The byte pipe the machine's FOSSIL ports hold, which every line here is.
using platform::Line;

// Listens on HOST:PORT and takes in one caller per command: once a caller
// has come, others get "503 Service Unavailable" until hangup(); a caller
// not on the allow list is closed at once. A non-empty path is the only
// one served (others get 404); a non-empty origin list refuses a browser
// page from anywhere else (403). Throws LineError.
std::shared_ptr<Line> listen_websocket(const std::string& host, uint16_t port, const std::string& path,
                                       const OpenOptions& options);

// Connects to ws://HOST:PORT/PATH, or wss:// with the server's certificate
// checked against the system's CA store (or options.ca_file) and its name.
// A refused connection is tried again until timeout_ms, a peer that does
// not answer is given up then; the handshakes that follow have 10 s.
// Throws LineError, also when stop_requested turns true meanwhile.
std::shared_ptr<Line> connect_websocket(bool tls, const std::string& host, uint16_t port, const std::string& path,
                                        uint32_t timeout_ms, const WebSocketOptions& options,
                                        const std::function<bool()>& stop_requested = {});

}  // namespace lines
