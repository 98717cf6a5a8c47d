/*
 * Serves the UI files and icons compiled into the program as GLib resources. An accessor registers
 * the bundles and returns an EmbeddedFiles holding one resource and its path prefix; lookups then
 * join prefix, slash and name. A separate suffix table gives the MIME type for a file name.
 */
#include "embedded.h"

#include <cstring>
#include <mutex>

namespace halvorn::gtk {
namespace {

void register_resources() {
  // Both accessors come through here, so whichever runs first registers both bundles and later
  // calls, from any thread, do nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    halvorn_ui_register_resource();
    halvorn_icons_register_resource();
  });
}

}  // namespace

bool EmbeddedFiles::contains(std::string_view name) const {
  if (resource_ == nullptr) return false;
  const std::string path = prefix_ + "/" + std::string(name);
  // Asks for the entry's info only, so no file content is loaded; a failed lookup simply means
  // false.
  return g_resource_get_info(resource_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr,
                             nullptr, nullptr) != FALSE;
}

Result<std::string> EmbeddedFiles::read(std::string_view name) const {
  if (resource_ == nullptr) return make_error("no embedded files");
  const std::string path = prefix_ + "/" + std::string(name);
  GError* error = nullptr;
  GBytes* bytes =
      g_resource_lookup_data(resource_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return make_error("cannot read " + std::string(name) + ": " + why);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may return null data for an empty file, and a std::string must not be built from null.
  // The copy lets the GBytes be released before returning.
  std::string out(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

EmbeddedFiles embedded_ui() {
  register_resources();
  return EmbeddedFiles(halvorn_ui_get_resource(), kUiPrefix);
}

EmbeddedFiles embedded_icons() {
  register_resources();
  return EmbeddedFiles(halvorn_icons_get_resource(), kIconsPrefix);
}

const char* mime_type_for(std::string_view name) {
  static const struct {
    const char* ext;
    const char* mime;
  } kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".map", "application/json"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
  };
  for (const auto& t : kTypes) {
    const std::size_t n = std::strlen(t.ext);
    // The length test comes first because the subtraction would wrap for a name shorter than the
    // suffix. Matching is case-sensitive: "app.mjs" fails ".js", as its last three characters are
    // "mjs", then matches ".mjs".
    if (name.size() >= n && name.substr(name.size() - n) == t.ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace halvorn::gtk
