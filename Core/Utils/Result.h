#pragma once
// Result lives with the platform layers, which use it too; the core keeps including it here.

#include "Platform/Result.h"
