// The GTK side of the dialogs, built as a module of its own that the signing
// helper loads only when a session starts (see dialogs.cpp). Texts arrive
// already made valid UTF-8, as GTK takes nothing else.
#include <gtk/gtk.h>
#include <string.h>

#include "platform/dialogs/dialogs_module.h"

namespace kivo::dialogs::gtk {

namespace {

// Structured messages end here: G_LOG_WRITER_HANDLED tells GLib that the message has been dealt
// with, so it isn't passed on to another writer.
GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }
void discardLegacyLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
void discardPrint(const gchar*) {}

// Runs a dialog modally in front of other windows. The caller reads its
// widgets, then calls dismiss().
gint runInFront(GtkWidget* dialog) {
    // gtk_dialog_run blocks in a nested main loop and returns the response id. Closing the window
    // or pressing Escape ends it with an id other than GTK_RESPONSE_ACCEPT and leaves the dialog
    // alive, so callers test for accept alone and can still read its widgets.
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));
    return gtk_dialog_run(GTK_DIALOG(dialog));
}

// Destroys the dialog and lets its window disappear before the program goes on.
void dismiss(GtkWidget* dialog) {
    // The nested loop of gtk_dialog_run has ended by now, so the queued events must be run here or
    // the window could stay on screen while the program works. Child widgets must not be used
    // after this.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

// A double click or Enter on a row gives the same response as the accept button, so choose() reads
// the selection in one place for both.
void activateOnRow(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

}  // namespace

bool startInterface() {
    // The dialogs draw nothing with OpenGL, but GDK probes GLX for its visuals
    // on a display where no GTK program has recorded them yet, loading Mesa
    // and LLVM (about 50 MiB resident, and their start-up). Unless the
    // environment says otherwise, GL is off. Set before GDK reads it, while
    // no thread of ours reads the environment.
    g_setenv("GDK_GL", "disable", FALSE);
    // The sinks go in before gtk_init_check, so that messages from GTK's own start are dropped
    // too. Each covers a different route: structured logs, g_log handlers, g_print and g_printerr.
    g_log_set_writer_func(discardLog, nullptr, nullptr);
    g_log_set_default_handler(discardLegacyLog, nullptr);
    g_set_print_handler(discardPrint);
    g_set_printerr_handler(discardPrint);
    // Unlike gtk_init, which ends the process when the display can't be opened, this reports the
    // failure to the caller.
    return gtk_init_check(nullptr, nullptr) == TRUE;
}

bool confirm(const std::string& message, const std::string& details, const std::string& acceptTitle,
             const std::string& cancelTitle) {
    // The text parameter is a printf format, hence "%s": a message containing "100%" would
    // otherwise be parsed as a conversion. GTK_BUTTONS_NONE leaves room for the caller's own
    // titles.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                               message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), acceptTitle.c_str());
    GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), acceptTitle.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancelTitle.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_widget_grab_focus(accept);
    const bool accepted = runInFront(dialog) == GTK_RESPONSE_ACCEPT;
    dismiss(dialog);
    return accepted;
}

// Rows enter the list store in the order of rows and are never sorted, so a row's position in the
// view is also its index in the caller's vector.
std::optional<std::size_t> choose(const std::vector<ChoiceRow>& rows, const std::string& message,
                                  const std::string& acceptTitle) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), "Choose a Digital ID");
    gtk_window_set_default_size(GTK_WINDOW(dialog), 560, 320);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);

    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);

    GtkListStore* store = gtk_list_store_new(4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    for (const auto& row : rows) {
        GtkTreeIter iter;
        gtk_list_store_append(store, &iter);
        // The store copies the strings. The arguments are pairs of column number and value, and -1
        // ends them.
        gtk_list_store_set(store, &iter, 0, row.name.c_str(), 1, row.issuer.c_str(), 2,
                           row.expiry.c_str(), 3, row.token.c_str(), -1);
    }
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so dropping this one lets the store go away with the view.
    g_object_unref(store);
    const char* titles[] = {"Name", "Issued by", "Expires", "Token"};
    for (int column = 0; column < 4; ++column) {
        GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
        // The "text" attribute ties each view column to the store column of the same number, so
        // titles must keep the order used when the store is filled.
        gtk_tree_view_append_column(GTK_TREE_VIEW(view), gtk_tree_view_column_new_with_attributes(
                                                              titles[column], renderer, "text", column, nullptr));
    }
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
    // Browse mode keeps a row selected once there is one, so a click can't clear the choice.
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_BROWSE);
    // Preselecting the first row lets Enter accept at once. An empty list has no such path, and
    // accepting it returns nothing.
    if (!rows.empty()) {
        GtkTreePath* first = gtk_tree_path_new_first();
        gtk_tree_selection_select_path(selection, first);
        gtk_tree_view_set_cursor(GTK_TREE_VIEW(view), first, nullptr, FALSE);
        gtk_tree_path_free(first);
    }
    g_signal_connect(view, "row-activated", G_CALLBACK(activateOnRow), dialog);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);

    // Cancel comes first here, unlike in confirm(); the response ids, not the positions, decide
    // the result.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), acceptTitle.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_widget_show_all(area);
    gtk_widget_grab_focus(view);

    std::optional<std::size_t> chosen;
    if (runInFront(dialog) == GTK_RESPONSE_ACCEPT) {
        GtkTreeModel* model = nullptr;
        GtkTreeIter iter;
        if (gtk_tree_selection_get_selected(selection, &model, &iter)) {
            GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
            // The indices belong to the path and must be read before it is freed. In a flat list
            // there is one: the third row gives 2, which is returned if rows has at least three
            // entries.
            const gint* indices = gtk_tree_path_get_indices(path);
            if (indices && indices[0] >= 0 && static_cast<std::size_t>(indices[0]) < rows.size())
                chosen = static_cast<std::size_t>(indices[0]);
            gtk_tree_path_free(path);
        }
    }
    dismiss(dialog);
    return chosen;
}

std::optional<std::string> askPin(const std::string& tokenName, bool retry) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), "Unlock Signing Token");
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);

    // With retry set and a token named "Card A", the prompt reads: The PIN was not correct. Enter
    // the PIN of the signing token “Card A”.
    const std::string text = (retry ? std::string("The PIN was not correct. ") : std::string()) +
                             "Enter the PIN of the signing token \u201c" + tokenName + "\u201d.";
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    // The purpose is only a hint to input methods and on-screen keyboards; letters are still
    // accepted.
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
    // Enter in the field triggers the default response, which is set to Unlock below.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);

    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Unlock", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_widget_show_all(area);
    gtk_widget_grab_focus(entry);

    std::optional<std::string> pin;
    // The entry owns the returned text, so it is copied into pin before the field is overwritten.
    // Unlocking with an empty field gives an empty string, while cancelling gives no value.
    if (runInFront(dialog) == GTK_RESPONSE_ACCEPT) pin = gtk_entry_get_text(GTK_ENTRY(entry));
    // Overwrite the entry's copy before the widget goes away.
    const guint16 length = gtk_entry_get_text_length(GTK_ENTRY(entry));
    // This also runs after a cancel, when the field may hold typed characters. Six characters are
    // replaced by six spaces.
    if (length > 0) gtk_entry_set_text(GTK_ENTRY(entry), std::string(length, ' ').c_str());
    dismiss(dialog);
    return pin;
}

}  // namespace kivo::dialogs::gtk

// The loader finds this by name with dlsym, so it needs C linkage for an unmangled name and
// default visibility to be exported.
extern "C" __attribute__((visibility("default"))) const kivo::dialogs::module::Table* kivo_dialogs_module() {
    namespace gtk = kivo::dialogs::gtk;
    // Static, because the loader keeps the pointer after this returns. The initializers are
    // positional and must follow the field order of Table.
    static constexpr kivo::dialogs::module::Table table{kivo::dialogs::module::kVersion, gtk::startInterface,
                                                        gtk::confirm, gtk::choose, gtk::askPin};
    return &table;
}
