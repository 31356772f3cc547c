#pragma once
// Runs a line-oriented test tool (orbilane-linkharness) as a child process: writes commands to
// its stdin, collects its stdout as JSON event lines and its stderr as text, and waits for a
// line matching a predicate. The destructor kills and reaps the child.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbilane::testing {

class HarnessProcess {
public:
    using Json = nlohmann::json;
    using Predicate = std::function<bool(const Json&)>;
    using Duration = std::chrono::milliseconds;
    static constexpr Duration defaultTimeout{15000};

    // Starts `program` with `args` (program name excluded); null when it cannot be started.
    // `label` prefixes this child's output in dumps.
    static std::unique_ptr<HarnessProcess> start(const std::string& program, const std::vector<std::string>& args,
                                                 std::string label = {});
    ~HarnessProcess();
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    // Writes one command line (a newline is added). False when the child no longer reads.
    bool command(std::string_view line);
    // Ends the child's input; the harness treats that as "quit".
    void closeInput();

    // The earliest line not yet returned by a wait that satisfies `predicate`, as soon as it
    // arrives; none after `timeout` or once the child closed its stdout without one. Each line
    // is returned by at most one wait.
    std::optional<Json> waitFor(const Predicate& predicate, Duration timeout = defaultTimeout);
    // As waitFor, for a line whose "event" is `event` and whose fields include `fields`.
    std::optional<Json> waitForEvent(std::string_view event, const Json& fields = Json::object(),
                                     Duration timeout = defaultTimeout);
    // Every line seen so far that matches, whether or not a wait returned it; never waits.
    std::vector<Json> linesMatching(const Predicate& predicate) const;
    std::vector<Json> eventsMatching(std::string_view event, const Json& fields = Json::object()) const;

    // Waits until stderr contains `text`.
    bool waitForStderr(std::string_view text, Duration timeout = defaultTimeout);
    std::string stderrText() const;
    // Stdout lines that were not one JSON object each.
    std::vector<std::string> malformedLines() const;

    // Waits for the child to end by itself; its exit status (or 128 + signal), or none after
    // `timeout` (the child is then left running for the destructor).
    std::optional<int> waitForExit(Duration timeout = defaultTimeout);

    // Every stdout line and the stderr text, labelled, for a failure message.
    std::string dump() const;

    pid_t pid() const { return pid_; }
    const std::string& label() const { return label_; }

    // True when `line` has every key of `fields` with an equal value.
    static bool hasFields(const Json& line, const Json& fields);

private:
    HarnessProcess(pid_t pid, int input, int output, int error, std::string label);
    void readStdout();
    void readStderr();
    void reap(int status);

    struct Line {
        Json json;
        bool consumed = false;
    };

    const pid_t pid_;
    int input_;
    const int output_;
    const int error_;
    const std::string label_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::vector<std::string> rawLines_;
    std::vector<std::string> malformed_;
    std::string stderr_;
    bool stdoutClosed_ = false;
    bool stderrClosed_ = false;
    std::optional<int> exitStatus_;

    std::thread stdoutReader_;
    std::thread stderrReader_;
};

}  // namespace orbilane::testing
