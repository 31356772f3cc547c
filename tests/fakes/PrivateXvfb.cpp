#include "PrivateXvfb.h"

#include "ReadinessPipe.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orbilane::testing {

bool programOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

bool PrivateXvfb::installed() { return programOnPath("Xvfb"); }

PrivateXvfb::PrivateXvfb(int width, int height) {
    if (!installed()) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    launch("Xvfb", {"-screen", "0", screen});
}

PrivateXvfb::PrivateXvfb(const std::string& program, const std::vector<std::string>& arguments) {
    launch(program, arguments);
}

void PrivateXvfb::launch(const std::string& program, const std::vector<std::string>& arguments) {
    if (program.empty()) return;
    // The server writes the display number it serves to this pipe once it accepts clients.
    ReadinessPipe ready;
    // Left to pick, Xvfb takes :0 in every network namespace (the abstract socket is per
    // namespace, /tmp/.X11-unix is not), so servers of tests side by side replaced each other's
    // socket file and clients reached the wrong server or none. The server takes a number under
    // a lock of ours that it holds as long as it runs (the suite's own server uses 20-99).
    constexpr int firstDisplay = 100, lastDisplay = 999;
    std::vector<std::string> locks, names;
    for (int n = firstDisplay; n <= lastDisplay; ++n) {
        locks.push_back("/tmp/orbilane-x-display-" + std::to_string(n) + ".lock");
        names.push_back(":" + std::to_string(n));
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        ready.handToChild(3);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, 2);
        std::size_t taken = locks.size();
        for (std::size_t i = 0; i < locks.size() && taken == locks.size(); ++i) {
            const int lock = open(locks[i].c_str(), O_CREAT | O_RDWR, 0666);  // kept across exec
            if (lock < 0) continue;
            if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
                taken = i;
            } else {
                close(lock);
            }
        }
        if (taken == locks.size()) _exit(1);
        std::vector<std::string> words = {program, names[taken], "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    pid_ = pid;
    auto display = ready.waitForLine(pid, program + " to write its display number");
    if (!display) {
        std::fprintf(stderr, "PrivateXvfb: %s\n", ready.failure().c_str());
        stop();
        return;
    }
    display_ = ":" + *display;
}

PrivateXvfb::~PrivateXvfb() { stop(); }

void PrivateXvfb::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool PrivateXvfb::useSmallerScreen(int width, int height) const { return showMode(width, height, true); }

int PrivateXvfb::xrandr(const std::vector<std::string>& arguments) const {
    if (!running()) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, 2);
        std::vector<char*> argv{const_cast<char*>("xrandr"), const_cast<char*>("-display"),
                                const_cast<char*>(display_.c_str())};
        for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp("xrandr", argv.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool PrivateXvfb::showMode(int width, int height, bool resizeScreen) const {
    if (!running()) return false;
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> output = {"--output", output_, "--mode", mode};
    if (resizeScreen) output.insert(output.end(), {"--fb", mode});
    const std::vector<std::vector<std::string>> steps = {
        {"--newmode", mode, "0", std::to_string(width), "0", "0", "0", std::to_string(height), "0", "0", "0"},
        {"--addmode", output_, mode},
        output,
    };
    for (const auto& step : steps) {
        const int status = xrandr(step);
        if (status == 127) return false;  // no xrandr
        // A mode made before is refused a second time; only showing it must succeed.
        if (status != 0 && &step == &steps.back()) return false;
    }
    return true;
}

std::vector<PrivateXvfb::Monitor> PrivateXvfb::monitors() const {
    std::vector<Monitor> out;
    Display* display = running() ? XOpenDisplay(display_.c_str()) : nullptr;
    if (!display) return out;
    int count = 0;
    XRRMonitorInfo* listed = XRRGetMonitors(display, DefaultRootWindow(display), False, &count);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(display, listed[i].name);
        out.push_back({name ? name : "", listed[i].x, listed[i].y, listed[i].width, listed[i].height, {}});
        if (name) XFree(name);
        for (int o = 0; resources && o < listed[i].noutput; ++o) {
            XRROutputInfo* info = XRRGetOutputInfo(display, resources, listed[i].outputs[o]);
            if (info) out.back().outputs.emplace_back(info->name, info->nameLen);
            if (info) XRRFreeOutputInfo(info);
        }
    }
    if (resources) XRRFreeScreenResources(resources);
    if (listed) XRRFreeMonitors(listed);
    XCloseDisplay(display);
    return out;
}

std::pair<int, int> PrivateXvfb::screenSize() const {
    Display* display = running() ? XOpenDisplay(display_.c_str()) : nullptr;
    if (!display) return {0, 0};
    std::pair<int, int> size{DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
    XCloseDisplay(display);
    return size;
}

namespace {

constexpr const char* xorgProgram = "/usr/lib/xorg/Xorg";
constexpr const char* dummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// Where the server's configuration and log go: a fresh directory of the test's own.
std::string xorgDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbilane-xorg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    std::ofstream conf(std::filesystem::path(pattern) / "xorg.conf");
    // No input devices of the machine; the dummy card with room for a screen of 4096 × 2048
    // (at 4 bytes a pixel).
    conf << "Section \"ServerFlags\"\n"
            "  Option \"AutoAddDevices\" \"false\"\n"
            "  Option \"AutoEnableDevices\" \"false\"\n"
            "  Option \"DontVTSwitch\" \"true\"\n"
            "EndSection\n"
            "Section \"Device\"\n  Identifier \"card\"\n  Driver \"dummy\"\n  VideoRam 65536\nEndSection\n"
            "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0 - 1000.0\n  VertRefresh 5.0 - 200.0\n"
            "EndSection\n"
            "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"card\"\n  Monitor \"monitor\"\n"
            "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual 4096 2048\n  EndSubSection\n"
            "EndSection\n";
    return conf ? pattern : std::string();
}

}  // namespace

bool PrivateXorgDummy::installed() { return access(xorgProgram, X_OK) == 0 && access(dummyDriver, R_OK) == 0; }

std::vector<std::string> PrivateXorgDummy::arguments(const std::string& directory) {
    return {"-config", directory + "/xorg.conf", "-configdir", directory, "-logfile", directory + "/xorg.log"};
}

PrivateXorgDummy::PrivateXorgDummy(int width, int height)
    : PrivateXorgDummy(installed() ? xorgDirectory() : std::string()) {
    // The driver starts at its largest mode; the screen is then made the size asked for.
    if (running() && !useSmallerScreen(width, height)) stop();
}

PrivateXorgDummy::PrivateXorgDummy(std::string directory)
    : PrivateXvfb(directory.empty() ? std::string() : std::string(xorgProgram), arguments(directory)),
      directory_(std::move(directory)) {
    output_ = "DUMMY0";
}

PrivateXorgDummy::~PrivateXorgDummy() {
    stop();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}


std::vector<std::pair<std::string, bool>> PrivateXorgDummy::outputs() const {
    std::vector<std::pair<std::string, bool>> out;
    Display* display = running() ? XOpenDisplay(this->display().c_str()) : nullptr;
    if (!display) return out;
    XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
    for (int i = 0; resources && i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) continue;
        out.emplace_back(std::string(info->name, info->nameLen), info->crtc != 0);
        XRRFreeOutputInfo(info);
    }
    if (resources) XRRFreeScreenResources(resources);
    XCloseDisplay(display);
    return out;
}

}  // namespace orbilane::testing
