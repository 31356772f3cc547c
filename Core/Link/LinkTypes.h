#pragma once
// What the floors above see of a link without its sockets and TLS: its states, its transport
// kinds, the send completion, a packet handed back unsent and the owner's delegate.
// `Connection` names these as its own.

#include "Core/Packets/DataPacket.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace orbilane {

class Connection;

enum class LinkState { Initializing, Open, Closed };
enum class LinkTransportKind { lan, bluetooth, relay };
// Who opened the link's stream: we dialled the peer, or the peer dialled us (LAN links);
// unknown where no side dials (Bluetooth LE, relay).
enum class LinkOrigin { unknown, dialled, accepted };
// Runs once per packet handed to a link.
using LinkCompletion = std::function<void(bool packetSent, bool payloadSent)>;

// A packet a link took and never wrote, handed back with its completion not run.
struct LinkUnsentPacket {
    DataPacket data;
    LinkCompletion completionHandler;
    std::size_t bytes = 0;  // its line, when the link knows it
};

class ConnectionDelegate {
public:
    virtual ~ConnectionDelegate() = default;
    virtual void connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, LinkState state) = 0;
    virtual void connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                         bool uploadedPayload) = 0;
    virtual void connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) = 0;
    virtual void connectionCapacityChanged(const std::shared_ptr<Connection>& connection) = 0;
};

const char* toString(LinkState state);
const char* toString(LinkTransportKind kind);

}  // namespace orbilane
