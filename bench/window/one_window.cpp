// The floor for the desktop program's idle cost, memory and start-up: GTK and WebKitGTK with one
// window, loading the program's own embedded bundle through the same app: scheme and page server.
// No bridge, tray, store or detection: the page runs as it does in a plain browser.
//
// For the benchmark's signed-in state (all three unset by default):
//   TOVELIN_FLOOR_PROXY       an HTTP proxy (http://127.0.0.1:<port>) that reaches the service's
//                             test host names, which resolve nowhere else; loopback goes direct.
//                             The page then calls the service itself, as in a browser, so the
//                             shell's policy header (which keeps the program's page on its
//                             bridge) is left out and the page's own policy applies
//   TOVELIN_FLOOR_CERT        a PEM certificate accepted for the hosts of TOVELIN_FLOOR_CERT_HOSTS
//                             (comma-separated), as the program accepts its test authority
//   TOVELIN_FLOOR_SCRIPT      a script file run once in the page when it has first loaded
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/app_config.h"
#include "platform/shell.h"

namespace {

bool g_page_calls_service = false;

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* config = static_cast<const tovelin::platform::ShellConfig*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "/";
  if (parsed != nullptr) g_uri_unref(parsed);
  tovelin::platform::ServedAsset asset = config->serve_asset(path);
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  for (const auto& [name, value] : asset.headers) {
    if (g_page_calls_service && name == "Content-Security-Policy") continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void use_proxy(WebKitWebsiteDataManager* manager, const char* proxy) {
  const char* direct[] = {"127.0.0.1", "localhost", "::1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, direct);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

bool accept_certificate(WebKitWebContext* context, const char* pem_file, const char* hosts) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem_file, &error);
  if (certificate == nullptr) {
    g_printerr("one_window: %s: %s\n", pem_file, error->message);
    g_error_free(error);
    return false;
  }
  gchar** names = g_strsplit(hosts != nullptr ? hosts : "", ",", -1);
  for (gchar** name = names; *name != nullptr; ++name) {
    if (**name != '\0') webkit_web_context_allow_tls_certificate_for_host(context, certificate, *name);
  }
  g_strfreev(names);
  g_object_unref(certificate);
  return true;
}

struct StartScript {
  std::string text;
  bool ran = false;
};

void run_script_once(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* script = static_cast<StartScript*>(data);
  if (event != WEBKIT_LOAD_FINISHED || script->ran) return;
  script->ran = true;
  webkit_web_view_evaluate_javascript(view, script->text.c_str(), static_cast<gssize>(script->text.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  static const tovelin::platform::ShellConfig config = tovelin::desktop::app_config();
  const std::string data = std::string(g_get_user_data_dir()) + "/tovelin-one-window";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/data").c_str(), "base-cache-directory",
      (data + "/cache").c_str(), nullptr);
  if (const char* proxy = g_getenv("TOVELIN_FLOOR_PROXY"); proxy != nullptr && *proxy != '\0') {
    use_proxy(manager, proxy);
    g_page_calls_service = true;
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (const char* pem = g_getenv("TOVELIN_FLOOR_CERT"); pem != nullptr && *pem != '\0') {
    if (!accept_certificate(context, pem, g_getenv("TOVELIN_FLOOR_CERT_HOSTS"))) return 1;
  }
  webkit_web_context_register_uri_scheme(context, "app", serve, const_cast<void*>(
                                                                    static_cast<const void*>(&config)),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  const auto& main = config.windows.front();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), main.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(main.width),
                              static_cast<int>(main.height));
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // It paints as the program does: without compositing where there is no graphics processor.
  if (!tovelin::platform::has_render_node()) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  static StartScript script;
  if (const char* path = g_getenv("TOVELIN_FLOOR_SCRIPT"); path != nullptr && *path != '\0') {
    gchar* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, &error)) {
      g_printerr("one_window: %s: %s\n", path, error->message);
      g_error_free(error);
      return 1;
    }
    script.text = text;
    g_free(text);
    g_signal_connect(view, "load-changed", G_CALLBACK(run_script_once), &script);
  }

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("app://localhost/" + main.page).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
