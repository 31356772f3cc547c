#include "Platform/UserDefaults.h"

#include "Platform/AtomicFile.h"
#include "Platform/BoundedJson.h"
#include "Platform/FileLock.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/SerialQueue.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace orbilane {

namespace {

// Equal and of the same kind: storing 1.0 over 1 is a change, while 1 read back from the
// file (parsed as unsigned) is the 1 that was stored.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && a == b;
    return a.type() == b.type() && a == b;
}

std::string serialize(const nlohmann::json& values) {
    // Invalid UTF-8 in a string is replaced rather than thrown on.
    return values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// What a settings file held when read.
struct StoredFile {
    enum class Kind { missing, readable, unreadable };
    Kind kind = Kind::missing;
    nlohmann::json values;  // readable: an object
    std::string problem;    // unreadable: why
};

StoredFile readStoredFile(const std::filesystem::path& file) {
    std::string text;
    if (const int error = AtomicFile::read(file, text, UserDefaults::maxFileSize); error != 0) {
        if (error == ENOENT) return {};
        return {StoredFile::Kind::unreadable, {}, AtomicFile::describeError(error)};
    }
    auto parsed = parseJson(text);
    if (!parsed) {
        return {StoredFile::Kind::unreadable, {},
                fmt::format("not JSON, or nested deeper than {} levels", kMaxJsonNestingDepth)};
    }
    if (!parsed->is_object()) return {StoredFile::Kind::unreadable, {}, "not a JSON object"};
    return {StoredFile::Kind::readable, std::move(*parsed), {}};
}

// Moves an unreadable file out of the way, keeping it for a person to look at.
void moveAside(const std::filesystem::path& file, const std::string& problem) {
    auto aside = file;
    aside += ".corrupt";
    if (std::rename(file.c_str(), aside.c_str()) == 0) {
        Logger::config().error("user defaults: {} cannot be read ({}); moved aside to {}", file.string(), problem,
                               aside.string());
    } else {
        Logger::config().error("user defaults: {} cannot be read ({}) and cannot be moved aside: {}", file.string(),
                               problem, std::strerror(errno));
    }
}

// Settings the next start would refuse to read are never written (logged): the file keeps what
// it held, and with it the host id and the pairings.
bool readableOnceWritten(const std::filesystem::path& file, const nlohmann::json& values, const std::string& text) {
    std::string refusal;
    if (text.size() > UserDefaults::maxFileSize) {
        refusal = fmt::format("{} bytes, more than the {} a start reads", text.size(), UserDefaults::maxFileSize);
    } else if (nestsDeeperThan(values, kMaxJsonNestingDepth)) {
        refusal = fmt::format("a value nests deeper than the {} levels a start reads", kMaxJsonNestingDepth);
    }
    if (refusal.empty()) return true;
    Logger::config().error("user defaults: not writing {}: {}; the file keeps what it held", file.string(), refusal);
    return false;
}

std::shared_ptr<UserDefaults> shared(const std::filesystem::path& file,
                                     const std::optional<UserDefaults::CrossProcess>& crossProcess = std::nullopt) {
    // One object per file in the process, so that every reader sees every writer's change and
    // observers hear of it. They share one writer thread; a store two programs change writes
    // at once, under its lock.
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> stores;
    static const std::shared_ptr<MainQueue> writer = std::make_shared<SerialQueue>("org.zentrovia.settings.writer");
    std::lock_guard lock(mutex);
    auto& store = stores[file];
    if (!store) {
        store = crossProcess ? std::make_shared<UserDefaults>(file, *crossProcess)
                             : std::make_shared<UserDefaults>(file, writer);
    }
    return store;
}

// The keys whose values differ between two objects, in key order.
std::vector<std::string> changedKeys(const nlohmann::json& before, const nlohmann::json& after) {
    std::set<std::string> names;
    for (const auto& [key, value] : before.items()) names.insert(key);
    for (const auto& [key, value] : after.items()) names.insert(key);
    std::vector<std::string> changed;
    for (const auto& name : names) {
        auto was = before.find(name);
        auto is = after.find(name);
        const bool hadIt = was != before.end();
        const bool hasIt = is != after.end();
        if (hadIt != hasIt || (hadIt && !sameValue(*was, *is))) changed.push_back(name);
    }
    return changed;
}

}  // namespace

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(std::filesystem::path file) : UserDefaults(std::move(file), nullptr) {}

UserDefaults::UserDefaults(std::filesystem::path file, std::shared_ptr<MainQueue> writeQueue)
    : file_(std::move(file)), writeQueue_(std::move(writeQueue)) {
    if (const auto removed = AtomicFile::removeStaleTemporaries(file_)) {
        Logger::config().notice("user defaults: removed {} temporary files of interrupted writes to {}", removed,
                                file_.string());
    }
    std::scoped_lock lock(fileMutex_, mutex_);
    loadLocked();
}

UserDefaults::UserDefaults(std::filesystem::path file, CrossProcess crossProcess)
    : file_(std::move(file)), crossProcess_(std::move(crossProcess)) {
    if (const auto removed = AtomicFile::removeStaleTemporaries(file_)) {
        Logger::config().notice("user defaults: removed {} temporary files of interrupted writes to {}", removed,
                                file_.string());
    }
    // What observers compare the next reload() with.
    values_ = readShared();
}

void UserDefaults::loadLocked() {
    auto stored = readStoredFile(file_);
    if (stored.kind == StoredFile::Kind::readable) {
        values_ = std::move(stored.values);
        stamp_ = AtomicFile::stamp(file_);
        return;
    }
    if (stored.kind == StoredFile::Kind::missing) return;

    moveAside(file_, stored.problem);
    const auto previous = previousFile();
    auto copy = readStoredFile(previous);
    if (copy.kind == StoredFile::Kind::readable) {
        Logger::config().error("user defaults: recovered {} from its previous copy {}", file_.string(),
                               previous.string());
        values_ = std::move(copy.values);
        // Whole again at once, so that a crash now does not leave the store without its file.
        persist(values_);
        return;
    }
    if (copy.kind == StoredFile::Kind::unreadable) moveAside(previous, copy.problem);
    Logger::config().error("user defaults: no readable copy of {} is left; starting with empty settings",
                           file_.string());
}

std::filesystem::path UserDefaults::previousFile() const {
    if (file_.empty()) return {};
    auto previous = file_;
    previous += ".previous";
    return previous;
}

UserDefaults::~UserDefaults() {
    lifetime_.reset();
    flush();
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    return shared(Paths::configDirectory() / "org.zentrovia.Orbilane.json");
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
    return shared(Paths::configDirectory() / (name + ".json"));
}

std::shared_ptr<UserDefaults> UserDefaults::sharedSuite(const std::string& name) {
    const auto dir = Paths::configDirectory();
    return shared(dir / (name + ".json"), CrossProcess{dir / (name + ".lock")});
}

UserDefaults::Json UserDefaults::readShared() const {
    auto stored = readStoredFile(file_);
    if (stored.kind == StoredFile::Kind::unreadable) {
        Logger::config().error("user defaults: {} cannot be read ({}); reading it as empty", file_.string(),
                               stored.problem);
    }
    return stored.kind == StoredFile::Kind::readable ? std::move(stored.values) : Json::object();
}

template <class F>
auto UserDefaults::withValue(std::string_view key, F&& use) const {
    if (crossProcess_) {
        const Json values = readShared();
        auto it = values.find(key);
        return use(it == values.end() ? nullptr : &*it);
    }
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return use(it == values_.end() ? nullptr : &*it);
}

std::optional<UserDefaults::Json> UserDefaults::object(std::string_view key) const {
    return withValue(key, [](const Json* value) -> std::optional<Json> {
        if (!value) return std::nullopt;
        return *value;
    });
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    return withValue(key, [](const Json* value) -> std::optional<std::string> {
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    });
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    return withValue(key, [](const Json* value) -> std::optional<std::int64_t> {
        if (!value) return std::nullopt;
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        if (value->is_number_integer()) return value->get<std::int64_t>();
        if (value->is_number_float()) {
            const double number = value->get<double>();
            // 2^63 is exact as a double; anything at or past it would not fit.
            constexpr double limit = 9223372036854775808.0;
            if (!std::isfinite(number) || number >= limit || number < -limit) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        return std::nullopt;
    });
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    return withValue(key, [](const Json* value) -> std::optional<bool> {
        if (!value) return std::nullopt;
        if (value->is_boolean()) return value->get<bool>();
        if (value->is_number_float()) return value->get<double>() != 0.0;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
        if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
        return std::nullopt;
    });
}

void UserDefaults::set(std::string_view key, Json value) {
    if (value.is_null() || value.is_discarded()) {
        remove(key);
        return;
    }
    modify([&](Json& values) { values[std::string(key)] = std::move(value); });
}

void UserDefaults::remove(std::string_view key) {
    modify([&](Json& values) { values.erase(std::string(key)); });
}

bool UserDefaults::modify(const std::function<void(Json& values)>& change) {
    std::vector<std::string> changed;
    bool stored = true;
    {
        // A store that writes elsewhere needs only its values here.
        std::unique_lock<std::mutex> file(fileMutex_, std::defer_lock);
        if (!writeQueue_) file.lock();
        std::lock_guard lock(mutex_);
        if (crossProcess_) {
            stored = modifyShared(change, changed);
        } else {
            Json values = values_;
            change(values);
            changed = changedKeys(values_, values);
            if (!changed.empty()) {
                values_ = std::move(values);
                stored = changedLocked();
            }
        }
    }
    if (!changed.empty()) notify(changed);
    return stored;
}

bool UserDefaults::modifyShared(const std::function<void(Json& values)>& change, std::vector<std::string>& changed) {
    const auto dir = file_.parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) Paths::ensureDirectory(dir, 0700);
    auto lock = FileLock::acquire(crossProcess_->lockFile, FileLock::Wait::yes, crossProcess_->owner);
    if (!lock) {
        Logger::config().error("user defaults: {} left unchanged: {}", file_.string(), lock.error().message);
        return false;
    }
    // Whatever the other program wrote since we last looked is the base of this change.
    auto stored = readStoredFile(file_);
    if (stored.kind == StoredFile::Kind::unreadable) moveAside(file_, stored.problem);
    Json current = stored.kind == StoredFile::Kind::readable ? std::move(stored.values) : Json::object();
    Json values = current;
    change(values);
    if (changedKeys(current, values).empty()) return true;
    const auto text = serialize(values);
    if (!readableOnceWritten(file_, values, text)) return false;
    if (const int error = AtomicFile::write(file_, text, 0600); error != 0) {
        Logger::config().error("user defaults: cannot write {}: {}", file_.string(), AtomicFile::describeError(error));
        return false;
    }
    // Observers hear of what changed since they last heard, other programs' changes included.
    changed = changedKeys(values_, values);
    values_ = std::move(values);
    return true;
}

bool UserDefaults::changedLocked() {
    if (file_.empty()) return true;
    if (!writeQueue_) return persist(values_);
    if (writePending_) return true;  // the write already queued takes this change too
    writePending_ = true;
    // A store not owned by a shared_ptr cannot be found from the queue: it writes on flush()
    // and when it goes.
    writeQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
    });
    return true;
}

void UserDefaults::flush() {
    if (file_.empty() || crossProcess_) return;
    std::lock_guard file(fileMutex_);
    Json values;
    {
        std::lock_guard lock(mutex_);
        if (!writePending_) return;
        writePending_ = false;
        values = values_;
    }
    persist(values);
}

bool UserDefaults::hasUnwrittenChanges() const {
    std::lock_guard lock(mutex_);
    return writePending_;
}

UserDefaults::Json UserDefaults::take(const std::vector<std::string>& keys) {
    Json taken = Json::object();
    const bool stored = modify([&](Json& values) {
        for (const auto& key : keys) {
            auto it = values.find(key);
            if (it == values.end()) continue;
            taken[key] = std::move(*it);
            values.erase(it);
        }
    });
    if (!stored && crossProcess_) return Json::object();
    return taken;
}

std::vector<std::string> UserDefaults::keys() const {
    const Json values = dictionaryRepresentation();
    std::vector<std::string> result;
    result.reserve(values.size());
    for (const auto& [key, value] : values.items()) result.push_back(key);
    return result;
}

UserDefaults::Json UserDefaults::dictionaryRepresentation() const {
    if (crossProcess_) return readShared();
    std::lock_guard lock(mutex_);
    return values_;
}

void UserDefaults::reload() {
    if (file_.empty()) return;
    // What this store still has to write goes first: the file then holds it too.
    flush();
    std::vector<std::string> changed;
    {
        std::scoped_lock lock(fileMutex_, mutex_);
        auto stored = readStoredFile(file_);
        if (stored.kind == StoredFile::Kind::unreadable) {
            Logger::config().error("user defaults: cannot reload {} ({}); keeping the settings in memory",
                                   file_.string(), stored.problem);
            return;
        }
        // A file another program removed holds nothing.
        Json fresh = stored.kind == StoredFile::Kind::readable ? std::move(stored.values) : Json::object();
        changed = changedKeys(values_, fresh);
        values_ = std::move(fresh);
        stamp_ = AtomicFile::stamp(file_);
    }
    if (!changed.empty()) notify(changed);
}

ObserverToken UserDefaults::observe(std::string key, Observer observer) {
    std::uint64_t id;
    {
        std::lock_guard lock(observersMutex_);
        id = nextObserverId_++;
        observers_.push_back(ObserverEntry{id, std::move(key), std::make_shared<Observer>(std::move(observer))});
    }
    return ObserverToken([guard = std::weak_ptr<int>(lifetime_), this, id] {
        if (guard.lock()) removeObserver(id);
    });
}

void UserDefaults::removeObserver(std::uint64_t id) {
    std::shared_ptr<Observer> dropped;  // destroyed after the lock is released
    std::lock_guard lock(observersMutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->id == id) {
            dropped = std::move(it->observer);
            observers_.erase(it);
            return;
        }
    }
}

void UserDefaults::notify(const std::vector<std::string>& keys) {
    std::vector<ObserverEntry> snapshot;
    {
        std::lock_guard lock(observersMutex_);
        snapshot = observers_;
    }
    for (const auto& key : keys) {
        for (const auto& entry : snapshot) {
            if (!entry.key.empty() && entry.key != key) continue;
            // An earlier observer may have removed this one.
            bool registered = false;
            {
                std::lock_guard lock(observersMutex_);
                for (const auto& current : observers_) {
                    if (current.id == entry.id) {
                        registered = true;
                        break;
                    }
                }
            }
            if (registered) (*entry.observer)(key);
        }
    }
}

bool UserDefaults::persist(const Json& values) {
    if (file_.empty()) return true;
    const auto dir = file_.parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) Paths::ensureDirectory(dir, 0700);

    const auto text = serialize(values);
    if (!readableOnceWritten(file_, values, text)) return false;

    // The file about to be replaced becomes the previous copy only when it is known readable:
    // as this store last left it, or read whole now.
    bool keepCurrent = false;
    if (const auto current = AtomicFile::stamp(file_)) {
        keepCurrent = stamp_ && *current == *stamp_;
        if (!keepCurrent) {
            auto stored = readStoredFile(file_);
            keepCurrent = stored.kind == StoredFile::Kind::readable;
            if (stored.kind == StoredFile::Kind::unreadable) moveAside(file_, stored.problem);
        }
    }
    const int error = keepCurrent ? AtomicFile::writeKeepingPrevious(file_, text, 0600, previousFile())
                                  : AtomicFile::write(file_, text, 0600);
    if (error != 0) {
        Logger::config().error("user defaults: cannot write {}: {}", file_.string(), AtomicFile::describeError(error));
        stamp_.reset();
        return false;
    }
    stamp_ = AtomicFile::stamp(file_);
    return true;
}

}  // namespace orbilane
