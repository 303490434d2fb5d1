// What the My Names screen, the Name Market screen and the name and market dialogs share.
#pragma once
#include <cstdint>

#include "model/model.h"
#include "statemachine/consts.h"
#include "statemachine/sm_rules.h"

// 1 when a listing at this price can be reserved or reclaimed (sm_listing_executable); a
// price the model holds as negative is not.
inline int names_executable(int64_t price) {
    return price >= 0 && sm_listing_executable((uint64_t)price);
}

// The op label of a pending kind 1-6 (STR_NAMES_RENEW to STR_NAMES_CLAIM), "market op"
// (STR_NAMES_MARKET_OP) for anything else.
const char *names_op_label(int pending);

// The rows that the batch renew dialog takes, in row order: selection mode (of_selection 1)
// or every name. Returns their count; the indexes go to idx (room for 408) when not null.
// *sum gets the sum of their adds (365 - days left), *rent and *total what the dialog
// charges: outside demo mode one rent over the sum and one fee, in demo mode each row's own
// rent and one fee per row.
int names_batch_take(int of_selection, int *idx, int64_t *sum, int64_t *rent, int64_t *total, int *txs);

// 1 when the directory copy holds name with an apex A and a _443._tcp TLSA record. The copy
// is taken at most every 2 s of model time, never in demo mode.
int names_live(const char *name);
void names_live_forget();  // drops the copy (tests)

struct tk_ctx;
struct tk_rect;
// A day stepper box (308 × h at x, y): label, the days, "days", the arrows and, with
// with_max, the "max" pill. Returns 1 for "▴", 2 for "▾", 3 for "max", else 0.
int names_stepper(tk_ctx *ctx, float x, float y, float w, float h, const char *label, int days, int with_max);
// The side of each arrow's hit area, the least of both its width and height.
constexpr float STEPPER_HIT = 28;
// The address box of the offer and transfer dialogs (w × 38 at x, y) on Ui.address; returns
// 1 when the text is a valid address.
int names_addr_box(tk_ctx *ctx, float x, float y, float w);
// The name of row i cut to the op queue's 33-byte slot.
void names_slot(char out[33], const char *name);
