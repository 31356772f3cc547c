#include "Platform/DBus/DBusValue.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace orbilane {

// ---- DBusUnixFd

DBusUnixFd DBusUnixFd::adopt(int fd) {
    DBusUnixFd result;
    if (fd < 0) return result;
    result.fd_ = std::shared_ptr<const int>(new int(fd), [](const int* owned) {
        ::close(*owned);
        delete owned;
    });
    return result;
}

DBusUnixFd DBusUnixFd::duplicate(int fd) { return adopt(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

bool operator==(const DBusUnixFd& a, const DBusUnixFd& b) {
    if (a.get() < 0 || b.get() < 0) return a.get() == b.get();
    struct stat first {};
    struct stat second {};
    if (fstat(a.get(), &first) != 0 || fstat(b.get(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// ---- DBusValue

namespace {

const std::vector<DBusValue>& noItems() {
    static const std::vector<DBusValue> empty;
    return empty;
}

}  // namespace

DBusValue DBusValue::array(std::string elementSignature, std::vector<DBusValue> items) {
    if (elementSignature.empty()) return DBusValue();
    for (const auto& item : items) {
        if (item.signature() != elementSignature) return DBusValue();
    }
    if (elementSignature == "y") {
        std::string bytes;
        bytes.reserve(items.size());
        for (const auto& item : items) bytes.push_back(static_cast<char>(*item.as<std::uint8_t>()));
        return byteArray(bytes);
    }
    return DBusValue('a', Storage(std::in_place_type<std::vector<DBusValue>>, std::move(items)),
                     "a" + elementSignature);
}

DBusValue DBusValue::dictionary(std::string keySignature, std::string valueSignature,
                                std::vector<std::pair<DBusValue, DBusValue>> entries) {
    // Keys are basic types: one code, not a container or variant.
    if (keySignature.size() != 1 || std::string_view("ybnqiuxtdsogh").find(keySignature[0]) == std::string_view::npos ||
        valueSignature.empty()) {
        return DBusValue();
    }
    const std::string entrySignature = "{" + keySignature + valueSignature + "}";
    std::vector<DBusValue> items;
    items.reserve(entries.size());
    for (auto& [key, value] : entries) {
        if (key.signature() != keySignature || value.signature() != valueSignature) return DBusValue();
        std::vector<DBusValue> pair;
        pair.reserve(2);
        pair.push_back(std::move(key));
        pair.push_back(std::move(value));
        items.push_back(DBusValue('e', Storage(std::in_place_type<std::vector<DBusValue>>, std::move(pair)),
                                  entrySignature));
    }
    return DBusValue('a', Storage(std::in_place_type<std::vector<DBusValue>>, std::move(items)), "a" + entrySignature);
}

DBusValue DBusValue::structure(std::vector<DBusValue> fields) {
    if (fields.empty()) return DBusValue();
    std::string signature = "(";
    for (const auto& field : fields) {
        if (!field.isValid()) return DBusValue();
        signature += field.signature();
    }
    signature += ")";
    return DBusValue('r', Storage(std::in_place_type<std::vector<DBusValue>>, std::move(fields)), signature);
}

DBusValue DBusValue::variant(DBusValue inner) {
    if (!inner.isValid()) return DBusValue();
    std::vector<DBusValue> items;
    items.push_back(std::move(inner));
    return DBusValue('v', Storage(std::in_place_type<std::vector<DBusValue>>, std::move(items)), "v");
}

DBusValue DBusValue::byteArray(std::string_view bytes) {
    return DBusValue('a', Storage(std::in_place_type<std::string>, std::string(bytes)), "ay");
}

std::string DBusValue::signature() const {
    if (type_ == 0) return {};
    if (!signature_.empty()) return signature_;
    return std::string(1, type_);
}

std::optional<std::int64_t> DBusValue::integer() const {
    switch (type_) {
        case 'y': return *as<std::uint8_t>();
        case 'n': return *as<std::int16_t>();
        case 'q': return *as<std::uint16_t>();
        case 'i': return *as<std::int32_t>();
        case 'u': return *as<std::uint32_t>();
        case 'x': return *as<std::int64_t>();
        case 't': {
            const auto value = *as<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(value);
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> DBusValue::bytes() const {
    if (type_ != 'a' || signature_ != "ay") return std::nullopt;
    return *as<std::string>();
}

const std::vector<DBusValue>& DBusValue::items() const {
    if (const auto* items = as<std::vector<DBusValue>>()) return *items;
    return noItems();
}

const DBusValue* DBusValue::inner() const { return type_ == 'v' ? &items().front() : nullptr; }

std::string DBusValue::describe() const {
    const auto list = [](const std::vector<DBusValue>& items, const char* separator) {
        std::string text;
        for (const auto& item : items) {
            if (!text.empty()) text += separator;
            text += item.describe();
        }
        return text;
    };
    switch (type_) {
        case 0: return "(invalid)";
        case 'b': return *as<bool>() ? "true" : "false";
        case 'y': return fmt::format("byte {}", *as<std::uint8_t>());
        case 'd': return fmt::format("{}", *as<double>());
        case 's': return fmt::format("\"{}\"", *as<std::string>());
        case 'o': return fmt::format("objectpath \"{}\"", *as<std::string>());
        case 'g': return fmt::format("signature \"{}\"", *as<std::string>());
        case 'h': return fmt::format("handle {}", as<DBusUnixFd>()->get());
        case 'v': return "<" + inner()->describe() + ">";
        case 'r': return "(" + list(items(), ", ") + ")";
        case 'e': return items()[0].describe() + ": " + items()[1].describe();
        case 'a': {
            if (auto raw = bytes()) {
                std::string text = "bytes 0x";
                for (unsigned char c : *raw) text += fmt::format("{:02x}", c);
                return text;
            }
            const std::string inside = list(items(), ", ");
            return isDictionary() ? "{" + inside + "}" : "[" + inside + "]";
        }
        default: return fmt::format("{} {}", type_, *integer());
    }
}

bool operator==(const DBusValue& a, const DBusValue& b) {
    return a.type_ == b.type_ && a.signature_ == b.signature_ && a.storage_ == b.storage_;
}

}  // namespace orbilane
