#include "Platform/DBus/DBusWire.h"

#include <cerrno>
#include <cstring>

namespace orbilane {

namespace {

template <class T>
int appendBasic(sd_bus_message* message, char type, const DBusValue& value) {
    const T raw = *value.get<T>();
    return sd_bus_message_append_basic(message, type, &raw);
}

int appendItems(sd_bus_message* message, char type, const std::string& contents, const std::vector<DBusValue>& items) {
    int r = sd_bus_message_open_container(message, type, contents.c_str());
    for (const auto& item : items) {
        if (r >= 0) r = appendDBusValue(message, item);
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

template <class T, class Make>
int readBasic(sd_bus_message* message, char type, DBusValue& out, Make make) {
    T raw{};
    const int r = sd_bus_message_read_basic(message, type, &raw);
    if (r > 0) out = make(raw);
    return r;
}

template <class T>
int readBasic(sd_bus_message* message, char type, DBusValue& out) {
    return readBasic<T>(message, type, out, [](T raw) { return DBusValue(raw); });
}

// The inside of a container signature: "(is)" -> "is", "{sv}" -> "sv".
std::string inside(const std::string& signature) { return signature.substr(1, signature.size() - 2); }

int readArray(sd_bus_message* message, const std::string& contents, DBusValue& out) {
    if (contents == "y") {
        const void* data = nullptr;
        std::size_t size = 0;
        const int r = sd_bus_message_read_array(message, 'y', &data, &size);
        if (r >= 0) out = DBusValue::byteArray(std::string_view(static_cast<const char*>(data), data ? size : 0));
        return r;
    }
    int r = sd_bus_message_enter_container(message, 'a', contents.c_str());
    if (r < 0) return r;
    if (contents.front() == '{') {
        const std::string entry = inside(contents);
        std::vector<std::pair<DBusValue, DBusValue>> entries;
        while ((r = sd_bus_message_enter_container(message, 'e', entry.c_str())) > 0) {
            DBusValue key;
            DBusValue value;
            if ((r = readDBusValue(message, key)) < 0 || (r = readDBusValue(message, value)) < 0) return r;
            if ((r = sd_bus_message_exit_container(message)) < 0) return r;
            entries.emplace_back(std::move(key), std::move(value));
        }
        if (r < 0) return r;
        out = DBusValue::dictionary(entry.substr(0, 1), entry.substr(1), std::move(entries));
    } else {
        std::vector<DBusValue> items;
        if ((r = readDBusValues(message, items)) < 0) return r;
        out = DBusValue::array(contents, std::move(items));
    }
    if (!out.isValid()) return -EBADMSG;
    return sd_bus_message_exit_container(message);
}

}  // namespace

int appendDBusValue(sd_bus_message* message, const DBusValue& value) {
    switch (value.type()) {
        case 'y': return appendBasic<std::uint8_t>(message, 'y', value);
        case 'b': {
            const int raw = *value.get<bool>() ? 1 : 0;
            return sd_bus_message_append_basic(message, 'b', &raw);
        }
        case 'n': return appendBasic<std::int16_t>(message, 'n', value);
        case 'q': return appendBasic<std::uint16_t>(message, 'q', value);
        case 'i': return appendBasic<std::int32_t>(message, 'i', value);
        case 'u': return appendBasic<std::uint32_t>(message, 'u', value);
        case 'x': return appendBasic<std::int64_t>(message, 'x', value);
        case 't': return appendBasic<std::uint64_t>(message, 't', value);
        case 'd': return appendBasic<double>(message, 'd', value);
        case 's':
        case 'o':
        case 'g': return sd_bus_message_append_basic(message, value.type(), value.get<std::string>()->c_str());
        case 'h': {
            const int fd = value.get<DBusUnixFd>()->get();
            return sd_bus_message_append_basic(message, 'h', &fd);
        }
        case 'a': {
            if (auto bytes = value.bytes()) return sd_bus_message_append_array(message, 'y', bytes->data(), bytes->size());
            return appendItems(message, 'a', value.signature().substr(1), value.items());
        }
        case 'e':
        case 'r': return appendItems(message, value.type(), inside(value.signature()), value.items());
        case 'v': return appendItems(message, 'v', value.inner()->signature(), value.items());
        default: return -EINVAL;
    }
}

int appendDBusValues(sd_bus_message* message, const std::vector<DBusValue>& values) {
    for (const auto& value : values) {
        if (const int r = appendDBusValue(message, value); r < 0) return r;
    }
    return 0;
}

int readDBusValue(sd_bus_message* message, DBusValue& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r <= 0) return r < 0 ? r : -ENXIO;
    switch (type) {
        case 'y': return readBasic<std::uint8_t>(message, type, out);
        case 'b': return readBasic<int>(message, type, out, [](int raw) { return DBusValue(raw != 0); });
        case 'n': return readBasic<std::int16_t>(message, type, out);
        case 'q': return readBasic<std::uint16_t>(message, type, out);
        case 'i': return readBasic<std::int32_t>(message, type, out);
        case 'u': return readBasic<std::uint32_t>(message, type, out);
        case 'x': return readBasic<std::int64_t>(message, type, out);
        case 't': return readBasic<std::uint64_t>(message, type, out);
        case 'd': return readBasic<double>(message, type, out);
        case 's': return readBasic<const char*>(message, type, out, [](const char* raw) { return DBusValue(raw); });
        case 'o':
            return readBasic<const char*>(message, type, out,
                                          [](const char* raw) { return DBusValue(DBusObjectPath{raw}); });
        case 'g':
            return readBasic<const char*>(message, type, out,
                                          [](const char* raw) { return DBusValue(DBusSignature{raw}); });
        case 'h':
            // The message owns its descriptor; the value keeps a duplicate.
            return readBasic<int>(message, type, out, [](int fd) { return DBusValue(DBusUnixFd::duplicate(fd)); });
        case 'a': return readArray(message, contents, out);
        case 'r': {
            if ((r = sd_bus_message_enter_container(message, 'r', contents)) < 0) return r;
            std::vector<DBusValue> fields;
            if ((r = readDBusValues(message, fields)) < 0) return r;
            out = DBusValue::structure(std::move(fields));
            return out.isValid() ? sd_bus_message_exit_container(message) : -EBADMSG;
        }
        case 'v': {
            if ((r = sd_bus_message_enter_container(message, 'v', contents)) < 0) return r;
            DBusValue inner;
            if ((r = readDBusValue(message, inner)) < 0) return r;
            out = DBusValue::variant(std::move(inner));
            return sd_bus_message_exit_container(message);
        }
        default: return -EBADMSG;
    }
}

int readDBusValues(sd_bus_message* message, std::vector<DBusValue>& out) {
    int r = 0;
    while ((r = sd_bus_message_at_end(message, 0)) == 0) {
        DBusValue value;
        if ((r = readDBusValue(message, value)) < 0) return r;
        out.push_back(std::move(value));
    }
    return r < 0 ? r : 0;
}

DBusError dbusErrorOf(const sd_bus_error* error) {
    DBusError result;
    result.name = error && error->name ? error->name : DBusError::failed;
    if (error && error->message) result.message = error->message;
    return result;
}

DBusError dbusErrorOfErrno(int negativeErrno) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set_errno(&error, -negativeErrno);
    DBusError result{error.name ? error.name : DBusError::failed, std::strerror(-negativeErrno)};
    sd_bus_error_free(&error);
    return result;
}

}  // namespace orbilane
