// The window module: GTK 3 with a WebKitGTK 4.1 web view on the loopback server's page.
// Built as a loadable module and carried inside the executable (see window_abi.h). Everything
// here runs on the main thread inside gtk_main(); other threads reach it only through
// g_idle_add.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "platform/webkit/window_abi.h"

namespace {

struct WindowState {
    LumoraWindowOptions options;
    std::string probeScript;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool closed = false;
    bool probing = false;
    bool probeBusy = false;
};

// Set once the window exists; a close asked for earlier is remembered and done at once.
std::atomic<WindowState*> current{nullptr};
std::atomic<bool> closeAsked{false};

gboolean closeFromIdle(gpointer) {
    WindowState* st = current.load();
    if (st && !st->closed && st->window) gtk_widget_destroy(st->window);
    return G_SOURCE_REMOVE;
}

void onDestroy(GtkWidget*, gpointer data) {
    auto* st = static_cast<WindowState*>(data);
    st->closed = true;
    st->window = nullptr;
    st->view = nullptr;
    if (st->options.closed) st->options.closed(st->options.host);
    gtk_main_quit();
}

// Page navigations: the program's own pages stay, web links go to the system browser, the rest
// is refused. New-window requests (target=_blank, window.open) never open a second window.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* st = static_cast<WindowState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: WebKit's default
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (!uri) uri = "";
    switch (st->options.judgeNavigation(st->options.host, uri)) {
        case LUMORA_NAV_STAY:
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        case LUMORA_NAV_BROWSER:
            webkit_policy_decision_ignore(decision);
            st->options.openExternal(st->options.host, uri);
            return TRUE;
        default:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
}

// A crashed web process takes the page with it; load it again.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
}

void onProbeResult(GObject* source, GAsyncResult* result, gpointer data) {
    auto* st = static_cast<WindowState*>(data);
    st->probeBusy = false;
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (!value) {
        if (err) g_error_free(err);
        return;
    }
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (st->options.probeResult) st->options.probeResult(st->options.host, text);
        g_free(text);
    }
    g_object_unref(value);
}

gboolean probeTick(gpointer data) {
    auto* st = static_cast<WindowState*>(data);
    if (st->closed || !st->view) return G_SOURCE_REMOVE;
    if (st->probeBusy) return G_SOURCE_CONTINUE;
    st->probeBusy = true;
    webkit_web_view_call_async_javascript_function(st->view, st->probeScript.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, onProbeResult, st);
    return G_SOURCE_CONTINUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* st = static_cast<WindowState*>(data);
    if (event != WEBKIT_LOAD_FINISHED || st->probeScript.empty() || st->probing) return;
    st->probing = true;
    g_timeout_add(300, probeTick, st);
}

// The installed icon from the theme; otherwise the SVG the program carries.
void setDefaultIcon(const LumoraWindowOptions* options) {
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), options->appId)) {
        gtk_window_set_default_icon_name(options->appId);
        return;
    }
    if (!options->iconSVG || options->iconSVGSize == 0) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return;  // no SVG loader for gdk-pixbuf: the window keeps the generic icon
    bool ok = gdk_pixbuf_loader_write(loader, options->iconSVG, options->iconSVGSize, nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon) {
        // The sizes docks ask for; X drops a 256 px icon, which is larger than one request.
        GList* sizes = nullptr;
        for (int size : {128, 64, 48, 32})
            sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
        gtk_window_set_default_icon_list(sizes);
        g_list_free_full(sizes, g_object_unref);
    }
    g_object_unref(loader);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void lumora_window_close(void) {
    closeAsked = true;
    g_idle_add(closeFromIdle, nullptr);
}

extern "C" __attribute__((visibility("default"))) int lumora_window_run(const LumoraWindowOptions* options) {
    if (!options || options->abi != LUMORA_WINDOW_ABI) return 2;
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    // The window's class must match the desktop file's StartupWMClass. GTK's start-up sets it
    // to the capitalised program name (set at the start of main), so this comes after it.
    gdk_set_program_class(options->appId);
    setDefaultIcon(options);

    // Never freed: the process ends with _exit while GLib may still hold callbacks to it.
    auto* st = new WindowState{*options, options->probeScript ? options->probeScript : ""};

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(15, 16, 20); }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = window;
    gtk_window_set_title(GTK_WINDOW(window), options->title);
    gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
    GdkGeometry geometry{};
    geometry.min_width = options->minWidth;
    geometry.min_height = options->minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    // The page's local storage survives restarts in the web view's data folder.
    ::mkdir(options->webviewDir, 0700);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options->webviewDir, "base-cache-directory", options->cacheDir, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(context);
    st->view = view;

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GdkRGBA background{15.0 / 255.0, 16.0 / 255.0, 20.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), st);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), st);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), st);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), st);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    current = st;
    if (closeAsked) g_idle_add(closeFromIdle, nullptr);

    webkit_web_view_load_uri(view, options->url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
