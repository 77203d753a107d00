// A GTK module for tests (loaded with GTK_MODULES=<path of this library>):
// whenever a window is shown, it appends what the window says to the file
// named by KIVO_WINDOW_TEXT_LOG, so a test can read back the texts a user
// sees. One line per item, in widget order:
//   window: <title>
//   label: <text of a label, buttons' own labels included>
//   row: <the row's texts, separated by tabs>   (each row of a list)
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

namespace {

void collect(GtkWidget* widget, std::string& text);

void collectChild(GtkWidget* widget, gpointer text) { collect(widget, *static_cast<std::string*>(text)); }

void collectRows(GtkTreeView* view, std::string& text) {
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    if (!model) return;
    const gint columns = gtk_tree_model_get_n_columns(model);
    GtkTreeIter iter;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
         more = gtk_tree_model_iter_next(model, &iter)) {
        text += "row:";
        for (gint column = 0; column < columns; ++column) {
            if (gtk_tree_model_get_column_type(model, column) != G_TYPE_STRING) continue;
            gchar* value = nullptr;
            gtk_tree_model_get(model, &iter, column, &value, -1);
            text += column == 0 ? " " : "\t";
            text += value ? value : "";
            g_free(value);
        }
        text += "\n";
    }
}

void collect(GtkWidget* widget, std::string& text) {
    if (GTK_IS_LABEL(widget)) {
        text += "label: ";
        text += gtk_label_get_text(GTK_LABEL(widget));
        text += "\n";
    }
    if (GTK_IS_TREE_VIEW(widget)) collectRows(GTK_TREE_VIEW(widget), text);
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collectChild, &text);
}

gboolean onMap(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 1) return TRUE;
    GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(object)) return TRUE;
    const char* file = g_getenv("KIVO_WINDOW_TEXT_LOG");
    if (!file) return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(object));
    std::string text = std::string("window: ") + (title ? title : "") + "\n";
    collect(GTK_WIDGET(object), text);
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return TRUE;
    (void)!write(fd, text.data(), text.size());
    close(fd);
    return TRUE;  // stay connected
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    // The widget class makes its signals when it is first used; use it now.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onMap, nullptr, nullptr);
}
