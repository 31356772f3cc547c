// Downward and same-floor includes are fine.
#include "Core/Link/Connection.h"
#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include <vector>
