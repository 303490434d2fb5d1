// Function tables a layer takes from above or from tests ("seams"): the table starts as the
// layer's defaults, and a table handed in replaces only the entries it sets (null keeps the
// default). Every table is written with designated initialisers, so a new entry cannot shift
// the others.
#pragma once

// Copies every non-null listed entry of src into dst (nothing when src is null). The list must
// name every entry: a table that gains one fails to compile here until it is listed.
template <class T, class... F>
void seam_merge(T &dst, const T *src, F T::*... entry) {
    static_assert(sizeof(T) == sizeof...(F) * sizeof(void (*)()), "list every entry of the table");
    if (!src) return;
    ((src->*entry ? void(dst.*entry = src->*entry) : void()), ...);
}
