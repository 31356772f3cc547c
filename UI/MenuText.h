#pragma once
// Peer-chosen text (device names) made safe for a menu item: "&" is doubled so it cannot make
// a mnemonic, control characters and line separators (a tab would split off a false badge, a
// newline start a false line) are dropped. Menu items show plain text, never markup.

#include <QString>

#include <string_view>

namespace orbilane {

QString menuSafeText(std::string_view utf8);
// The device item's text: the safe name, then a tab and the badge (shown right-aligned).
QString deviceMenuItemText(std::string_view name, const QString& badge);

}  // namespace orbilane
