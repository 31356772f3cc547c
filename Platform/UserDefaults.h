#pragma once
// The user defaults: a flat map from key to JSON value. File-backed stores keep one JSON file
// and rewrite it atomically after every change (temporary file, fsync, rename); an in-memory
// store serves tests. A store given a write queue makes those rewrites there, after the
// change returned, one for all the changes made meanwhile: the program's own stores write so,
// and a change on the main thread costs no rewrite of the file there. Observers are told of
// changed keys on the changing thread, after the store's lock is released.
//
// A store shared by two programs (sharedSuite) keeps nothing in memory that it trusts: every
// read reads the file, and every change holds an exclusive flock on a lock file beside it while
// it re-reads the file, changes only its own keys and renames the new file in place, so that
// neither program undoes the other's changes. It writes at once and keeps no previous copy:
// what one program has removed must not come back from a copy.

#include "Platform/AtomicFile.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <sys/types.h>
#include <unistd.h>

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

    // How a store shared between programs is changed safely: the lock file that every change
    // holds, which must be a regular file of `owner` reached without a symlink.
    struct CrossProcess {
        std::filesystem::path lockFile;
        uid_t owner = ::geteuid();
    };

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
    // A store in `file` that other programs change too. A file that cannot be read reads as
    // empty (logged); the next change moves it aside (".corrupt") and starts afresh.
    UserDefaults(std::filesystem::path file, CrossProcess crossProcess);
    ~UserDefaults();

    // The main program's store: <config dir>/org.zentrovia.Orbilane.json. It writes on a
    // queue of its own; flush() before the process ends.
    static std::shared_ptr<UserDefaults> standard();
    // A named suite: <config dir>/<suite>.json; as standard().
    static std::shared_ptr<UserDefaults> suite(const std::string& name);
    // A suite that two programs change at once: <config dir>/<suite>.json, changed under the
    // lock <config dir>/<suite>.lock.
    static std::shared_ptr<UserDefaults> sharedSuite(const std::string& name);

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
    // removes the key. A write that fails is logged; the value in memory changes all the same
    // (in a shared store it does not: see modify). Settings that would make a file the next
    // start refuses (larger than maxFileSize, nested deeper than kMaxJsonNestingDepth) are not
    // written: the file keeps what it held (logged).
    // The file the write replaces stays as previousFile() when it was readable; one that is
    // not is moved aside first.
    void set(std::string_view key, Json value);
    void remove(std::string_view key);

    // Changes several keys in one step: `change` gets the values as they stand (in a shared
    // store, read from the file under its lock) and alters the keys it means to. Observers hear
    // of every key whose value changed. False when the change could not be stored (logged); a
    // shared store then keeps its file as it was, and a lock file that is a symlink or not ours
    // is such a failure.
    bool modify(const std::function<void(Json& values)>& change);
    // Reads and removes `keys` in one step; the object of those that were present. Empty when a
    // shared store could not be changed: nothing was taken then.
    Json take(const std::vector<std::string>& keys);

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
    // After a change, with the locks held: writes at once (false when that failed), or has the
    // write queue write.
    bool changedLocked();
    // Writes `values`; with fileMutex_ held (or before the store is shared).
    bool persist(const Json& values);
    // A shared store: the file as it stands (empty when missing or unreadable).
    Json readShared() const;
    bool modifyShared(const std::function<void(Json& values)>& change, std::vector<std::string>& changed);
    // The value under `key` in the values as they stand, or null.
    template <class F>
    auto withValue(std::string_view key, F&& use) const;
    // Fills values_ from the file or, when it is unreadable, from the previous copy.
    void loadLocked();
    void removeObserver(std::uint64_t id);

    std::filesystem::path file_;
    std::optional<CrossProcess> crossProcess_;
    const std::shared_ptr<MainQueue> writeQueue_;
    // Taken before mutex_ wherever both are: serialises writes and reads of the file.
    mutable std::mutex fileMutex_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    bool writePending_ = false;  // a change is not in the file yet (with mutex_)
    // The file as this store last read or wrote it whole; another stamp means another writer
    // or damage, and the file is read before it may become the previous copy.
    std::optional<AtomicFile::Stamp> stamp_;
    std::mutex observersMutex_;
    std::vector<ObserverEntry> observers_;
    std::uint64_t nextObserverId_ = 1;
    // Tokens hold this weakly, so that one outliving the store does nothing.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace orbilane
