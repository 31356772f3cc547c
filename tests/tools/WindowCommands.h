#pragma once
// The test host's `ui` commands: what the device lists of the welcome and preferences windows
// show, and pressing their buttons, as a user would.

#include <string>
#include <vector>

namespace orbilane {

class App;

namespace testing {

// `ui welcome-page N`, `ui rows WINDOW`, `ui press WINDOW ID`, `ui info WINDOW ID`, where
// WINDOW is `welcome` or `preferences`. Reports with event lines; an error line when the
// window or row is not there.
void runWindowCommand(App& app, const std::vector<std::string>& args);

}  // namespace testing
}  // namespace orbilane
