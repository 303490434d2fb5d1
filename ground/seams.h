// Function tables a layer takes from above or from tests ("seams"): the table starts as the
// layer's defaults, and a table handed in replaces only the entries it sets (null keeps the
// default). Every table is written with designated initialisers, so a new entry cannot shift
// the others, and every setter installs its table through seam_merge.
#pragma once
#include <atomic>
#include <type_traits>

namespace seam_detail {

template <auto A, auto B>
constexpr bool same_entry() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>)
        return A == B;
    else
        return false;
}

// How many of the listed entries are A.
template <auto A, auto... Es>
constexpr int times_listed() {
    return (0 + ... + (same_entry<A, Es>() ? 1 : 0));
}

template <class T, class M>
constexpr bool entry_of(M T::*) {
    return std::is_pointer_v<M> && std::is_function_v<std::remove_pointer_t<M>>;
}

}  // namespace seam_detail

// Copies every non-null entry of src into dst (nothing when src is null). The template
// arguments list the table's entries, each once (`seam_merge<&T::a, &T::b>(dst, src)`): a
// table that gains an entry fails to compile here until it is listed, and so does a list
// that names one entry twice or one that is not a function pointer of the table.
template <auto... Es, class T>
void seam_merge(T &dst, const T *src) {
    static_assert((seam_detail::entry_of<T>(Es) && ...),
                  "list function-pointer entries of this table only");
    static_assert(((seam_detail::times_listed<Es, Es...>() == 1) && ...),
                  "list each entry of the table once");
    static_assert(sizeof(T) == sizeof...(Es) * sizeof(void (*)()),
                  "list every entry of the table");
    if (!src) return;
    ((src->*Es ? void(dst.*Es = src->*Es) : void()), ...);
}

// The installed table of a layer whose threads call through it while a setter may replace it
// (the op queue's worker): a reader takes the current table with one atomic load. Every table
// installed is kept for the life of the process, since a thread may still be calling through
// the one before; the program installs one, tests a handful. Setters run on one thread. No
// static destructor, so threads that outlive the process's cleanup may still read it.
template <class T>
class seam_slot {
public:
    explicit constexpr seam_slot(const T *defaults) : cur_(defaults) {}
    const T *operator->() const { return cur_.load(std::memory_order_acquire); }
    void install(const T &table) {
        kept_ = new kept{table, kept_};
        cur_.store(&kept_->table, std::memory_order_release);
    }

private:
    struct kept {
        T table;
        kept *older;
    };
    std::atomic<const T *> cur_;
    kept *kept_ = nullptr;
};
