// The floor for the desktop program's idle cost, memory and start-up: GTK and WebKitGTK with one
// window, loading the program's own embedded bundle through the same app: scheme and page server.
// No bridge, tray, store or detection.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/app_config.h"

namespace {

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
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  static const tovelin::platform::ShellConfig config = tovelin::desktop::app_config();
  const std::string data = std::string(g_get_user_data_dir()) + "/tovelin-one-window";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/data").c_str(), "base-cache-directory",
      (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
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
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("app://localhost/" + main.page).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
