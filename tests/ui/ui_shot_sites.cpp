// Scenes of Receive, Send, the DNS and SSL pages and their dialogs, on fakes of the engines
// (tests/ui/sites_fake.h). Named after VEXONET_OPEN tokens where one exists (send, dnsrec,
// sslsub).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "model/model.h"
#include "tests/ui/sites_fake.h"
#include "tests/ui/ui_shot.h"
#include "ui/sites.h"
#include "ui/ui.h"

namespace {

// Each scene runs frame by frame: on frame 0 it calls fresh to reset the shared globals, then adds
// its own model values, fake engine answers and view; later frames draw and may type or scroll.
// Ui, M and SF() outlive a scene, so fresh has to come before a scene's own settings. Most scenes
// end when take asks for the picture on frame 3. receive_copy instead works the real clipboard and
// ends with SHOT_DONE.
const char *ADDR = "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN";

// Appends at M.name_count, so call order is row order. The lease ends 200 * 86400 = 17280000
// seconds after M.now, so fresh calls this after model_init has been given the clock.
void name_row(const char *name, int state) {
    ModelName &m = M.names[M.name_count++];
    memset(&m, 0, sizeof m);
    snprintf(m.name, sizeof m.name, "%s", name);
    m.state = state;
    m.lease_expiry = M.now + 200 * 86400;
}

// The fakes go in before SF() is written, and model_init runs before the live values, which
// overwrite what it set up. A demo keeps the model as model_init leaves it.
void fresh(int demo) {
    Ui = UiState{};
    ui_frame_reset();
    sites_fake_install();
    SF().wallet.ready = 1;
    model_init(demo, (int64_t)time(nullptr));
    if (!demo) {
        M.tip = 2481907;
        M.synced = 1;
        M.sync_started = 1;
        M.balance = 734250000000;
        M.rate28 = 1000000;
        M.wallet_ready = 1;
        snprintf(M.address, sizeof M.address, "%s", ADDR);
        M.name_count = 0;
        name_row("shop", MS_OWNED);
        name_row("korbs-list", MS_OWNED);
    }
    SF().status.mesh_running = 1;
    snprintf(SF().status.status, sizeof SF().status.status, "running");
}

// Frame 3 is the picture, so a change made on frame 1 before drawing is drawn three times by then.
int take(tk_ctx *c, float w, float h, int frame) {
    ui_frame_draw(c, w, h);
    return frame >= 3 ? SHOT_TAKE : SHOT_CONTINUE;
}

template <int DEMO, int READY, int REFUSED>
int receive(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(DEMO);
        M.wallet_ready = READY;
        SF().wallet.ready = READY;
        SF().wallet.keychain_refused = REFUSED;
        if (!DEMO) SF().key_store = "file store /home/user/.vexonet/secrets (unencrypted, readable only by this user)";
        Ui.view = VIEW_RECEIVE;
    }
    return take(c, w, h, frame);
}
// The extra parentheses keep the commas between template arguments from splitting the macro's
// arguments; dns<1> has no comma and needs none.
UI_SHOT_SCENE("receive", (receive<1, 1, 0>));
UI_SHOT_SCENE("receive-live", (receive<0, 1, 0>));
UI_SHOT_SCENE("receive-nowallet", (receive<0, 0, 0>));
UI_SHOT_SCENE("receive-refused", (receive<0, 0, 1>));

// Send: a name payee with an amount; "poor" leaves the balance short.
template <int POOR, int BAD>
int send(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        if (POOR) M.balance = 150000000;
        SF().lookup_result = 1;
        memset(SF().owner, 0x42, 20);
        ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, BAD ? "shop.vexo" : "korbs-list");
        ui_text_set(Ui.amount, &Ui.amount_n, sizeof Ui.amount, "2.5");
        Ui.view = VIEW_SEND;
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("send", (send<0, 0>));
UI_SHOT_SCENE("send-poor", (send<1, 0>));
UI_SHOT_SCENE("send-invalid", (send<0, 1>));

// Fills the fake zone for the DNS and SSL scenes. The TLSA pins are chosen against the
// certificates in ssl: 0xab equals the pin of shop, 0xcd differs from the 0x99 of blog.shop, and
// api.shop gets no record.
void live_zone(int nearly_full) {
    sites_fake_rec("", "A", 3600, "203.0.113.10");
    sites_fake_rec("", "AAAA", 3600, "2001:db8::10");
    sites_fake_rec("www", "CNAME", 3600, "shop.vexo.");
    sites_fake_rec("", "MX", 3600, "10 mail.shop.vexo.");
    sites_fake_rec("_site", "TXT", 3600, "\"hand-made goods, shipped from the hills\"");
    sites_fake_rec("_443._tcp", "TLSA", 3600, ("3 1 1 " + sites_pin_hex(0xab)).c_str());
    sites_fake_rec("_443._tcp.blog", "TLSA", 3600, ("3 1 1 " + sites_pin_hex(0xcd)).c_str());
    sites_fake_rec("_25._tcp", "TLSA", 3600, ("3 1 1 " + sites_pin_hex(0x11)).c_str());
    // Size and queue are set by hand, not counted from the records above, so adding a record does
    // not move them.
    SF().bytes = nearly_full ? 7420 : 812;
    SF().status.queued = nearly_full ? 2 : 0;
    snprintf(SF().status.last_publish, sizeof SF().status.last_publish, "PUT shop www CNAME admitted (anchor 2481901)");
}

template <int DEMO>
int dns(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(DEMO);
        if (!DEMO) live_zone(1);
        Ui.view = VIEW_DNS;
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("dns-demo", dns<1>);
UI_SHOT_SCENE("dns-live", dns<0>);

std::string cert_dir() {
    // mkdtemp rewrites the X's in place, so this has to be a writable array; its result points
    // into it, and std::string copies that before the array goes.
    char tmpl[] = "/tmp/vexonet-shot-ssl-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// The file is left empty; the host's pin comes from SF().certs. Host blog.shop gives
// origin-blog.shop.vexo.crt.
void touch(const std::string &dir, const char *host) {
    std::string p = dir + "/origin-" + host + ".vexo.crt";
    FILE *f = fopen(p.c_str(), "w");
    if (f) fclose(f);
}

template <int LIST>
int ssl(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        SF().dir = cert_dir();
        if (LIST) {
            for (const char *host : {"shop", "blog.shop", "api.shop"}) touch(SF().dir, host);
            SF().certs["shop"] = sites_pin(0xab);
            SF().wild.insert("shop");
            SF().certs["blog.shop"] = sites_pin(0x99);
            SF().certs["api.shop"] = sites_pin(0x77);
            live_zone(0);
            // A pin for a host with no certificate file and no SF().certs entry: the orphan.
            sites_fake_rec("_443._tcp.old", "TLSA", 3600, ("3 1 1 " + sites_pin_hex(0x55)).c_str());
        }
        ui_ssl_dirty();
        Ui.view = VIEW_SSL;
    }
    // Set on frame 1, once the list has been drawn, with two more frames before the picture is
    // complete.
    if (frame == 1 && LIST == 2) Ui.ssl_sc.offset = 10000;  // the orphan pin at the end
    const int r = take(c, w, h, frame);
    // take has already drawn the last frame, so the files can go. They are unlinked first because
    // rmdir removes only an empty directory; in ssl-create unlink finds nothing and just fails.
    if (r == SHOT_TAKE) {
        for (const char *host : {"shop", "blog.shop", "api.shop"})
            unlink((SF().dir + "/origin-" + host + ".vexo.crt").c_str());
        rmdir(SF().dir.c_str());
    }
    return r;
}
UI_SHOT_SCENE("ssl-create", ssl<0>);
UI_SHOT_SCENE("ssl-list", ssl<1>);
UI_SHOT_SCENE("ssl-orphan", ssl<2>);

template <int EDIT>
int dnsrec(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        live_zone(0);
        Ui.view = VIEW_DNS;
        ui_dns_pick_name();
        if (EDIT)
            ui_open_dnsrec_edit(0, 2, "www", "3600", "shop.vexo", "www", 5);
        else
            ui_open_dnsrec_add(0);
    }
    if (frame == 1 && !EDIT) {
        ui_text_set(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host, "blog");
        ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, "203.0.113.7");
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("dnsrec", dnsrec<0>);
UI_SHOT_SCENE("dnsrec-edit", dnsrec<1>);

// The record dialog refusing: a host with the label and a CNAME holding an address.
int dnsrec_bad(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        ui_dns_pick_name();
        ui_open_dnsrec_edit(0, 2, "www.shop.vexo", "0", "203.0.113.7", "www", 5);
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("dnsrec-refused", dnsrec_bad);

int clear_zone(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        live_zone(0);
        Ui.view = VIEW_DNS;
        ui_dns_pick_name();
        ui_open_clear_zone(0);
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("clear-zone", clear_zone);

template <int BAD>
int sslsub(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        Ui.view = VIEW_SSL;
        ui_dns_pick_name();
        ui_open_sslsub(0);
    }
    // Shop_1 has a capital and an underscore, where blog is plain lower-case letters.
    if (frame == 1) ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain, BAD ? "Shop_1" : "blog");
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("sslsub", sslsub<0>);
UI_SHOT_SCENE("sslsub-refused", sslsub<1>);

int cert_delete(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        Ui.view = VIEW_SSL;
        ui_dns_pick_name();
        ui_open_cert_delete("blog.shop");
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("cert-delete", cert_delete);

}  // namespace

namespace {

// Clicks "copy address" through the input seam, says so, and waits until another program
// takes the clipboard over (xclip in the test), then ends.
int receive_copy(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        // Puts the real clipboard in place of the fake one, so it has to follow fresh, which
        // installs the fakes.
        SIO.clip_set = winkit_clipboard_set;
        SIO.clip_get = winkit_clipboard_get;
        Ui.view = VIEW_RECEIVE;
        tk_log_enable(c, 1);
    }
    ui_frame_draw(c, w, h);
    if (frame == 1) {
        // Finds the button in what was just drawn, so the scene does not depend on the layout.
        // With no match btn stays zero and the click lands at 0, 0.
        tk_rect btn{};
        for (int i = 0; i < tk_log_count(c); i++) {
            const tk_log_entry *e = tk_log_at(c, i);
            if (e->kind == TKL_BUTTON && strcmp(e->text, "copy address") == 0) btn = e->r;
        }
        tk_log_enable(c, 0);
        winkit_event ev{};
        ev.type = WINKIT_EV_MOUSE_MOVE;
        // Logged rectangles are in logical units and events in pixels: a button at x 100, 40 wide,
        // at scale 2 is pressed at (100 + 20) * 2 = 240.
        ev.mouse_x = (btn.x + btn.w / 2) * tk_scale(c);
        ev.mouse_y = (btn.y + btn.h / 2) * tk_scale(c);
        tk_feed(c, &ev);
        ev.type = WINKIT_EV_MOUSE_DOWN;
        ev.button = WINKIT_MOUSE_LEFT;
        tk_feed(c, &ev);
    }
    // Events are fed after the draw, so frames 2 and 3 draw the button held and frame 4 is the
    // first to see the release.
    if (frame == 3) {
        winkit_event ev{};
        ev.type = WINKIT_EV_MOUSE_UP;
        ev.button = WINKIT_MOUSE_LEFT;
        tk_feed(c, &ev);
    }
    if (frame == 6) {
        // The flush hands the line to a reading test at once; piped stdout is otherwise held back
        // in a buffer.
        printf("CLIP set %s\n", winkit_clipboard_get());
        fflush(stdout);
    }
    if (frame > 6) {
        const char *now = winkit_clipboard_get();
        // An empty clipboard does not end the wait, only text that differs from ADDR.
        if (strcmp(now, ADDR) != 0 && now[0]) {
            printf("CLIP got %s\n", now);
            fflush(stdout);
            return SHOT_DONE;
        }
        if (frame > 60 * 300) {  // a hang: xclip never took the clipboard over
            printf("CLIP timeout\n");
            return SHOT_DONE;
        }
    }
    return SHOT_CONTINUE;
}
UI_SHOT_SCENE("receive-copy", receive_copy);

}  // namespace
