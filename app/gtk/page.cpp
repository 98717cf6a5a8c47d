// The page: the web view with the app's page, the custom scheme that serves it from the embedded
// resources under the content policy, the navigation guard and the command bridge. The view and
// its web context live only while the page is wanted (desktop/page_keeper.h); core events that
// come while there is none are dropped, and the page reads the core's state when it is made again.
#include <libsoup/soup.h>

#include <cstring>
#include <string>

#include "bridge_script.h"
#include "halvorn/build_settings.h"
#include "halvorn/log.h"
#include "main_thread.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string prefix = std::string(kAppOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

std::string json_text(const OrderedJson& value) {
  // Path texts are already valid UTF-8; replacing keeps a stray byte from losing the message.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- The page's files ----

void finish_with(WebKitURISchemeRequest* request, const Shell& s, guint status,
                 const char* content_type, std::string body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", s.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const Shell& s = *static_cast<Shell*>(data);
  if (!is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    finish_with(request, s, 404, "text/plain", "Not found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  gchar* unescaped = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
  std::string path = unescaped != nullptr ? unescaped : "";
  g_free(unescaped);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  auto body = s.ui->read(path);
  if (!body) {
    finish_with(request, s, 404, "text/plain", "Not found");
    return;
  }
  finish_with(request, s, 200, mime_type_for(path), std::move(body).value());
}

// ---- Navigation: nothing but the app's own page is ever shown ----

bool opens_outside(const char* uri) {
  return uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") ||
                            g_str_has_prefix(uri, "mailto:"));
}

void open_in_browser(const char* uri) {
  // The system's handler for web links; a failure leaves the app as it was.
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links the user follows and pages asked for in a new window go to the browser; script
  // redirects of the app's own view are simply refused.
  const bool user_link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if ((type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || user_link) && opens_outside(uri)) {
    open_in_browser(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// ---- Notifications asked for by the page's own Notification API ----

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // everything else keeps WebKit's default: denied
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  const Shell& s = *static_cast<Shell*>(data);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  s.handle.notify(title != nullptr ? title : "", body != nullptr ? body : "");
  return TRUE;
}

// ---- The command bridge ----

// A call waiting for its reply; the context is the message's own, which makes the reply value.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

void settle(const std::shared_ptr<PendingReply>& pending, const CommandReply& result) {
  if (!result.ok) {
    webkit_script_message_reply_return_error_message(pending->reply, result.error.c_str());
    return;
  }
  // The reply travels as JSON text; the page's bridge parses it.
  JSCValue* value = jsc_value_new_string(pending->context, json_text(result.value).c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, message);
  // Only the app's own page may use the bridge.
  if (s.view == nullptr || !is_app_uri(webkit_web_view_get_uri(s.view))) {
    settle(pending, CommandReply::failure("the command bridge is not available to this page"));
    return TRUE;
  }
  Json parsed;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    parsed = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
    settle(pending, CommandReply::failure("malformed bridge message"));
    return TRUE;
  }
  const std::string command = parsed["command"].get<std::string>();
  const Json args = parsed.contains("args") ? parsed["args"] : Json::object();
  Shell* shell = &s;
  s.router.dispatch(command, args, [pending, shell](CommandReply result) {
    // Replies from workers join events in one queue, so a command's events reach the page
    // before its reply does.
    post_to_main([pending, shell, result = std::move(result)] {
      settle(pending, result);
      // The real-time switch changes only through a command: the tray follows it here.
      tray_refresh_protection(*shell);
    });
  });
  return TRUE;
}

// ---- Core events ----

class PageEventSink : public EventSink {
 public:
  explicit PageEventSink(Shell& s) : shell_(s) {}
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::string script = "window.__HALVORN__&&window.__HALVORN__.__dispatch(" +
                         json_text(OrderedJson(name)) + "," + json_text(payload) + ");";
    Shell* s = &shell_;
    post_to_main([s, script = std::move(script)] {
      if (s->view == nullptr || !is_app_uri(webkit_web_view_get_uri(s->view))) return;
      webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

 private:
  Shell& shell_;
};

void on_view_close(WebKitWebView*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (s.automation) {
    // The test driver ends its session by closing the view: let the process go.
    s.handle.exit_allowed->store(true);
    desktop::request_exit(s.port, s.handle, 0);
    return;
  }
  desktop::on_close_requested(s.port, s.handle);
}

// The page's script has run by the end of the load: its listeners are in place.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->keeper.page_loaded();
}

#ifdef HALVORN_TEST_AUTOMATION
// The driver's session needs the view even while the window is hidden.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  s.keeper.page_wanted();
  return s.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "halvorn-antivirus");
  webkit_application_info_set_version(info, 0, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// A development build's local release host serves HTTPS with a certificate made on this machine;
// the page's update check trusts that one certificate, for the manifest's host alone. A release
// build names none and trusts the system's authorities only.
void trust_release_host_certificate(WebKitWebContext* context) {
  if (*build_settings::kUpdateCaFile == '\0') return;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(build_settings::kReleaseManifestUrl, G_URI_FLAGS_NONE, &error);
  GTlsCertificate* cert =
      uri != nullptr ? g_tls_certificate_new_from_file(build_settings::kUpdateCaFile, &error)
                     : nullptr;
  if (cert != nullptr && g_uri_get_host(uri) != nullptr) {
    webkit_web_context_allow_tls_certificate_for_host(context, cert, g_uri_get_host(uri));
  } else {
    log_err(std::string("[UPDATE] the release host's certificate cannot be used: ") +
            (error != nullptr ? error->message : "no host in the manifest address"));
  }
  if (cert != nullptr) g_object_unref(cert);
  if (uri != nullptr) g_uri_unref(uri);
  if (error != nullptr) g_error_free(error);
}

WebKitWebContext* make_context(Shell& s) {
  // The page's store (localStorage) must survive restarts: a persistent per-user folder.
  const std::string id = build_settings::kIdentifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One local document: no memory or disk cache of pages and resources to fill (measured a few
  // MB less over the three processes; memory-pressure settings and no page cache saved nothing).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  trust_release_host_certificate(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context, so the page gets the clipboard and notifications like an https page.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(kAppEntryUri);
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);

#ifdef HALVORN_TEST_AUTOMATION
  if (s.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &s);
  }
#endif
  return context;
}

WebKitUserContentManager* make_content_manager(Shell& s) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const gchar* allow[] = {"halvorn://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kBridgeRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, allow, nullptr);
  webkit_user_content_manager_add_script(manager, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(manager, "script-message-with-reply-received::halvorn",
                   G_CALLBACK(on_bridge_message), &s);
  // Registered in the bridge's own world only: see kBridgeWorldName.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kBridgeHandlerName, kBridgeWorldName);
  return manager;
}

}  // namespace

std::shared_ptr<EventSink> make_event_sink(Shell& s) {
  return std::make_shared<PageEventSink>(s);
}

void prepare_automation(Shell& s) {
  // The driver's session attaches to the web context as the app starts, so a test build under
  // automation keeps its context (and network process) for the whole run; views still come and go.
  if (s.automation) s.context = make_context(s);
}

void build_page(Shell& s) {
  if (s.context == nullptr) s.context = make_context(s);
  WebKitUserContentManager* content = make_content_manager(s);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A mostly static page: software rendering costs far less memory (about 75 MB less in the web
  // process than with acceleration) and avoids GPU driver trouble.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  s.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
  g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), &s);
  g_signal_connect(s.view, "show-notification", G_CALLBACK(on_show_notification), &s);
  g_signal_connect(s.view, "close", G_CALLBACK(on_view_close), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);

  // The inner size is fixed by the view.
  gtk_widget_set_size_request(GTK_WIDGET(s.view), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  gtk_widget_show(GTK_WIDGET(s.view));
  webkit_web_view_load_uri(s.view, kAppEntryUri);
}

void tear_down_page(Shell& s) {
  if (s.view != nullptr) {
    // Destroying the view closes its page; its web process ends with the last page.
    WebKitWebView* view = s.view;
    s.view = nullptr;
    gtk_widget_destroy(GTK_WIDGET(view));
  }
  // The context holds the network process: it goes too, unless a test driver is attached to it.
  if (s.context != nullptr && !s.automation) {
    g_object_unref(s.context);
    s.context = nullptr;
  }
}

}  // namespace halvorn::gtk
