/*
 * Builds and sends the HTML page a browser gets when a name cannot be served. serve_error has
 * errpage_body fill a heap buffer, sends the HTTP head and the page over the TLS connection, then
 * drains what the browser still sends. errpage_body first escapes the texts it is given into
 * bounded local buffers, then appends the page piece by piece through a cursor that cuts at the
 * end of the buffer. Only constants are shared, so calls with separate buffers and connections do
 * not affect each other.
 */
#include "tls/errpage.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The titles also go unescaped into the HTTP status line, so each must stay a single line without
// control characters. Page texts are escaped later, so they are written here as plain text, not
// HTML.
const char *const ERR_404_TITLE = "No such name on the chain";
const char *const ERR_404_EXPL =
    "Nothing is published for this name. Either it was never registered, its lease has lapsed, "
    "or its owner has not added any DNS records yet.";
const char *const ERR_MISMATCH_TITLE = "Origin key does not match its published pin";
const char *const ERR_MISMATCH_EXPL =
    "The server answered, but the certificate it presented is not the one this name's owner "
    "published. Access was refused. This is the protection working as intended \xE2\x80\x94 "
    "either someone is impersonating this name, or its operator rotated keys without publishing "
    "a matching TLSA record. Compare the pinned key with the one the origin actually presented "
    "in the verdict below; its verify code names the precise reason.";
const char *const ERR_UNREACHABLE_TITLE = "Origin unreachable";
const char *const ERR_UNREACHABLE_EXPL =
    "This name is registered and its records resolved, but nothing answered at the published "
    "address. The site is probably offline, or its A record is out of date. The verdict below "
    "carries the exact connection error.";
const char *const ERR_TLS_TITLE = "TLS error talking to the origin";
const char *const ERR_TLS_EXPL =
    "The origin was reachable, but the TLS connection to it failed before its identity could be "
    "checked against the published pin. The verify code in the verdict below names the reason.";
const char *const ERR_CHAIN_TITLE = "Chain db damaged: this name cannot be checked";
const char *const ERR_CHAIN_EXPL =
    "This node's copy of the chain (its chain db) is damaged, so it cannot tell who owns this "
    "name or which records the owner published. Nothing was relayed. The name may well be "
    "registered: the VexoNet window's status bar says how to mend the chain db, and the name "
    "is checked again once the chain db is whole.";

namespace {

// Style, logo and fixed markup take most of this. The escaped texts and the pin add at most 3,415
// bytes, as each is first cut to its own buffer: title 2 × 159, host 2 × 511, explanation 1023,
// address 255, verdict 639 and pin 158.
constexpr size_t PAGE_CAP = 16384;

// Kept inline so that the page needs no second request, as the connection closes after it. The
// dark scheme only redefines the colour variables, so a new colour needs a value in both sets. The
// text holds percent signs (width:100%), so it must be passed as an argument, not as a format.
const char STYLE[] =
    "<style>"
    ":root{--bg:#f7f8f7;--tx:#12160f;--mu:#5c6659;--cd:#fff;--ln:#e2e6e0;--ac:#43a75e;"
    "--er:#c0342b;--cb:#f0f2ef}"
    "@media (prefers-color-scheme:dark){:root{--bg:#0f1210;--tx:#e8ece6;--mu:#98a394;"
    "--cd:#171b18;--ln:#252b26;--ac:#43a75e;--er:#ff7b6b;--cb:#1e231f}}"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:var(--bg);color:var(--tx);font:15px/1.55 -apple-system,BlinkMacSystemFont,"
    "'Segoe UI',system-ui,sans-serif;padding:24px}"
    ".card{width:100%;max-width:40rem;background:var(--cd);border:1px solid var(--ln);"
    "border-radius:14px;padding:30px 32px}"
    ".hd{display:flex;align-items:center;gap:12px;padding-bottom:16px;margin-bottom:20px;"
    "border-bottom:1px solid var(--ln)}"
    ".lg{width:44px;height:44px;flex:none}"
    ".bn{font-weight:700;font-size:17px}"
    ".bs{font-size:12px;color:var(--mu)}"
    ".code{display:inline-block;font-size:12px;font-weight:700;color:var(--er);"
    "border:1px solid var(--er);border-radius:999px;padding:2px 10px;letter-spacing:.04em}"
    ".req{margin:14px 0 4px}"
    ".nm{font-family:ui-monospace,Menlo,monospace;color:var(--tx)}"
    "h1{font-size:22px;margin:0 0 14px;line-height:1.3}"
    "p{color:var(--mu)}"
    ".sync{display:flex;align-items:center;gap:10px;background:var(--cb);border:1px solid var(--ln);"
    "border-radius:10px;padding:10px 12px;margin:12px 0;font-size:13px}"
    ".sync.behind{border-color:var(--er)}"
    ".pill{font-size:11px;font-weight:700;color:#fff;background:var(--ac);border-radius:999px;"
    "padding:2px 9px;letter-spacing:.04em}"
    ".sync.behind .pill{background:var(--er)}"
    ".nums{color:var(--mu)}.nums b{color:var(--tx)}"
    ".syncnote{font-size:13px}"
    "details{margin-top:18px}"
    "summary{font-size:13px;color:var(--mu);cursor:pointer;list-style:none}"
    "summary::-webkit-details-marker{display:none}"
    "summary::before{content:'\\25B8';color:var(--ac);display:inline-block;margin-right:6px;"
    "transition:transform .15s}"
    "details[open] summary::before{transform:rotate(90deg)}"
    "dl{margin:12px 0 0}"
    "dt{font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:var(--mu);margin-top:10px}"
    "dd{margin:4px 0 0;font:12.5px/1.5 ui-monospace,Menlo,monospace;background:var(--cb);"
    "border-radius:6px;padding:6px 8px;word-break:break-all}"
    ".ft{margin-top:22px;padding-top:12px;border-top:1px solid var(--ln);font-size:11.5px;"
    "color:var(--mu)}"
    "</style>";

// The fills and strokes refer to the gradients by id, so an id must be changed in both places. It
// is hidden from screen readers because the product name follows as text.
const char LOGO[] =
    "<svg class='lg' aria-hidden='true' viewBox='0 0 64 64' width='44' height='44'>"
    "<defs>"
    "<linearGradient id='vnG' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#5cc777'/>"
    "<stop offset='1' stop-color='#2f7d45'/></linearGradient>"
    "<linearGradient id='vnW' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#ffffff'/>"
    "<stop offset='1' stop-color='#e4f3e8'/></linearGradient>"
    "<linearGradient id='vnWp' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#ffffff' "
    "stop-opacity='.9'/><stop offset='1' stop-color='#ffffff' stop-opacity='.4'/></linearGradient>"
    "<radialGradient id='vnGu' cx='.3' cy='.25' r='.8'><stop offset='0' stop-color='#ffffff' "
    "stop-opacity='.35'/><stop offset='1' stop-color='#ffffff' stop-opacity='0'/></radialGradient>"
    "</defs>"
    "<rect x='2' y='2' width='60' height='60' rx='16' fill='url(#vnG)'/>"
    "<rect x='2' y='2' width='60' height='60' rx='16' fill='url(#vnGu)'/>"
    "<path d='M16 18 L32 48 L48 18' fill='none' stroke='url(#vnW)' stroke-width='7' "
    "stroke-linecap='round' stroke-linejoin='round'/>"
    "<path d='M22 18 L42 18' stroke='url(#vnWp)' stroke-width='3' stroke-linecap='round'/>"
    "</svg>";

// An append cursor over the caller's buffer. cap must be at least 1, and len stays at most cap -
// 1, so the text is terminated after each add.
struct page {
    char *buf;
    size_t cap, len;
    // The format check counts the hidden this as argument 1, hence 2 and 3.
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once the buffer is full, later pieces are dropped, so a page that is too long loses its
        // end and has no gap in the middle.
        if (len + 1 >= cap) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length the whole piece would have had. With cap 100 and len 90, a
        // 30-byte piece stores 9 bytes and a terminator; len becomes 120 and is then set back to
        // 99.
        len += (size_t)n;
        if (len > cap - 1) len = cap - 1;  // cut to what fits
    }
};

// A height with thousands separators; negatives show as 0.
void height(char out[32], int64_t v) {
    if (v < 0) v = 0;
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%" PRId64, v);
    int o = 0;
    for (int i = 0; i < n; i++) {
        // A comma goes in where the digits left are a multiple of three: 1234567 has 7 digits, so
        // commas come before i = 1 and i = 4, giving 1,234,567. The longest value has 19 digits
        // and 6 commas, which fits in 32 bytes.
        if (i > 0 && (n - i) % 3 == 0) out[o++] = ',';
        out[o++] = digits[i];
    }
    out[o] = 0;
}

}  // namespace

// Makes text fit for HTML content and quoted attributes and returns the length written: "a<b"
// becomes "a&lt;b", 6 bytes. A null text gives an empty string. What does not fit is cut, with the
// terminator still written.
size_t esc(char *out, size_t cap, const char *text) {
    if (!out || cap == 0) return 0;
    size_t o = 0;
    out[0] = 0;
    if (!text) return 0;
    // The bytes are read as unsigned so that those of UTF-8 sequences, 0x80 and above, pass
    // through. As signed values they would be below 0x21 and turn into spaces.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        char one[2] = {(char)*p, 0};
        const char *piece = one;
        switch (*p) {
            case '"': piece = "&quot;"; break;
            case '&': piece = "&amp;"; break;
            case '\'': piece = "&#39;"; break;
            case '<': piece = "&lt;"; break;
            case '>': piece = "&gt;"; break;
            default:
                // Control characters, including line breaks and tabs, become spaces.
                if (*p < 0x21 || *p == 0x7F) one[0] = ' ';
        }
        size_t pl = strlen(piece);
        // A piece goes in whole or not at all, so a cut never leaves half an entity such as "&am".
        // The 1 keeps room for the terminator.
        if (o + pl + 1 > cap) break;
        memcpy(out + o, piece, pl);
        o += pl;
    }
    out[o] = 0;
    return o;
}

// Returns the length without the terminator. d may be null, and the page then shows placeholders
// and no heights. Text from title, expl or d must go through esc before it is added, because page
// inserts it as it is.
size_t errpage_body(char *out, size_t cap, int status, const char *title, const char *expl,
                    const page_details *d) {
    if (!out || cap == 0) return 0;
    out[0] = 0;
    char host[512], addr[256], diag[640], ttl[160], ex[1024], pin[160];
    const char *h = d && d->host && d->host[0] ? d->host : "(none sent)";
    esc(host, sizeof host, h);
    esc(addr, sizeof addr, d ? d->addr : nullptr);
    esc(diag, sizeof diag, d ? d->diag : nullptr);
    esc(ttl, sizeof ttl, title);
    esc(ex, sizeof ex, expl);
    pin[0] = 0;
    if (d && d->data) {
        // 79 bytes make 158 hex digits, which with the terminator fit in pin's 160; longer data is
        // shown cut. Each snprintf writes two digits and a terminator that the next one
        // overwrites. A 32-byte digest shows as 64 digits.
        size_t n = d->len < 79 ? d->len : 79;
        for (size_t i = 0; i < n; i++) snprintf(pin + 2 * i, 3, "%02x", d->data[i]);
    }
    int64_t hn = d ? d->node : 0, nn = d ? d->net : 0;
    char hs[32], ns[32];
    height(hs, hn);
    height(ns, nn);

    page p{out, cap, 0};
    p.add("<!doctype html><html lang=en><meta charset=utf-8><meta name=viewport "
          "content='width=device-width,initial-scale=1'><title>%d %s</title>",
          status, ttl);
    p.add("%s", STYLE);
    p.add("<body><main class=card><div class=hd>%s<div><div class=bn>VexoNet</div><div "
          "class=bs>powered by Vexocoin</div></div></div>",
          LOGO);
    p.add("<div class=code>ERROR %d</div><p class=req>Requested name <span class=nm>%s</span></p>"
          "<h1>%s</h1>",
          status, host, ttl);
    bool behind = false;
    // The order of these cases matters. Height 0 means no chain yet, whatever the network says. A
    // network height below 1 is unknown, so no comparison is made and the node does not count as
    // behind. With node 100 and network 250 the last case applies and behind is set.
    if (hn == 0) {
        behind = true;
        p.add("<div class='sync behind'><span class=pill>NOT SYNCED</span><span class=nums>this "
              "node has not downloaded the chain yet</span></div>");
    } else if (nn < 1) {
        p.add("<div class='sync'><span class=pill>CHAIN</span><span class=nums>this node "
              "<b>%s</b></span></div>",
              hs);
    } else if (hn >= nn) {
        p.add("<div class='sync'><span class=pill>AT TIP</span><span class=nums>block "
              "<b>%s</b></span></div>",
              hs);
    } else {
        behind = true;
        p.add("<div class='sync behind'><span class=pill>CATCHING UP</span><span class=nums>this "
              "node <b>%s</b> \xC2\xB7 network <b>%s</b></span></div>",
              hs, ns);
    }
    // Only a node that is behind can miss a name because its block has not arrived, so a 404 at
    // the tip gets no such note.
    if (status == 404 && behind)
        p.add("<p class=syncnote>Names registered after this node&#39;s current height will not "
              "resolve here until catch-up finishes. If the name is older than that, it is not "
              "published.</p>");
    p.add("<details><summary>Diagnostics</summary><p class=exp>%s</p><dl><dt>name (SNI)</dt>"
          "<dd>%s</dd>",
          ex, host);
    // Keeps "could not be read" apart from "none published", so that a damaged chain db does not
    // make the page claim the owner published nothing.
    const char *unread = "not read (the chain db cannot be checked)";
    if (d && d->addr && d->addr[0])
        p.add("<dt>published origin (A record)</dt><dd>%s:%d</dd>", addr, d->port);
    else
        p.add("<dt>published origin (A record)</dt><dd>%s</dd>", d && d->records_unread ? unread : "none published");
    // Tested before origin_present, so that no pin is shown when the records were not read.
    if (d && d->records_unread)
        p.add("<dt>published TLSA (pinned key)</dt><dd>%s</dd>", unread);
    else if (d && d->origin_present)
        p.add("<dt>published TLSA (pinned key)</dt><dd>%u %u %u %s</dd>", d->usage, d->selector,
              d->mtype, pin[0] ? pin : "(empty)");
    else
        p.add("<dt>published TLSA (pinned key)</dt><dd>none published</dd>");
    p.add("<dt>this node</dt><dd>block %s</dd><dt>network tip</dt><dd>%s</dd>", hs,
          nn < 1 ? "unknown" : ns);
    // VEXONET_VERSION is joined to the format at compile time, so it must be a string literal and
    // must not contain a percent sign.
    p.add("<dt>DANE verdict</dt><dd>%s</dd></dl><p style='margin:16px 0 0;font-size:12.5px'>These "
          "records are signed by the name&#39;s owner, not supplied by the server that answered. "
          "The proxy refuses to relay any byte from an origin whose key does not match the "
          "published pin.</p></details><div class=ft>vexonet-tls " VEXONET_VERSION "</div></main>",
          diag[0] ? diag : "(no detail)");
    return p.len;
}

// The connection stays the caller's, which still has to shut it down and free it. If the buffer
// cannot be allocated, nothing is sent.
void serve_error(SSL *ssl, int status, const char *title, const char *expl,
                 const page_details *d) {
    if (!ssl) return;
    char *body = (char *)malloc(PAGE_CAP);
    if (!body) return;
    size_t n = errpage_body(body, PAGE_CAP, status, title, expl, d);
    char head[512];
    // Content-Length is the length actually built, so the head stays right even for a page that
    // was cut.
    int hl = snprintf(head, sizeof head,
                      "HTTP/1.0 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                      "%d\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                      "Connection: close\r\n\r\n",
                      status, title ? title : "", (int)n);
    // A head that did not fit in 512 bytes is not sent at all, as it would lack the blank line
    // that ends it. The body follows only when the whole head went out.
    if (hl > 0 && hl < (int)sizeof head && SSL_write(ssl, head, hl) == hl)
        SSL_write(ssl, body, (int)n);
    free(body);
    // Read what the browser still sends, so that the close does not reset the connection
    // before it has read the page.
    int fd = SSL_get_fd(ssl);
    if (fd >= 0) {
        // Limits each wait for more input to 250 ms, so a silent browser does not hold this thread
        // for long.
        struct timeval tv = {0, 250000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    char sink[4096];
    size_t total = 0;
    // Caps the drain for a browser that keeps sending: 16 full reads of 4096 bytes reach 65536. A
    // timeout, a close or an error ends it sooner.
    while (total < 65536) {
        int r = SSL_read(ssl, sink, sizeof sink);
        if (r <= 0) break;
        total += (size_t)r;
    }
}
