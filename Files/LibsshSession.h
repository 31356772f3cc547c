#pragma once
// SFTP sessions over libssh: password login only, a 30 s time-out, no Nagle delay, no
// ~/.ssh/config. The server's host key must match the key remembered for that host and port in
// our own known-hosts file; the first key seen is remembered, a different one refuses the
// connection, and a file that cannot be read refuses every connection without being touched.

#include "Files/SftpSession.h"

#include <filesystem>

namespace orbilane {

namespace LibsshSession {

inline constexpr long connectTimeoutSeconds = 30;
// Read requests in flight while a file is read front to back, and the size of each.
inline constexpr std::size_t readAheadRequests = 64;
inline constexpr std::size_t readRequestSize = 64 * 1024;
// Write requests in flight while a file is written, and the size of each (OpenSSH's server drops
// a session over a request larger than 256 KiB).
inline constexpr std::size_t writesInFlight = 32;
inline constexpr std::size_t writeRequestSize = 64 * 1024;

Result<std::shared_ptr<SftpSession>, FileError> connect(const SftpEndpoint& endpoint);

// Where the program remembers host keys: known_hosts in its data folder.
std::filesystem::path defaultKnownHostsPath();

}  // namespace LibsshSession

}  // namespace orbilane
