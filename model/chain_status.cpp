/*
 * Turns the outcome of a sync run into a chain state, and the state held in the model into the
 * words, tone and advice that the screens print. tick_status in the model calls chain_state_of,
 * asks chain_state_lifted_by whether a running sync already clears that fault, and stores the
 * result in M.chain. chain_view_of then reads M and looks the texts up in one table, which also
 * decides what counts as a fault. Nothing is kept here between calls: the shared state is M, so it
 * must be filled before a view is taken.
 */
#include "model/chain_status.h"

#include <cstdio>

#include "model/model.h"
#include "text/fmt.h"
#include "text/strings.h"

chain_state chain_state_of(sync_outcome o, int other_chain) {
    // No default: a new outcome does not compile until it is mapped here.
    switch (o) {
        // CHAIN_SYNCED here only means that the run left no fault. tick_status still compares
        // heights, so such an end can show as syncing.
        case SYNC_CAUGHT_UP:
        case SYNC_STOPPED:
        case SYNC_CURRENT:
        case SYNC_HELD:
        case SYNC_HELD_GREETING:
            return CHAIN_SYNCED;
        case SYNC_NO_PEER:
            // With no usable peer the count decides: 2 peers on another chain give
            // CHAIN_OTHER_CHAIN, 0 give CHAIN_UNREACHABLE.
            return other_chain > 0 ? CHAIN_OTHER_CHAIN : CHAIN_UNREACHABLE;
        case SYNC_NO_PEER_KNOWN:
            return CHAIN_NO_PEER_KNOWN;
        case SYNC_DB_UNOPENABLE:
            return CHAIN_DB_UNOPENABLE;
        case SYNC_DB_READONLY:
            return CHAIN_DB_READONLY;
        case SYNC_DB_FAILED:
            return CHAIN_DB_FAILED;
        case SYNC_DB_DAMAGED:
            return CHAIN_DB_DAMAGED;
        case SYNC_DISK_FULL:
            return CHAIN_DISK_FULL;
        case SYNC_PEER_ABANDONED:
            return CHAIN_PEER_BAD;
        case SYNC_PEER_LOST:
            return CHAIN_PEER_LOST;
        case SYNC_PEER_CANNOT_SERVE:
            return CHAIN_CANNOT_SERVE;
        case SYNC_ROLLBACK_FAILED:
            return CHAIN_ROLLBACK_FAILED;
        case SYNC_USAGE:
        case SYNC_UNKNOWN_COIN:
            return CHAIN_SYNC_BROKEN;
    }
    return CHAIN_SYNC_BROKEN;  // a value outside the enum
}

namespace {

// The texts of a state: its word (the fault states' own), and the advice, a format with
// the chain db's path where it names the file.
struct state_texts {
    int word;    // -1: the heights say it
    int advice;  // -1: none
    int path;    // the advice takes the chain db's path (2: and then the coin)
};

// The path field must match the placeholders of the advice text, because chain_view_of picks the
// arguments by it: 0 prints the text as it is, 1 passes the path, 2 the quoted path and then the
// coin. A mismatch would make snprintf read arguments that were not passed.
state_texts texts_of(chain_state s) {
    switch (s) {
        case CHAIN_STARTING:
        case CHAIN_SYNCING:
        case CHAIN_SYNCED:
            return {-1, -1, 0};
        case CHAIN_UNREACHABLE: return {STR_PEER_UNREACHABLE, STR_ADVICE_UNREACHABLE, 0};
        case CHAIN_OTHER_CHAIN: return {STR_CHAIN_OTHER_CHAIN, STR_ADVICE_OTHER_CHAIN, 0};
        case CHAIN_PEER_BAD: return {STR_CHAIN_PEER_BAD, STR_ADVICE_PEER_BAD, 0};
        case CHAIN_PEER_LOST: return {STR_CHAIN_PEER_LOST, STR_ADVICE_PEER_LOST, 0};
        case CHAIN_CANNOT_SERVE: return {STR_CHAIN_CANNOT_SERVE, STR_ADVICE_CANNOT_SERVE, 0};
        case CHAIN_DB_DAMAGED: return {STR_CHAIN_DB_DAMAGED, STR_ADVICE_DB_DAMAGED, 1};
        case CHAIN_DB_UNOPENABLE: return {STR_CHAIN_DB_UNOPENABLE, STR_ADVICE_DB_UNOPENABLE, 1};
        case CHAIN_DB_READONLY: return {STR_CHAIN_DB_READONLY, STR_ADVICE_DB_READONLY, 1};
        case CHAIN_DB_FAILED: return {STR_CHAIN_DB_FAILED, STR_ADVICE_DB_FAILED, 1};
        case CHAIN_DISK_FULL: return {STR_DISK_FULL, STR_ADVICE_DISK_FULL, 1};
        case CHAIN_ROLLBACK_FAILED: return {STR_CHAIN_ROLLBACK_FAILED, STR_ADVICE_ROLLBACK_FAILED, 1};
        case CHAIN_SYNC_BROKEN: return {STR_CHAIN_SYNC_BROKEN, STR_ADVICE_SYNC_BROKEN, 0};
        case CHAIN_NO_PEER_KNOWN: return {STR_CHAIN_NO_PEER_KNOWN, STR_ADVICE_NO_PEER_KNOWN, 2};
        case CHAIN_PEER_EMPTY: return {STR_CHAIN_PEER_EMPTY, STR_ADVICE_PEER_EMPTY, 0};
        // The already-open dialog says the rest.
        case CHAIN_DB_IN_USE: return {STR_DB_IN_USE_TITLE, -1, 0};
    }
    // M.chain is a plain int cast to the enum, so a value without a row can get here; it shows as
    // a fault without advice.
    return {STR_CHAIN_SYNC_BROKEN, -1, 0};
}

}  // namespace

// Having a word is what marks a fault, so a new row in texts_of with one becomes a fault by
// itself.
int chain_state_fault(chain_state s) { return s != CHAIN_PEER_EMPTY && texts_of(s).word >= 0; }

// The result is a threshold: tick_status drops the fault once run_progress of a run in progress is
// at least this. It tests for 0 first, as any progress would otherwise pass.
int chain_state_lifted_by(chain_state s) {
    // No default: a new state does not compile until it is decided here.
    switch (s) {
        case CHAIN_UNREACHABLE:
        case CHAIN_NO_PEER_KNOWN:
        case CHAIN_OTHER_CHAIN:
        case CHAIN_PEER_BAD:
        case CHAIN_PEER_LOST:
            return SYNC_RUN_CONNECTED;
        // A connection proves nothing here, since the peer that lacked the blocks had answered
        // too.
        case CHAIN_CANNOT_SERVE:
            return SYNC_RUN_BLOCKS;
        case CHAIN_STARTING:
        case CHAIN_SYNCING:
        case CHAIN_SYNCED:
        case CHAIN_PEER_EMPTY:
        case CHAIN_DB_DAMAGED:
        case CHAIN_DB_UNOPENABLE:
        case CHAIN_DB_READONLY:
        case CHAIN_DB_FAILED:
        case CHAIN_DISK_FULL:
        case CHAIN_ROLLBACK_FAILED:
        case CHAIN_SYNC_BROKEN:
        case CHAIN_DB_IN_USE:
            return 0;
    }
    return 0;
}

// Clearing the whole view first leaves advice and line empty on each path that does not set them.
void chain_view_of(chain_view *out) {
    *out = chain_view{};
    if (M.demo) {
        out->state = CHAIN_SYNCED;
        out->tone = CHAIN_TONE_QUIET;
        std::snprintf(out->word, sizeof out->word, "%s", ui_str(STR_DEMO_DATA));
        std::snprintf(out->tray, sizeof out->tray, "%s", ui_str(STR_DEMO_DATA));
        return;
    }
    // A fault as the model holds it; otherwise the heights say synced or syncing.
    const chain_state s = chain_state_fault((chain_state)M.chain) || M.chain == CHAIN_PEER_EMPTY
                              ? (chain_state)M.chain
                          : M.synced                            ? CHAIN_SYNCED
                          : M.sync_started                      ? CHAIN_SYNCING
                                                                : CHAIN_STARTING;
    // Without a fault M.synced is asked before M.sync_started, so a synced model reads as synced
    // even if the sync has not started.
    out->state = s;
    const state_texts t = texts_of(s);
    char tip[32];
    fmt_thousands(tip, sizeof tip, M.tip);
    if (t.word >= 0) {
        out->tone = s == CHAIN_PEER_EMPTY ? CHAIN_TONE_BUSY : CHAIN_TONE_FAULT;
        // The word is written before the tray row, whose general fault text takes it as an
        // argument.
        std::snprintf(out->word, sizeof out->word, "%s", ui_str((uint32_t)t.word));
        // The two rows the tray has of its own; the others name the fault the same way.
        if (s == CHAIN_UNREACHABLE)
            std::snprintf(out->tray, sizeof out->tray, "%s", ui_str(STR_TRAY_CHAIN_UNREACHABLE));
        else if (s == CHAIN_DISK_FULL)
            std::snprintf(out->tray, sizeof out->tray, "%s", ui_str(STR_TRAY_DISK_FULL));
        else
            std::snprintf(out->tray, sizeof out->tray, ui_str(STR_TRAY_CHAIN_FAULT), out->word);
        if (t.path == 2) {
            // A command to paste: the path as one shell word, whatever it holds.
            char word[4 * sizeof M.db_path + 3];
            // A single quote inside a quoted shell word can take four characters, hence four times
            // the path's 512 bytes, plus two outer quotes and the terminator: 2051.
            fmt_shell_word(word, sizeof word, M.db_path);
            std::snprintf(out->advice, sizeof out->advice, ui_str((uint32_t)t.advice), word, M.coin);
        }
        else if (t.path)
            std::snprintf(out->advice, sizeof out->advice, ui_str((uint32_t)t.advice), M.db_path);
        else if (t.advice >= 0)
            std::snprintf(out->advice, sizeof out->advice, "%s", ui_str((uint32_t)t.advice));
        // The test keeps the label from showing with nothing after it.
        if (M.sync_line[0]) std::snprintf(out->line, sizeof out->line, ui_str(STR_POPUP_LAST_RUN), M.sync_line);
        return;
    }
    const int synced = s == CHAIN_SYNCED;
    out->tone = synced ? CHAIN_TONE_GOOD : CHAIN_TONE_BUSY;
    // A height below 1 is left out while syncing, so the word is not followed by a bare 0.
    if (!synced && M.tip < 1)
        std::snprintf(out->word, sizeof out->word, "%s", ui_str(STR_SYNCING));
    else
        std::snprintf(out->word, sizeof out->word, "%s · %s", ui_str(synced ? STR_SYNCED : STR_SYNCING), tip);
    if (s == CHAIN_STARTING)
        std::snprintf(out->tray, sizeof out->tray, "%s", ui_str(STR_TRAY_CHAIN_STARTING));
    else
        std::snprintf(out->tray, sizeof out->tray, ui_str(STR_TRAY_CHAIN), ui_str(synced ? STR_SYNCED : STR_SYNCING), tip);
}
