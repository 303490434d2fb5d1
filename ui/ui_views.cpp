// The view table: the screen drawn into the view area for each value of Ui.view.
#include "ui/ui.h"

namespace {

ui_view_fn const BUILTIN[VIEW_COUNT] = {
    view_discover, view_names, view_market, view_receive, view_send,
    view_dns,      view_ssl,   view_peers,  view_settings,
};
ui_view_fn views[VIEW_COUNT] = {};

}  // namespace

ui_view_fn ui_view_set(int view, ui_view_fn fn) {
    if (view < 0 || view >= VIEW_COUNT) return nullptr;
    ui_view_fn prev = views[view] ? views[view] : BUILTIN[view];
    views[view] = fn;
    return prev;
}

ui_view_fn ui_view_get(int view) {
    if (view < 0 || view >= VIEW_COUNT) view = VIEW_DISCOVER;
    return views[view] ? views[view] : BUILTIN[view];
}
