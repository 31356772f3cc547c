// A service may use the whole core, never the user interface.
#include "Core/Devices/Service.h"
#include "UI/QtMainQueue.h"
