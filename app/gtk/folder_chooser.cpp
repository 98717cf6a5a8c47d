// The desktop's folder chooser for "Scan a folder…". GtkFileChooserNative hands the choice to the
// desktop portal where GTK uses one (inside a sandbox, or with GTK_USE_PORTAL=1), so the user
// meets the chooser of their own desktop; elsewhere it shows GTK's own dialog.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "halvorn/log.h"
#include "halvorn/scan.h"
#include "halvorn/text.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

constexpr const char* kDefaultTitle = "Choose a folder to scan";

struct PendingChoice {
  ReplyFn reply;
  GtkFileChooserNative* chooser = nullptr;
};

// The open chooser, if any: the page gets one at a time, as a user would.
PendingChoice* g_open = nullptr;

CommandReply answer_for(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return CommandReply::success(nullptr);
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return CommandReply::success(nullptr);
  gchar* path = g_file_get_path(file);
  CommandReply reply = CommandReply::success(nullptr);
  if (path == nullptr) {
    // A location of a remote or virtual file system has no local path the core could walk.
    gchar* uri = g_file_get_uri(file);
    reply = CommandReply::failure(std::string("The chosen folder is not on this computer: ") +
                                  (uri != nullptr ? uri : "?"));
    g_free(uri);
  } else if (!g_utf8_validate(path, -1, nullptr)) {
    // Every path crosses the bridge as text; a name that is not UTF-8 would arrive changed.
    gchar* shown = g_filename_display_name(path);
    reply = CommandReply::failure(std::string("The chosen folder's name cannot be passed on: ") +
                                  shown);
    g_free(shown);
  } else {
    // The core scans a folder only when the user chose it here.
    remember_chosen_folder(path);
    reply = CommandReply::success(std::string(path));
  }
  g_free(path);
  g_object_unref(file);
  return reply;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
  if (g_open == pending.get()) g_open = nullptr;
  CommandReply reply = answer_for(GTK_FILE_CHOOSER(dialog), response);
  gtk_native_dialog_destroy(dialog);
  g_object_unref(pending->chooser);
  pending->reply(std::move(reply));
}

}  // namespace

void register_folder_chooser(Shell& s) {
  Status added =
      s.router.add_platform("dialog.choose_folder", [&s](const Json& args, ReplyFn reply) {
        std::string title = kDefaultTitle;
        if (args.contains("title") && !args["title"].is_null()) {
          auto t = desktop::arg_string(args, "title", "dialog.choose_folder");
          if (!t) {
            reply(CommandReply::failure(t.error()));
            return;
          }
          if (!t->empty()) title = std::move(t).value();
        }
        if (g_open != nullptr) {
          reply(CommandReply::failure("A folder chooser is already open"));
          return;
        }
        auto pending = std::make_unique<PendingChoice>();
        pending->reply = std::move(reply);
        pending->chooser = gtk_file_chooser_native_new(
            title.c_str(), s.window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->chooser);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->chooser), TRUE);
        if (const char* home = g_get_home_dir(); home != nullptr) {
          gtk_file_chooser_set_current_folder(chooser, home);
        }
        // The signal's data owns the pending call from here on.
        PendingChoice* open = pending.release();
        g_open = open;
        g_signal_connect(open->chooser, "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
      });
  if (!added) log_err("platform command dialog.choose_folder is not granted: " + added.error());
}

}  // namespace halvorn::gtk
