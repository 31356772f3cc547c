#include "Platform/Log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace orbilane {

const char* toString(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "default";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "default";
}

namespace {

std::optional<LogLevel> levelFromText(std::string_view text) {
    if (text == "debug") return LogLevel::debug;
    if (text == "info") return LogLevel::info;
    if (text == "notice" || text == "default") return LogLevel::notice;
    if (text == "error") return LogLevel::error;
    if (text == "fault") return LogLevel::fault;
    return std::nullopt;
}

struct LogState {
    std::mutex mutex;
    std::string subsystem{Log::defaultSubsystem};
    Log::Sink sink;
    LogLevel minimum = LogLevel::info;

    LogState() {
        if (const char* env = std::getenv("ORBILANE_LOG_LEVEL")) {
            if (auto level = levelFromText(env)) minimum = *level;
        }
    }
};

// Never destroyed, like the loggers below: threads that outlive main (bus, network, background
// work) may still log while the process exits.
LogState& state() {
    static LogState* const instance = new LogState;
    return *instance;
}

void writeToStderr(const LogRecord& record) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line = fmt::format("{}.{:03}Z {}[{}] {}: {}\n", stamp, millis, record.subsystem, record.category,
                                   toString(record.level), record.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message) const {
    auto& s = state();
    Log::Sink sink;
    LogRecord record;
    {
        std::lock_guard lock(s.mutex);
        if (level < s.minimum) return;
        sink = s.sink;
        record = LogRecord{s.subsystem, category_, level, std::string(message)};
    }
    if (sink) {
        sink(record);
    } else {
        writeToStderr(record);
    }
}

#define ORBILANE_LOGGER(name)                 \
    const Logger& Logger::name() {            \
        static const Logger* const instance = \
            new Logger(#name);                \
        return *instance;                     \
    }
ORBILANE_LOGGER(general)
ORBILANE_LOGGER(network)
ORBILANE_LOGGER(device)
ORBILANE_LOGGER(config)
ORBILANE_LOGGER(services)
ORBILANE_LOGGER(filesystem)
ORBILANE_LOGGER(ui)
ORBILANE_LOGGER(sharing)
#undef ORBILANE_LOGGER

namespace Log {

void setSubsystem(std::string subsystem) {
    std::lock_guard lock(state().mutex);
    state().subsystem = subsystem.empty() ? std::string(defaultSubsystem) : std::move(subsystem);
}

std::string subsystem() {
    std::lock_guard lock(state().mutex);
    return state().subsystem;
}

Sink setSink(Sink sink) {
    std::lock_guard lock(state().mutex);
    std::swap(state().sink, sink);
    return sink;
}

void setMinimumLevel(LogLevel level) {
    std::lock_guard lock(state().mutex);
    state().minimum = level;
}

LogLevel minimumLevel() {
    std::lock_guard lock(state().mutex);
    return state().minimum;
}

}  // namespace Log

}  // namespace orbilane
