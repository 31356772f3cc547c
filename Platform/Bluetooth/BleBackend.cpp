#include "Platform/Bluetooth/BleBackend.h"

namespace orbilane {

const char* toString(BleManagerState state) {
    switch (state) {
        case BleManagerState::unknown: return "unknown";
        case BleManagerState::resetting: return "resetting";
        case BleManagerState::unsupported: return "unsupported";
        case BleManagerState::unauthorized: return "unauthorized";
        case BleManagerState::poweredOff: return "poweredOff";
        case BleManagerState::poweredOn: return "poweredOn";
    }
    return "unknown";
}

const char* toString(BleAttResult result) {
    switch (result) {
        case BleAttResult::success: return "success";
        case BleAttResult::writeNotPermitted: return "write not permitted";
        case BleAttResult::requestNotSupported: return "request not supported";
        case BleAttResult::invalidOffset: return "invalid offset";
        case BleAttResult::unlikelyError: return "unlikely error";
    }
    return "unlikely error";
}

}  // namespace orbilane
