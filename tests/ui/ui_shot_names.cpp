// Scenes of My Names, the Name Market and the name and market dialogs, drawn through the
// whole window frame on the demo fixtures or on live-like rows filled here.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "model/model.h"
#include "tests/ui/ui_shot.h"
#include "ui/drawkit.h"
#include "ui/ui.h"

namespace {

constexpr int64_t NOW = 1780000000;  // a fixed clock: the pictures do not change from run to run
constexpr int64_t DAY = 86400;

// Gives the index of the first row with exactly this name, or 0 when there is none. Since 0 is
// also the first row's index, a misspelt name shows up only as the wrong row in the picture.
int row_of(const char *name) {
    for (int i = 0; i < M.name_count; i++)
        if (!strcmp(M.names[i].name, name)) return i;
    return 0;
}
// The same lookup over the market listings, with the same fallback to index 0 for an unknown name.
int listing_of(const char *name) {
    for (int i = 0; i < M.listing_count; i++)
        if (!strcmp(M.listings[i].name, name)) return i;
    return 0;
}

// Must run before row_of, listing_of or any change to Ui, because it refills the model and
// replaces the whole Ui state, including what an earlier scene left there.
void demo(int view) {
    model_init(1, NOW);
    Ui = UiState{};
    Ui.view = view;
    // Row 0 can be expanded, so "no row" needs a value that is not an index.
    Ui.expanded_row = -1;
}

// Appends a row reset to its defaults and returns a reference, so that the caller can fill in the
// fields only some states use, such as list_price or expiry. The index is not checked against the
// array, so a scene must stay within its size.
ModelName &add(const char *name, int state, int64_t lease, int pending = 0) {
    ModelName &r = M.names[M.name_count++];
    r = ModelName{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.state = state;
    r.lease_expiry = lease;
    r.pending = pending;
    r.value = 50000;
    return r;
}

// The counterpart of demo for scenes that bring their own rows. The values are written after
// model_init so that they are the ones that stand; rate_year comes to 239230 * 13 = 3109990.
void live(int view) {
    model_init(0, NOW);
    Ui = UiState{};
    Ui.view = view;
    Ui.expanded_row = -1;
    M.wallet_ready = 1;
    M.balance = 5400000000;
    M.tip = 2600;
    M.activation = 2500;
    M.rate28 = 239230;
    M.rate_year = 239230 * 13;
    M.mtp = NOW;  // known with the rate
    M.synced = 1;
    snprintf(M.address, sizeof M.address, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL");
}

// Shared end of most scenes here: they set up on frame 0 alone, then draw on every call. The
// picture is taken on frame 3, the fourth one drawn.
int run(tk_ctx *c, float w, float h, int frame) {
    ui_frame_draw(c, w, h);
    return frame >= 3 ? SHOT_TAKE : SHOT_CONTINUE;
}

int names_demo(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) demo(VIEW_NAMES);
    return run(c, w, h, frame);
}

int names_sel(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        demo(VIEW_NAMES);
        ui_sel_set(row_of("korbs-list"), 1);
        ui_sel_set(row_of("doge-p2p"), 1);
        Ui.expanded_row = row_of("doge-p2p");
    }
    return run(c, w, h, frame);
}

int names_listed(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        demo(VIEW_NAMES);
        Ui.expanded_row = row_of("wow");
    }
    return run(c, w, h, frame);
}

// Every state and every pending kind, with the 30-day boundary.
int names_live(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        live(VIEW_NAMES);
        add("alpha", MS_OWNED, NOW + 200 * DAY);
        // One second under the 30 days, where the next row has exactly 30, so the two fall on
        // either side of the boundary.
        add("beta-soon", MS_OWNED, NOW + 30 * DAY - 1);
        add("edge-30d", MS_OWNED, NOW + 30 * DAY);
        ModelName &l = add("listed", MS_LISTED, NOW + 300 * DAY);
        l.list_price = 4000000000;
        l.list_end = NOW + 5 * DAY;
        ModelName &r = add("reserved", MS_RESERVED, NOW + 200 * DAY);
        r.expiry = NOW + 4 * 3600;
        ModelName &o = add("offered", MS_OFFERED, NOW + 100 * DAY);
        o.offer_price = 12000000000;
        o.expiry = NOW + 7000;
        // The literal is split because a hex escape takes every hex digit that follows: joined up,
        // the "4" would become part of \xA6.
        snprintf(o.buyer_short, sizeof o.buyer_short, "Pk9wZa\xE2\x80\xA6" "4mQrT");
        static const char *const kinds[] = {"q-renew", "q-sell", "q-offer", "q-transfer", "q-release", "q-claim",
                                            "q-market"};
        // The position in kinds sets the pending code, k + 1: "q-renew" gets 1 and "q-market" gets
        // 7. Reordering the names would label the rows wrongly.
        for (int k = 0; k < 7; k++) add(kinds[k], MS_OWNED, NOW + 120 * DAY, k + 1);
        add("claiming", MS_CLAIMING, 0);
        Ui.expanded_row = 0;
    }
    return run(c, w, h, frame);
}

int names_capped(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        live(VIEW_NAMES);
        for (int i = 0; i < MODEL_MAX_NAMES; i++) {
            char n[32];
            snprintf(n, sizeof n, "name-%04d", i);
            // Leases run from 10 to 359 days and then repeat: row 349 gets 359 days, row 350 gets
            // 10 again.
            add(n, MS_OWNED, NOW + (10 + i % 350) * DAY);
        }
        M.names_capped = 1;
        Ui.names_sc.offset = 1e9f;  // the foot of the list, where the note is
    }
    return run(c, w, h, frame);
}

// The capped list scrolling one step a frame for 180 frames in the real loop; prints the
// frame rate it held.
int names_scroll(tk_ctx *c, float w, float h, int frame) {
    static std::chrono::steady_clock::time_point t0;
    if (frame == 0) {
        // Borrows the other scene's setup by passing frame 0, which also draws once. The offset
        // and the filter are changed afterwards because that setup leaves the list at its foot.
        names_capped(c, w, h, 0);
        Ui.names_sc.offset = 0;
        ui_text_set(Ui.names_filter, &Ui.names_filter_n, sizeof Ui.names_filter, "name-0");
    }
    // The first ten frames stay out of the measurement. From here to frame 190 the loop advances
    // 180 frames, hence the 180 in the rate: 3 seconds would print 60.0.
    if (frame == 10) t0 = std::chrono::steady_clock::now();
    Ui.names_sc.offset += 23;
    // Back to the top once past the content, so the list keeps moving however short the filter
    // makes it.
    if (Ui.names_sc.offset > Ui.names_sc.content_h) Ui.names_sc.offset = 0;
    ui_frame_draw(c, w, h);
    if (frame == 190) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fprintf(stderr, "names-scroll: %.1f frames per second\n", 180 / s);
        return SHOT_TAKE;
    }
    return SHOT_CONTINUE;
}

int names_empty(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) live(VIEW_NAMES);
    return run(c, w, h, frame);
}

// The sell dialog on the median time of a tip an hour behind the wall clock: a lease that
// ends 30 days and 2 hours after that time takes a 30-day listing, though by the wall clock
// it is an hour short.
int sell_at_tip(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        live(VIEW_NAMES);
        // Has to come after live, which sets mtp to NOW, and before add, whose lease is counted
        // from it. The lease ends at NOW - 3600 + 30 days + 7200, which is 30 days and one hour
        // after NOW.
        M.mtp = NOW - 3600;
        add("at-the-edge", MS_OWNED, M.mtp + 30 * DAY + 7200);
        ui_open_sell(0);
        ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "25");
    }
    return run(c, w, h, frame);
}

int market_demo(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) demo(VIEW_MARKET);
    return run(c, w, h, frame);
}

// Like add, for market listings: appends without a bounds check and returns the new entry for its
// flags to be set.
ModelListing &listing(const char *name, int64_t price, int64_t end) {
    ModelListing &l = M.listings[M.listing_count++];
    l = ModelListing{};
    snprintf(l.name, sizeof l.name, "%s", name);
    l.price = price;
    l.window_end = end;
    return l;
}

int market_views(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        live(VIEW_MARKET);
        // The reserved rows cover the four pairings of own or not with reserved_mine or
        // reserved_other; the remaining rows vary price, time left and pending.
        ModelListing &a = listing("reclaiming", 9000000000, NOW + 3 * DAY);
        a.own = 1, a.reserved_mine = 1, a.reserve_expiry = NOW + 5000;
        ModelListing &b = listing("yours-reserved", 8000000000, NOW + 3 * DAY);
        b.own = 1, b.reserved_other = 1, b.reserve_expiry = NOW + 5000;
        listing("yours-open", 7000000000, NOW + 4 * DAY).own = 1;
        listing("yours-subdust", 150000000, NOW + 2 * DAY).own = 1;
        ModelListing &d = listing("blocked", 6000000000, NOW + 3 * DAY);
        d.reserved_other = 1, d.reserve_expiry = NOW + 9000;
        ModelListing &e = listing("reserved-by-me", 5000000000, NOW + 3 * DAY);
        e.reserved_mine = 1, e.reserve_expiry = NOW + 9000;
        // This and the next listing end 26 and 24.5 hours from NOW, so past the full day one has
        // whole hours left and the other only minutes.
        listing("open-1d2h", 4000000000, NOW + DAY + 2 * 3600);
        listing("open-1d30m", 3000000000, NOW + DAY + 1800);
        listing("open-dust", 199999999, NOW + 3 * DAY);
        // The window ended ten seconds before NOW, yet the listing is still in the model.
        listing("open-closed", 2500000000, NOW - 10);
        listing("open-queued", 2200000000, NOW + 6 * DAY).pending = 7;
    }
    return run(c, w, h, frame);
}

int market_empty(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        demo(VIEW_MARKET);
        ui_text_set(Ui.market_search, &Ui.market_search_n, sizeof Ui.market_search, "zzz");
    }
    return run(c, w, h, frame);
}

// Dialog scenes: each token opens its dialog on the demo fixtures, rich or poor.
struct DlgScene {
    const char *token;
    void (*open)();
};
// Each entry yields two scenes, dlg-<token>-rich and dlg-<token>-poor, with no further
// registration. A token can have up to 30 characters before the 40-byte scene name is cut.
const DlgScene DLGS[] = {
    {"renew", [] { ui_open_renew(row_of("doge-p2p")); }},
    {"batch",
     [] {
         ui_sel_set(row_of("korbs-list"), 1);
         ui_sel_set(row_of("doge-p2p"), 1);
         ui_open_batch_renew(1);
     }},
    {"batch-transfer",
     [] {
         ui_sel_set(row_of("korbs-list"), 1);
         ui_sel_set(row_of("doge-p2p"), 1);
         ui_open_batch_transfer();
     }},
    {"sell",
     [] {
         ui_open_sell(row_of("korbs-list"));
         ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "25");
     }},
    {"release", [] { ui_open_release(row_of("korbs-list")); }},
    {"transfer", [] { ui_open_transfer(row_of("korbs-list")); }},
    {"claim", [] { ui_open_claim("much-wow", 365); }},
    {"claim-bad", [] { ui_open_claim("Much_Wow", 365); }},
    {"bid", [] { ui_open_reserve(listing_of("vexo")); }},
    {"reclaim", [] { ui_open_reserve(listing_of("wow")); }},
    {"settle",
     [] {
         // Marks the listing as reserved by this wallet before the settle dialog opens. The change
         // does not carry over to other dialog scenes, as each starts with demo.
         ModelListing &l = M.listings[listing_of("wagmi")];
         l.reserved_mine = 1;
         l.reserve_expiry = NOW + 5000;
         ui_open_settle(listing_of("wagmi"));
     }},
    {"blocked", [] { ui_open_blocked(listing_of("based")); }},
    {"payoffer", [] { ui_open_payoffer(0); }},
};
constexpr int NDLG = (int)(sizeof DLGS / sizeof DLGS[0]);

// A scene's draw pointer carries no user data, so the scene number is a template argument, giving
// each scene its own function. K / 2 picks the table entry and K % 2 the balance: K = 7 is entry
// 3, "sell", with the poor balance of 5000.
template <int K>
int dlg_scene(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        demo(VIEW_NAMES);
        // Set before the opener runs, so the dialog opens on this balance.
        M.balance = (K % 2) ? 5000 : 10000000000000;  // poor : rich
        DLGS[K / 2].open();
    }
    return run(c, w, h, frame);
}

// ui_shot_scene holds only a pointer to its name, so the built names need storage that lasts as
// long as the program.
char scene_names[NDLG * 2][40];

// Expands to one step per K, run in order by the comma fold; within a step the name is written
// before it is registered. The return value exists only so that the call can initialise a
// variable.
template <int... K>
int register_dialogs(std::integer_sequence<int, K...>) {
    ((snprintf(scene_names[K], sizeof scene_names[K], "dlg-%s-%s", DLGS[K / 2].token, K % 2 ? "poor" : "rich"),
      ui_shot_register({scene_names[K], dlg_scene<K>, nullptr})),
     ...);
    return 0;
}

}  // namespace

// Each line defines a static variable whose initialiser registers the scene at start-up. Its name
// is made from __LINE__, so two of these cannot share a line.
UI_SHOT_SCENE("names", names_demo);
UI_SHOT_SCENE("names-sel", names_sel);
UI_SHOT_SCENE("names-listed", names_listed);
UI_SHOT_SCENE("names-live", names_live);
UI_SHOT_SCENE("names-capped", names_capped);
UI_SHOT_SCENE("names-empty", names_empty);
UI_SHOT_SCENE("names-scroll", names_scroll);
UI_SHOT_SCENE("dlg-sell-at-tip", sell_at_tip);
UI_SHOT_SCENE("market", market_demo);
UI_SHOT_SCENE("market-views", market_views);
UI_SHOT_SCENE("market-empty", market_empty);
// Registers the dialog scenes at start-up in the same way, for K from 0 to NDLG * 2 - 1: 13 table
// entries give 26 scenes.
static const int dialogs_registered = register_dialogs(std::make_integer_sequence<int, NDLG * 2>{});
