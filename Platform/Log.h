#pragma once
// Process-wide logging with a subsystem and fixed categories, written to stderr (journald
// picks it up). Tests replace the sink to read what was logged.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace orbilane {

// `notice` is the unified log's "default" level.
enum class LogLevel { debug, info, notice, error, fault };

const char* toString(LogLevel level);

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

class Logger {
public:
    explicit Logger(std::string category) : category_(std::move(category)) {}

    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string_view message) const;

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::debug, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::info, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::notice, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::error, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::fault, fmt::format(format, std::forward<Args>(args)...));
    }

    // The program's categories, each made once on first use.
    static const Logger& general();
    static const Logger& network();
    static const Logger& device();
    static const Logger& config();
    static const Logger& services();
    static const Logger& filesystem();
    static const Logger& ui();
    static const Logger& sharing();

private:
    std::string category_;
};

namespace Log {

inline constexpr std::string_view defaultSubsystem = "org.zentrovia.Orbilane";

// Each program sets its own subsystem once at start; the main program keeps the default.
void setSubsystem(std::string subsystem);
std::string subsystem();

using Sink = std::function<void(const LogRecord&)>;
// Replaces where records go (stderr by default; an empty sink restores it). Returns the old sink.
Sink setSink(Sink sink);

// Records below this level are dropped. Defaults to info, or to ORBILANE_LOG_LEVEL
// ("debug", "info", "notice", "error", "fault") when set.
void setMinimumLevel(LogLevel level);
LogLevel minimumLevel();

}  // namespace Log

}  // namespace orbilane
