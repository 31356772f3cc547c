#include "HarnessProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orbilane::testing {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::unique_ptr<HarnessProcess> HarnessProcess::start(const std::string& program,
                                                      const std::vector<std::string>& args, std::string label) {
    // A child that died must not kill the test through a write to its closed stdin.
    static const bool ignoreSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoreSigpipe;

    // Close-on-exec, so that children started later do not hold these ends open.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return nullptr;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return nullptr;
    }
    return std::unique_ptr<HarnessProcess>(new HarnessProcess(pid, in[1], out[0], err[0], std::move(label)));
}

HarnessProcess::HarnessProcess(pid_t pid, int input, int output, int error, std::string label)
    : pid_(pid), input_(input), output_(output), error_(error), label_(std::move(label)) {
    stdoutReader_ = std::thread([this] { readStdout(); });
    stderrReader_ = std::thread([this] { readStderr(); });
}

HarnessProcess::~HarnessProcess() {
    closeFd(input_);
    bool reaped;
    {
        std::lock_guard lock(mutex_);
        reaped = exitStatus_.has_value();
    }
    if (!reaped) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The child is gone, so both pipes report end of file.
    if (stdoutReader_.joinable()) stdoutReader_.join();
    if (stderrReader_.joinable()) stderrReader_.join();
    ::close(output_);
    ::close(error_);
}

bool HarnessProcess::command(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    while (written < text.size()) {
        if (input_ < 0) return false;
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void HarnessProcess::closeInput() { closeFd(input_); }

void HarnessProcess::readStdout() {
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            Json parsed = Json::parse(text, nullptr, false);
            std::lock_guard lock(mutex_);
            rawLines_.push_back(text);
            if (parsed.is_discarded() || !parsed.is_object()) {
                malformed_.push_back(std::move(text));
            } else {
                lines_.push_back({std::move(parsed), false});
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) malformed_.push_back(pending);  // a last line without newline
    stdoutClosed_ = true;
    changed_.notify_all();
}

void HarnessProcess::readStderr() {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(error_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    stderrClosed_ = true;
    changed_.notify_all();
}

bool HarnessProcess::hasFields(const Json& line, const Json& fields) {
    if (!line.is_object()) return false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        auto found = line.find(it.key());
        if (found == line.end() || *found != it.value()) return false;
    }
    return true;
}

std::optional<HarnessProcess::Json> HarnessProcess::waitFor(const Predicate& predicate, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        for (auto& line : lines_) {
            if (!line.consumed && predicate(line.json)) {
                line.consumed = true;
                return line.json;
            }
        }
        if (stdoutClosed_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            for (auto& line : lines_) {
                if (!line.consumed && predicate(line.json)) {
                    line.consumed = true;
                    return line.json;
                }
            }
            return std::nullopt;
        }
    }
}

std::optional<HarnessProcess::Json> HarnessProcess::waitForEvent(std::string_view event, const Json& fields,
                                                                 Duration timeout) {
    const std::string name(event);
    return waitFor([&](const Json& line) { return line.value("event", "") == name && hasFields(line, fields); },
                   timeout);
}

std::vector<HarnessProcess::Json> HarnessProcess::linesMatching(const Predicate& predicate) const {
    std::vector<Json> found;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (predicate(line.json)) found.push_back(line.json);
    }
    return found;
}

std::vector<HarnessProcess::Json> HarnessProcess::eventsMatching(std::string_view event, const Json& fields) const {
    const std::string name(event);
    return linesMatching([&](const Json& line) { return line.value("event", "") == name && hasFields(line, fields); });
}

bool HarnessProcess::waitForStderr(std::string_view text, Duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos || stderrClosed_; }) &&
           stderr_.find(text) != std::string::npos;
}

std::string HarnessProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::vector<std::string> HarnessProcess::malformedLines() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

std::optional<int> HarnessProcess::waitForExit(Duration timeout) {
    {
        std::unique_lock lock(mutex_);
        if (exitStatus_) return exitStatus_;
        // A child closes its stdout when it ends.
        if (!changed_.wait_for(lock, timeout, [&] { return stdoutClosed_; })) return std::nullopt;
    }
    int status = 0;
    pid_t result;
    while ((result = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (result != pid_) return std::nullopt;
    reap(status);
    std::lock_guard lock(mutex_);
    return exitStatus_;
}

void HarnessProcess::reap(int status) {
    std::lock_guard lock(mutex_);
    exitStatus_ = decodeStatus(status);
}

std::string HarnessProcess::dump() const {
    std::lock_guard lock(mutex_);
    std::string text = "---- " + label_ + " stdout\n";
    for (const auto& line : rawLines_) text += line + "\n";
    text += "---- " + label_ + " stderr\n" + stderr_;
    return text;
}

}  // namespace orbilane::testing
