// The file manager through org.freedesktop.FileManager1 over GIO's D-Bus, with GIO's default
// handler for the folder as the fallback.
#include <gio/gio.h>

#include "platform/filemanager.h"
#include "base/paths.h"

namespace lumora {

std::string fileUri(const std::string& absPath) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absPath) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one, in uppercase hex: ';' (0x3B) gives
            // hex[3] then hex[11], that is "%3B".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

// Used as the fallback launcher when the options give none. The GIO message is copied into the
// Error before the GError is freed. When GIO fails without setting an error, a fixed reason is
// used.
Error launchDefault(const std::string& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    Error out = Error::of(std::string("打开文件管理器失败：") + (err ? err->message : "未知原因"));
    if (err) g_error_free(err);
    return out;
}

class GioFileManager : public FileManager {
public:
    explicit GioFileManager(GioFileManagerOptions opts) : opts_(std::move(opts)) {
        // After this substitution, reveal and openFolder can call launchFolder without a null
        // check.
        if (!opts_.launchFolder) opts_.launchFolder = launchDefault;
    }

    Error reveal(const std::string& absPath) override {
        // Any D-Bus failure falls back to opening the parent folder. The item then appears in its
        // folder but is not selected.
        if (callFileManager("ShowItems", fileUri(absPath))) return {};
        return opts_.launchFolder(fileUri(parentDir(absPath)));
    }

    Error openFolder(const std::string& absPath) override {
        // Same chain as reveal: ShowFolders first, then the default handler for the folder itself.
        if (callFileManager("ShowFolders", fileUri(absPath))) return {};
        return opts_.launchFolder(fileUri(absPath));
    }

private:
    // One call with one URI and an empty startup id; false when there is no bus, no file
    // manager on it, or no answer within the time limit.
    bool callFileManager(const char* method, const std::string& uri) {
        GError* err = nullptr;
        GDBusConnection* bus = nullptr;
        if (opts_.busAddress.empty()) {
            // The session bus from g_bus_get_sync is GIO's shared connection. An explicit address
            // gets a private connection that this call alone owns.
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        } else {
            bus = g_dbus_connection_new_for_address_sync(
                opts_.busAddress.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
        }
        if (!bus) {
            if (err) g_error_free(err);
            return false;
        }
        // The "^as" format takes a NULL-terminated string array.
        const gchar* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, opts_.timeoutMs, nullptr, &err);
        // Any D-Bus error gives no reply and so false: no owner of the name, an unknown method or
        // the timeout.
        const bool ok = reply != nullptr;
        if (reply) g_variant_unref(reply);
        if (err) g_error_free(err);
        // Only the private connection is closed. The shared session bus just loses this call's
        // reference.
        if (!opts_.busAddress.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return ok;
    }

    GioFileManagerOptions opts_;
};

}  // namespace

std::shared_ptr<FileManager> makeGioFileManager(GioFileManagerOptions opts) {
    return std::make_shared<GioFileManager>(std::move(opts));
}

}  // namespace lumora
