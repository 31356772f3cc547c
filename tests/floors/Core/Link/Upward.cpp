// A link that reaches up to the devices: the floors check must refuse it.
#include "Core/Devices/Device.h"
#include "Core/Packets/DataPacket.h"
