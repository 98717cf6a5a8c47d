// Removable drives through udisks2 on the system bus: its object manager lists every block
// device's filesystem and tells each change, on the main loop. What a change means is decided
// by desktop::DriveTracker and the core; this file only copies udisks2's properties.
//
// udisks2 directly rather than GIO's volume monitor: the volume monitor learns the same from
// udisks2 through a session daemon of its own, which a desktop without it lacks, and tests would
// have to stand in for both.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/drive_tracker.h"
#include "halvorn/drives.h"
#include "halvorn/log.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

constexpr const char* kName = "org.freedesktop.UDisks2";
constexpr const char* kRoot = "/org/freedesktop/UDisks2";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kDrive = "org.freedesktop.UDisks2.Drive";

struct Monitor {
  std::shared_ptr<RemovableDrives> drives;
  std::unique_ptr<desktop::DriveTracker> tracker;
  GDBusObjectManager* manager = nullptr;
};

GVariant* property(GDBusObjectManager* manager, const char* path, const char* iface,
                   const char* name) {
  GDBusInterface* i = g_dbus_object_manager_get_interface(manager, path, iface);
  if (i == nullptr) return nullptr;
  GVariant* value = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(i), name);
  g_object_unref(i);
  return value;
}

bool flag(GDBusObjectManager* m, const char* path, const char* iface, const char* name) {
  GVariant* v = property(m, path, iface, name);
  const bool out = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) &&
                   g_variant_get_boolean(v) != FALSE;
  if (v != nullptr) g_variant_unref(v);
  return out;
}

std::string text(GDBusObjectManager* m, const char* path, const char* iface, const char* name) {
  GVariant* v = property(m, path, iface, name);
  std::string out;
  if (v != nullptr && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))) {
    out = g_variant_get_string(v, nullptr);
  }
  if (v != nullptr) g_variant_unref(v);
  return out;
}

std::vector<std::string> mount_points(GDBusObjectManager* m, const char* path) {
  std::vector<std::string> out;
  GVariant* v = property(m, path, kFilesystem, "MountPoints");
  if (v == nullptr) return out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("aay"))) {
    const gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; ++i) {
      GVariant* bytes = g_variant_get_child_value(v, i);
      gsize size = 0;
      const auto* data =
          static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, sizeof(char)));
      if (auto point = desktop::mount_point_text({data, size})) out.push_back(std::move(*point));
      g_variant_unref(bytes);
    }
  }
  g_variant_unref(v);
  return out;
}

// The object's filesystem as udisks2 has it now; nullopt when it has none.
std::optional<desktop::UdisksFilesystem> filesystem_of(GDBusObjectManager* m, GDBusObject* object) {
  const char* path = g_dbus_object_get_object_path(object);
  GDBusInterface* fs = g_dbus_object_get_interface(object, kFilesystem);
  if (fs == nullptr) return std::nullopt;
  g_object_unref(fs);
  desktop::UdisksFilesystem out;
  out.object_path = path;
  out.mount_points = mount_points(m, path);
  out.hint_ignore = flag(m, path, kBlock, "HintIgnore");
  out.hint_system = flag(m, path, kBlock, "HintSystem");
  out.label = text(m, path, kBlock, "IdLabel");
  const std::string drive = text(m, path, kBlock, "Drive");
  GDBusInterface* d =
      drive.empty() ? nullptr : g_dbus_object_manager_get_interface(m, drive.c_str(), kDrive);
  if (d != nullptr) {
    g_object_unref(d);
    desktop::UdisksDrive info;
    info.removable = flag(m, drive.c_str(), kDrive, "Removable");
    info.media_removable = flag(m, drive.c_str(), kDrive, "MediaRemovable");
    info.connection_bus = text(m, drive.c_str(), kDrive, "ConnectionBus");
    info.model = text(m, drive.c_str(), kDrive, "Model");
    out.drive = info;
  }
  return out;
}

void look_at(Monitor& mon, GDBusObject* object) {
  if (auto fs = filesystem_of(mon.manager, object)) {
    mon.tracker->update(*fs);
  } else {
    mon.tracker->removed(g_dbus_object_get_object_path(object));
  }
}

// While udisks2 comes and goes, the client adds or removes all its objects before it sets the
// new owner: those are no plugging in or out, and the owner's arrival settles them at once.
bool owned(GDBusObjectManager* manager) {
  gchar* owner = g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(manager));
  g_free(owner);
  return owner != nullptr;
}

void take_baseline(Monitor& mon) {
  std::vector<desktop::UdisksFilesystem> now;
  GList* objects = g_dbus_object_manager_get_objects(mon.manager);
  for (GList* o = objects; o != nullptr; o = o->next) {
    if (auto fs = filesystem_of(mon.manager, G_DBUS_OBJECT(o->data))) now.push_back(*fs);
  }
  g_list_free_full(objects, g_object_unref);
  mon.tracker->baseline(now);
}

void on_object_added(GDBusObjectManager* manager, GDBusObject* object, gpointer data) {
  if (owned(manager)) look_at(*static_cast<Monitor*>(data), object);
}

void on_object_removed(GDBusObjectManager* manager, GDBusObject* object, gpointer data) {
  if (owned(manager)) {
    static_cast<Monitor*>(data)->tracker->removed(g_dbus_object_get_object_path(object));
  }
}

void on_owner(GObject*, GParamSpec*, gpointer data) {
  auto* mon = static_cast<Monitor*>(data);
  if (owned(mon->manager)) take_baseline(*mon);
}

void on_interface_changed(GDBusObjectManager*, GDBusObject* object, GDBusInterface*,
                          gpointer data) {
  look_at(*static_cast<Monitor*>(data), object);
}

void on_properties_changed(GDBusObjectManagerClient*, GDBusObjectProxy* object, GDBusProxy*,
                           GVariant*, GStrv, gpointer data) {
  look_at(*static_cast<Monitor*>(data), G_DBUS_OBJECT(object));
}

void on_manager(GObject*, GAsyncResult* result, gpointer data) {
  auto* mon = static_cast<Monitor*>(data);
  GError* error = nullptr;
  mon->manager = g_dbus_object_manager_client_new_for_bus_finish(result, &error);
  if (mon->manager == nullptr) {
    log_err(std::string("[DRIVES] removable drives are not watched: ") +
            (error != nullptr ? error->message : "no object manager"));
    g_clear_error(&error);
    return;
  }
  take_baseline(*mon);
  g_signal_connect(mon->manager, "notify::name-owner", G_CALLBACK(on_owner), mon);
  g_signal_connect(mon->manager, "object-added", G_CALLBACK(on_object_added), mon);
  g_signal_connect(mon->manager, "object-removed", G_CALLBACK(on_object_removed), mon);
  g_signal_connect(mon->manager, "interface-added", G_CALLBACK(on_interface_changed), mon);
  g_signal_connect(mon->manager, "interface-removed", G_CALLBACK(on_interface_changed), mon);
  g_signal_connect(mon->manager, "interface-proxy-properties-changed",
                   G_CALLBACK(on_properties_changed), mon);
  log_out("[DRIVES] watching removable drives");
}

}  // namespace

void start_drive_monitor(Shell& s) {
  // Lives as long as the process, like the shell.
  auto* mon = new Monitor();
  mon->drives = make_removable_drives(s.handle);
  mon->tracker = std::make_unique<desktop::DriveTracker>(mon->drives);
  g_dbus_object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM,
                                           G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, kName, kRoot,
                                           nullptr, nullptr, nullptr, nullptr, on_manager, mon);
}

}  // namespace halvorn::gtk
