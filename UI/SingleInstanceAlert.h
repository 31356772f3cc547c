#pragma once
// The alert a second copy of the program shows before it quits: another instance holds the
// lock, or the lock could not be taken at all (which then says why).

#include "Platform/SingleInstanceLock.h"

#include <QMessageBox>

#include <memory>

namespace orbilane {

std::unique_ptr<QMessageBox> makeSingleInstanceAlert(const SingleInstanceLockError& error);

}  // namespace orbilane
