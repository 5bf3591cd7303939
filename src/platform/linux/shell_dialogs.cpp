// File dialogs, message dialogs, notifications and the opener of the GTK shell.
#include <libnotify/notify.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "core/log.h"
#include "platform/linux/shell_gtk.h"

namespace tovelin::platform::gtk {
namespace {

// Converts byte by byte; the cast to unsigned char is needed because toupper and tolower are
// undefined for negative values other than EOF.
std::string case_flipped(const std::string& text, bool upper) {
  std::string out = text;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Filters as the page gives them: [{name, extensions: [...]}]. Each extension matches in lower
// and in upper case, as files from other systems often carry "MP3" or "WAV".
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  // Filters come from the page, so wrong shapes are passed over: a list that is no array adds
  // nothing, and entries that are not objects or extensions that are not strings are skipped.
  if (!filters.is_array()) return;
  for (const Json& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", "").c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const Json& e : *exts) {
        if (!e.is_string()) continue;
        const std::string ext = e.get<std::string>();
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // "mp3" gives the patterns "*.mp3" and "*.MP3"; a mixed spelling such as "Mp3" matches
        // neither.
        for (bool upper : {false, true}) {
          const std::string pattern = "*." + case_flipped(ext, upper);
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Carries an open dialog's state from dialog_open to its response. It is allocated there and freed
// by on_open_response, so the response must arrive exactly once.
struct OpenRequest {
  GtkShell* shell;
  PageReplyPtr reply;
  bool multiple;
  bool directory;
};

// The same for a save, except that the answer goes to a callback, since the program itself can ask
// for a save as well as a page.
struct SaveRequest {
  GtkShell* shell;
  std::function<void(std::optional<std::string>)> done;
};

void forget_dialog(GtkShell* shell, GtkNativeDialog* dialog) {
  std::erase(shell->open_file_dialogs, dialog);
}

// Builds the page's answer for real and scripted picks alike. The selection is null when nothing
// was picked, an array when several were allowed, else the first path.
void answer_open(OpenRequest& request, const std::vector<std::string>& picked) {
  Json selection = nullptr;
  Json tokens = Json::array();
  Json paths = Json::array();
  for (const auto& path : picked) {
    // Each picked file is registered, so that the page can load it through the app scheme by its
    // token. Folders get no token, as the scheme serves single files.
    if (!request.directory) tokens.push_back(Json::array({path, request.shell->register_file(path)}));
    paths.push_back(path);
  }
  if (!paths.empty()) selection = request.multiple ? paths : paths[0];
  Json answer = Json::object();
  answer["selection"] = std::move(selection);
  answer["tokens"] = std::move(tokens);
  request.reply->resolve(std::move(answer));
}

// Takes over the request and the dialog's reference. A response other than accept leaves the list
// empty, which the page sees as a null selection.
void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
  // Taken off the list before the answer goes out, so cancel_file_dialogs does not answer this
  // dialog a second time.
  forget_dialog(request->shell, dialog);
  std::vector<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      picked.emplace_back(static_cast<char*>(it->data));
    }
    g_slist_free_full(files, g_free);
  }
  answer_open(*request, picked);
  g_object_unref(dialog);
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
  forget_dialog(request->shell, dialog);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) {
      path = name;
      g_free(name);
    }
  }
  // The dialog is released before the callback runs; the chosen path was already copied out of it.
  g_object_unref(dialog);
  request->done(std::move(path));
}

// The reply was put on the heap as a shared pointer for the signal's sake; taking it into a
// unique_ptr frees that holder once the page has its answer.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<PageReplyPtr> reply(static_cast<PageReplyPtr*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*reply)->resolve(nullptr);
}

// A missing or already closed window gives a null parent, and the dialog then opens without one.
GtkWindow* parent_of(Window* window) {
  return window != nullptr && window->window != nullptr ? GTK_WINDOW(window->window) : nullptr;
}

// Where a file dialog opens: the downloads folder for a save (unless its suggested path names a
// folder of its own), the home folder for an open. Left to itself the dialog offers the working
// directory, which for a program started from a terminal is often a source checkout.
std::string start_folder(bool save) {
  if (save) {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::error_code ec;
    if (downloads != nullptr && std::filesystem::is_directory(downloads, ec)) return downloads;
  }
  return g_get_home_dir();
}

std::vector<GtkWindow*> toplevels() {
  std::vector<GtkWindow*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* it = list; it != nullptr; it = it->next) out.push_back(GTK_WINDOW(it->data));
  g_list_free(list);
  return out;
}

// A file chooser that has no desktop portal to go through shows a GTK dialog of its own, made with
// it; that dialog sizes itself from the font and the size it was last closed at, which can be
// taller than a small screen. Its size is held within the work area of the screen it opens on.
GtkFileChooserNative* new_file_chooser(const std::string& title, GtkWindow* parent,
                                       GtkFileChooserAction action) {
  // GTK does not hand out the fallback dialog, so it is found by comparison: the toplevels are
  // listed before and after the chooser is made, and a file chooser dialog that is only in the
  // second list belongs to it.
  const std::vector<GtkWindow*> before = toplevels();
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* parent_window =
      parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  // The parent's monitor is preferred. A parent not yet realized has no GdkWindow, so the primary
  // monitor is taken, then the first one; with none the chooser stays unlimited.
  GdkMonitor* monitor = parent_window != nullptr
                            ? gdk_display_get_monitor_at_window(display, parent_window)
                            : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return native;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  for (GtkWindow* w : toplevels()) {
    const bool made_before = std::find(before.begin(), before.end(), w) != before.end();
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || made_before) continue;
    GdkGeometry hints{};
    hints.max_width = area.width;
    hints.max_height = area.height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MAX_SIZE);
  }
  return native;
}

}  // namespace

void GtkShell::dialog_open(Window& window, const Json& options, PageReplyPtr reply) {
  const bool directory = options.value("directory", false);
  const bool multiple = options.value("multiple", false);
  // A scripted answer replaces the dialog for one call: it is taken and cleared, then goes through
  // answer_open, so tokens are registered as for a real pick.
  if (test_open_answer) {
    OpenRequest request{this, std::move(reply), multiple, directory};
    auto picked = std::move(*test_open_answer);
    test_open_answer.reset();
    answer_open(request, picked);
    return;
  }
  std::string title = options.value("title", "");
  if (title.empty()) title = config_.product_name;
  GtkFileChooserNative* dialog = new_file_chooser(
      title, parent_of(&window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder(false).c_str());
  if (options.contains("filters")) add_filters(GTK_FILE_CHOOSER(dialog), options["filters"]);
  // Ownership passes to the response handler. The native dialog's own reference is kept by the
  // shell until that handler drops it.
  auto* request = new OpenRequest{this, std::move(reply), multiple, directory};
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), request);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Listed before it is shown, so cancel_file_dialogs can find it from the moment it is open.
  open_file_dialogs.push_back(GTK_NATIVE_DIALOG(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::dialog_save(Window* window, const Json& options,
                           std::function<void(std::optional<std::string>)> done) {
  if (test_save_answer) {
    std::optional<std::string> chosen = std::move(*test_save_answer);
    test_save_answer.reset();
    // A scripted folder stands for a save into it under the offered name: "/tmp/out" with the
    // default path "notes/a.txt" gives "/tmp/out/a.txt".
    if (chosen && std::filesystem::is_directory(*chosen)) {
      const std::string offered =
          std::filesystem::path(options.value("defaultPath", "")).filename().string();
      chosen = (std::filesystem::path(*chosen) / offered).string();
    }
    return done(std::move(chosen));
  }
  std::string title = options.value("title", "");
  if (title.empty()) title = config_.product_name;
  GtkFileChooserNative* dialog =
      new_file_chooser(title, parent_of(window), GTK_FILE_CHOOSER_ACTION_SAVE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::filesystem::path default_path = options.value("defaultPath", "");
  std::error_code ec;
  // A default path counts as naming a folder only if that folder exists. A bare "a.txt" has no
  // parent and opens in the downloads folder, or in the home folder when there is none.
  const bool named = default_path.has_parent_path() &&
                     std::filesystem::is_directory(default_path.parent_path(), ec);
  const std::string folder = named ? default_path.parent_path().string() : start_folder(true);
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (!default_path.empty()) {
    gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
  }
  if (options.contains("filters")) add_filters(chooser, options["filters"]);
  auto* request = new SaveRequest{this, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), request);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  open_file_dialogs.push_back(GTK_NATIVE_DIALOG(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::cancel_file_dialogs() {
  // Hiding a dialog ends it without an answer, so each is then answered as its cancel button
  // would answer it. The answer takes the dialog off the list and drops its reference.
  const std::vector<GtkNativeDialog*> open = open_file_dialogs;
  // Walks a copy, because each answer erases its dialog from open_file_dialogs. The search skips a
  // dialog that an earlier answer in this loop has already finished.
  for (GtkNativeDialog* dialog : open) {
    if (std::find(open_file_dialogs.begin(), open_file_dialogs.end(), dialog) ==
        open_file_dialogs.end()) {
      continue;
    }
    // The response handler drops the shell's reference, which may be the last; this extra one
    // keeps the dialog alive until the emission has returned.
    g_object_ref(dialog);
    gtk_native_dialog_hide(dialog);
    g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
    g_object_unref(dialog);
  }
  if (!open.empty()) log::info(kTarget, "file_dialogs_cancelled", {{"count", open.size()}});
}

// Lets the program ask for a save path. The options become the same JSON a page would send, and
// the request is listed in pending_saves_ before it is posted, so that either the dialog or
// exit_now can answer it.
void GtkShell::show_save_dialog(SaveDialogOptions options,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  Json args = Json::object();
  args["defaultPath"] = options.default_filename;
  Json filters = Json::array();
  for (const auto& f : options.filters) {
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  }
  args["filters"] = std::move(filters);
  auto pending = std::make_shared<PendingSave>();
  pending->done = std::move(done);
  bool ending = false;
  {
    // Once the program is ending no dialog opens: the answer is "cancelled" at once. Until then
    // the answer is owed, and the exit gives it if the dialog has not.
    std::lock_guard lock(exit_mutex_);
    ending = exiting_;
    if (!ending) pending_saves_.push_back(pending);
  }
  // Answered after the block above has released exit_mutex_, so the callback does not run under
  // the lock.
  if (ending) return pending->answer(std::nullopt);
  post_to_main([this, args = std::move(args), pending]() mutable {
    // The main window may be closed by now; find then gives null and the dialog opens without a
    // parent.
    dialog_save(find(kMainWindow), args, [this, pending](std::optional<std::string> p) {
      // The debt is struck off before the answer is given, so an exit that starts afterwards no
      // longer finds it in the list.
      forget_save(pending);
      if (p) {
        pending->answer(std::filesystem::path(*p));
      } else {
        pending->answer(std::nullopt);
      }
    });
  });
}

void GtkShell::dialog_message(Window& window, const Json& options, PageReplyPtr reply) {
  const std::string kind = options.value("kind", "info");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  const std::string message = options.value("message", "");
  // The message goes in as an argument of "%s", so a percent sign in the page's text is shown as
  // it is and not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(&window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                             message.c_str());
  const std::string title = options.value("title", config_.product_name);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Returns at once; the page's reply waits in the heap holder until the user closes the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new PageReplyPtr(std::move(reply)));
  gtk_widget_show(dialog);
}

void GtkShell::notification_send(const Json& options, PageReplyPtr reply) {
  const std::string title = options.value("title", "");
  const std::string body = options.value("body", "");
  // notify_ready_ is set once in GtkShell::init; without the library's set-up the page gets an
  // error and no notification is made.
  if (!notify_ready_) return reply->reject("notifications are not available");
  // An empty body is passed as null, which gives a notification with just its title.
  NotifyNotification* n =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    log::warn(kTarget, "notification_failed", {{"error", text}});
    return reply->reject("notification failed: " + text);
  }
  reply->resolve(nullptr);
}

namespace {
// Keeps the page's reply during the asynchronous launch. The reply is null when the shell opens a
// link on its own account, as for new-window requests.
struct LaunchRequest {
  PageReplyPtr reply;
};

// Ends the launch started by open_url and frees its request. A failure is logged in either case,
// but reported only if a page is waiting.
void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    log::warn(kTarget, "open_url_failed", {{"error", text}});
    if (request->reply) request->reply->reject("open url failed: " + text);
    return;
  }
  if (request->reply) request->reply->resolve(nullptr);
}
}  // namespace

// Does not check the opener's scope itself: a caller that passes on a page's address must ask
// allows_url first, as the policy handlers and the opener.openUrl operation do.
void GtkShell::open_url(const std::string& url, PageReplyPtr reply) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                          new LaunchRequest{std::move(reply)});
}

}  // namespace tovelin::platform::gtk
