#pragma once
// The user defaults: a flat map from key to JSON value. File-backed stores keep one JSON file
// and rewrite it atomically after every change (temporary file, fsync, rename); an in-memory
// store serves tests. A store given a write queue makes those rewrites there, after the
// change returned, one for all the changes made meanwhile: the program's own stores write so,
// and a change on the main thread costs no rewrite of the file there. Observers are told of
// changed keys on the changing thread, after the store's lock is released.

#include "Platform/AtomicFile.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
public:
    using Json = nlohmann::json;
    using Observer = std::function<void(const std::string& key)>;

    // Far above any real settings file (a few kilobytes; a hundred devices stay well under
    // 100 KiB), and small enough that reading one never threatens memory.
    static constexpr std::size_t maxFileSize = 4 * 1024 * 1024;

    // An in-memory store.
    UserDefaults();
    // A store kept in `file`; loads it when present, after removing the temporary files of
    // writes that were killed. A file that cannot be read (not a regular file, larger than
    // maxFileSize, not JSON, nested deeper than kMaxJsonNestingDepth, not an object) is moved
    // aside (".corrupt") and the store recovers from the previous copy every write keeps
    // (previousFile()); only when that is unreadable too (then moved aside as well) or missing
    // does the store start empty. Each step is logged.
    explicit UserDefaults(std::filesystem::path file);
    // The same, writing the file on `writeQueue` (none: at once, on the changing thread).
    // Such a store must be owned by a shared_ptr.
    UserDefaults(std::filesystem::path file, std::shared_ptr<MainQueue> writeQueue);
    // Writes what is still to be written.
    ~UserDefaults();

    // The main program's store: <config dir>/org.zentrovia.Orbilane.json. It writes on a
    // queue of its own; flush() before the process ends.
    static std::shared_ptr<UserDefaults> standard();
    // A named suite shared between programs: <config dir>/<suite>.json; as standard().
    static std::shared_ptr<UserDefaults> suite(const std::string& name);

    // Writes now, on this thread, what the write queue has not written yet.
    void flush();
    // Changes made and not yet in the file.
    bool hasUnwrittenChanges() const;

    std::optional<Json> object(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // Integers only (a stored floating number is truncated when in range).
    std::optional<std::int64_t> integer(std::string_view key) const;
    // Booleans, and numbers counted as true when not zero.
    std::optional<bool> boolean(std::string_view key) const;

    // Stores the value and tells observers when it differs from the stored one. A null value
    // removes the key. A write that fails is logged; the value in memory changes all the same.
    // The file the write replaces stays as previousFile() when it was readable; one that is
    // not is moved aside first.
    void set(std::string_view key, Json value);
    void remove(std::string_view key);

    std::vector<std::string> keys() const;
    Json dictionaryRepresentation() const;

    // Re-reads the file (another program may have written it) and tells observers of every
    // key whose value changed. A file that cannot be read leaves the store as it is (logged);
    // the next write moves it aside.
    void reload();

    // Called with the key after each change of that key. An empty key observes every key.
    [[nodiscard]] ObserverToken observe(std::string key, Observer observer);

    const std::filesystem::path& file() const { return file_; }
    // The copy of the file as it was before the last write: <file>.previous.
    std::filesystem::path previousFile() const;

private:
    struct ObserverEntry {
        std::uint64_t id;
        std::string key;
        std::shared_ptr<Observer> observer;
    };

    void notify(const std::vector<std::string>& keys);
    // After a change, with both locks held: writes at once, or has the write queue write.
    void changedLocked();
    // Writes `values`; with fileMutex_ held.
    bool persist(const Json& values);
    // Fills values_ from the file or, when it is unreadable, from the previous copy; with
    // both locks held.
    void loadLocked();
    void removeObserver(std::uint64_t id);

    std::filesystem::path file_;
    const std::shared_ptr<MainQueue> writeQueue_;
    // Taken before mutex_ wherever both are: serialises writes and reads of the file.
    mutable std::mutex fileMutex_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    bool writePending_ = false;  // a change is not in the file yet (with mutex_)
    // The file as this store last read or wrote it whole; another stamp means another writer
    // or damage, and the file is read before it may become the previous copy. With fileMutex_.
    std::optional<AtomicFile::Stamp> stamp_;
    std::mutex observersMutex_;
    std::vector<ObserverEntry> observers_;
    std::uint64_t nextObserverId_ = 1;
    // Tokens hold this weakly, so that one outliving the store does nothing.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace orbilane
